#pragma once
#include <array>
#include <memory>
#include <optional>

#include "base/QORObject.h"

class QOR2DBagRep;
class QORManipulator;
class QORNavigation2DViewer;

// A node of the retained tree of graphics. A representation belongs to the group it was added
// to (or, at the root, to whoever made it); Destroy ends it and everything below it, detaching
// it first from its group, its viewer and any manipulator, so that nothing draws or picks a
// destroyed tree. Representations are never deleted directly.
class QOR_FRAMEWORK_API QORRep : public QORObject {
 public:
  void Destroy();

  // Renew the stamps of the groups above, as every change to what a representation shows does.
  void SetColor(int index);
  void SetColorRGBA(int r, int g, int b, int a);

  const std::optional<int>& GetColorIndex() const;
  const std::optional<std::array<int, 4>>& GetColorRGBA() const;
  QOR2DBagRep* GetParent() const { return parent_; }
  QORManipulator* GetManipulator() const { return manipulator_; }
  bool IsSelectable() const { return manipulator_ != nullptr; }

 protected:
  QORRep() = default;
  ~QORRep() override;
  // Ends what lies below this node; groups override it.
  virtual void DestroyChildren() {}
  // What this node shows changed: renews the change stamps (see QOR2DBagRep). A group stamps
  // itself (its override); anything else is part of what its group shows.
  virtual void Changed();

 private:
  friend class QOR2DBagRep;
  friend class QORManipulator;
  friend class QORNavigation2DViewer;
  void AttachManipulator(QORManipulator* manipulator);
  void DetachManipulator(QORManipulator* manipulator);

  QORNavigation2DViewer* Viewer() const { return extras_ ? extras_->viewer : nullptr; }
  void SetViewer(QORNavigation2DViewer* viewer);

  QOR2DBagRep* parent_ = nullptr;
  QORManipulator* manipulator_ = nullptr;
  // What few representations have: colours (a driver's line, the selected one) and a viewer
  // (the roots). Made when first needed, so that a catalogue's groups and plain lines, a few
  // of them a line, carry a pointer in place of them.
  struct Extras {
    std::optional<int> colorIndex;
    std::optional<std::array<int, 4>> color;
    QORNavigation2DViewer* viewer = nullptr;
  };
  Extras& OwnExtras();
  std::unique_ptr<Extras> extras_;
};
