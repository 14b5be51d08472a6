#pragma once
#include <cstdint>
#include <vector>

// Where the nodes of a run of a group's children may draw, so that a paint or a pick visits
// only those near the view however long the group (a catalogue of ten thousand lines, of
// which a screen shows a few dozen). A node either draws nothing, or only texts, which lie
// within a vertical reach that never changes (texts never move once made), or something else
// (polylines, whose points change at every picture), which is visited always.
//
// Built once with the run it describes and shared with it from picture to picture; it keeps
// no pointer, so a picture holds it by value. A run of one (a catalogue line's group) needs
// no list beside the whole run's reach, and has none: a catalogue has one such run a line.
class QORSceneIndex {
 public:
  struct Reach {
    enum class Kind : unsigned char { Nothing, Texts, Always };
    Kind kind = Kind::Nothing;
    // For texts only: the model heights they may draw between, rounded outwards to floats
    // (model coordinates are floats, and a picture holds a reach per node).
    float low = 0;
    float high = 0;

    // The reach of a text at height y of the given size, whatever its anchor.
    static Reach OfText(double y, double size);
    static Reach Always() { return {Kind::Always, 0, 0}; }
    // Grows this reach to cover other's too.
    void Add(const Reach& other);
    // Whether what it covers may draw between model heights top and bottom (top the smaller).
    bool Meets(double top, double bottom) const;
  };

  void Append(const Reach& reach);
  // The reach of the whole run.
  const Reach& Whole() const { return whole_; }
  // The positions in the run of the nodes that may draw between top and bottom, in order.
  void Select(double top, double bottom, std::vector<std::uint32_t>& out) const;

 private:
  std::vector<Reach> reaches_;  // empty while the run holds one node
  Reach whole_;
  std::uint32_t count_ = 0;
};
