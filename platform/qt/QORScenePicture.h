#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "vis/QOR2DBoundingBox.h"
#include "vis/QORAnchorPoint.h"
#include "vis/QORGraphicAttributeSet.h"
#include "vis/QORManipulator.h"
#include "vis/QORTextAttributes.h"
#include "qt/QORSceneIndex.h"

class QOR2DAnnotationTextRep;
class QORNavigation2DViewer;

// What a viewer shows, copied at one moment: immutable, so that any thread may paint it while
// the dialog thread goes on changing the tree. Texts, polylines (their points copied, also
// those a polyline draws from its caller's array), colours, bounding elements, and for each
// selectable node the handle of its manipulator, which only the dialog thread turns back into
// the manipulator.
//
// Made on the dialog thread (Of). Given the picture made before for the same viewer, a new
// one shares every part that the groups' change stamps say is unchanged: a catalogue of ten
// thousand lines that did not change is the same nodes in both. The children of a group are
// held in runs, each with the index a paint searches it by, so that a change to one line
// copies one run, not the catalogue.
class QORScenePicture {
 public:
  struct Node;
  using NodePtr = std::shared_ptr<const Node>;

  // A list as a vector is, which holds its first item in place of the pointer to its items:
  // most groups hold one run, and most runs one node (a catalogue line's label), so that a
  // line's picture is two allocations fewer. Only for items moved without throwing.
  template <class T>
  class List {
   public:
    List() noexcept {}
    List(const List& other) {
      for (const T& item : other) push_back(item);
    }
    List(List&& other) noexcept { Take(other); }
    List& operator=(const List& other) {
      if (this != &other) {
        List copy(other);
        *this = std::move(copy);
      }
      return *this;
    }
    List& operator=(List&& other) noexcept {
      if (this != &other) {
        clear();
        Take(other);
      }
      return *this;
    }
    ~List() { clear(); }

    T* begin() { return Items(); }
    T* end() { return Items() + size_; }
    const T* begin() const { return Items(); }
    const T* end() const { return Items() + size_; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    T& operator[](std::size_t i) { return Items()[i]; }
    const T& operator[](std::size_t i) const { return Items()[i]; }

    void push_back(T item) {
      if (size_ == capacity_) Regrow(capacity_ * 2);
      new (Items() + size_) T(std::move(item));
      ++size_;
    }
    void clear() noexcept {
      std::destroy(begin(), end());
      if (capacity_ > 1) ::operator delete(many_);
      size_ = 0;
      capacity_ = 1;
    }
    void shrink_to_fit() {
      if (capacity_ > 1 && size_ < capacity_) Regrow(size_);
    }

   private:
    T* Items() { return capacity_ > 1 ? many_ : std::launder(reinterpret_cast<T*>(one_)); }
    const T* Items() const { return capacity_ > 1 ? many_ : std::launder(reinterpret_cast<const T*>(one_)); }
    // Moves the items to room for capacity of them (in place for one or none).
    void Regrow(std::size_t capacity) {
      if (capacity <= 1) {
        if (capacity_ <= 1) return;
        T* many = many_;  // one_ overlays it
        if (size_) {
          T item(std::move(many[0]));
          std::destroy_at(many);
          ::operator delete(many);
          new (one_) T(std::move(item));
        } else {
          ::operator delete(many);
        }
        capacity_ = 1;
        return;
      }
      T* to = static_cast<T*>(::operator new(capacity * sizeof(T)));
      T* from = Items();
      std::uninitialized_move(from, from + size_, to);
      std::destroy(from, from + size_);
      if (capacity_ > 1) ::operator delete(many_);
      many_ = to;
      capacity_ = static_cast<std::uint32_t>(capacity);
    }
    void Take(List& other) noexcept {
      if (other.capacity_ > 1) {
        many_ = other.many_;
      } else if (other.size_) {
        T* theirs = std::launder(reinterpret_cast<T*>(other.one_));
        new (one_) T(std::move(*theirs));
        std::destroy_at(theirs);
      }
      size_ = other.size_;
      capacity_ = other.capacity_;
      other.size_ = 0;
      other.capacity_ = 1;
    }

    union {
      alignas(T) unsigned char one_[sizeof(T)];
      T* many_;
    };
    std::uint32_t size_ = 0;
    std::uint32_t capacity_ = 1;  // above 1 the items are in many_
  };

  struct Text {
    float x = 0;
    float y = 0;
    std::string utf8;
    int length = 0;  // in characters
    QORAnchorPoint anchor = QORAnchorBaseLeft;
    float size = 0;
    int style = 0;
    // The text's own shared attribute sets, or null for none.
    std::shared_ptr<const QORTextAttributes> attributes;

    const std::optional<QORGraphicAttributeSet>& First() const;
    const std::optional<QORGraphicAttributeSet>& Second() const;
  };
  struct Polyline {
    std::vector<float> points;  // x, y pairs
    std::optional<QORGraphicAttributeSet> attributes;
  };
  struct Custom {
    std::vector<Polyline> polylines;
  };

  // A run of a group's children. watch lists the ones a later picture must look at again:
  // groups (by their stamp) and custom representations (always).
  struct Run {
    struct Watch {
      std::uint32_t position;
      std::uint64_t stamp;  // 0 for one that changes at every picture
    };
    List<NodePtr> nodes;
    std::vector<Watch> watch;
    QORSceneIndex index;
  };
  using RunPtr = std::shared_ptr<const Run>;
  struct Group {
    List<RunPtr> runs;
    // What the next picture needs to know what it may share: the group's change stamps.
    std::uint64_t stamp = 0;
    std::uint64_t childrenStamp = 0;
  };

  // A node holds what every kind has; what a kind adds lies after it in the same allocation
  // (NodeWith), so that a group does not carry a text's room nor a text a group's. A
  // catalogue of a hundred thousand lines is two hundred thousand nodes.
  struct Node {
    enum class Kind : unsigned char { Nothing, Group, Text, Custom };

    // Its own colours, as its representation has them; most nodes have none.
    struct Colours {
      std::optional<int> index;
      std::optional<std::array<int, 4>> rgba;
    };

    QORManipulator::Handle manipulator = QORManipulator::NoHandle;
    // The representation this node was made from; it is compared, never followed, outside
    // the dialog thread.
    const void* source = nullptr;
    std::unique_ptr<const Colours> colours;  // null for none
    std::optional<QOR2DBoundingBox> box;
    QORSceneIndex::Reach reach;  // where what this node and those below it draw
    Kind kind = Kind::Nothing;
    bool changing = false;  // it or a node below draws polylines, copied anew every picture

    const std::optional<int>& ColorIndex() const;
    const std::optional<std::array<int, 4>>& Color() const;
    const Group* AsGroup() const;
    const Text* AsText() const;
    const Custom* AsCustom() const;
  };
  template <class Content>
  struct NodeWith : Node {
    Content content;
  };

  // Runs of a group are at most this long.
  static constexpr std::size_t RunSize = 64;

  // Dialog thread: the picture of viewer as it is now, sharing what it can with previous
  // (a picture of the same viewer, or null).
  // A text line as a picture holds it.
  static Text TextOf(const QOR2DAnnotationTextRep& rep);
  static std::shared_ptr<const QORScenePicture> Of(const QORNavigation2DViewer& viewer,
                                                   const QORScenePicture* previous = nullptr);
  // Dialog thread: the picture for one paint that shows only the model heights from top to
  // bottom (top the smaller): a group's children that cannot draw there are left out, which
  // paints the same at that view and costs a screenful of nodes. Shares nothing, and is no
  // previous for a later picture.
  static std::shared_ptr<const QORScenePicture> Within(const QORNavigation2DViewer& viewer, double top,
                                                       double bottom);
  // The viewer's name, size, style and origin as a picture holds them, without its nodes.
  static QORScenePicture FrameOf(const QORNavigation2DViewer& viewer);

  std::string name;
  int width = 0;
  int height = 0;
  int style = 0;
  std::optional<std::array<float, 2>> origin;  // of the main viewpoint, when it has one
  std::vector<NodePtr> roots;
};

inline const QORScenePicture::Group* QORScenePicture::Node::AsGroup() const {
  return kind == Kind::Group ? &static_cast<const NodeWith<Group>*>(this)->content : nullptr;
}
inline const QORScenePicture::Text* QORScenePicture::Node::AsText() const {
  return kind == Kind::Text ? &static_cast<const NodeWith<Text>*>(this)->content : nullptr;
}
inline const QORScenePicture::Custom* QORScenePicture::Node::AsCustom() const {
  return kind == Kind::Custom ? &static_cast<const NodeWith<Custom>*>(this)->content : nullptr;
}
