#pragma once
#include <cstdint>
#include <vector>

#include "vis/QOR2DRep.h"

// An ordered group. AddChild hands the child to the group, which ends it with itself;
// RemoveChild hands it back to the caller, who must Destroy it or add it elsewhere.
class QOR_FRAMEWORK_API QOR2DBagRep : public QOR2DRep {
 public:
  QOR2DBagRep();

  // A child already in another group moves here. A group cannot hold itself or a group
  // above it; such a child is left where it is.
  void AddChild(QORRep* child);
  void RemoveChild(QORRep* child);
  const std::vector<QORRep*>& GetChildren() const { return children_; }

  // Change stamps, for whoever keeps what it learnt about a group between visits (the
  // front ends' pictures do). Both come from one counter for the whole process that never
  // hands out a value twice, so a group made where a destroyed one lived never holds a value
  // the old one held. GetChildrenStamp is renewed whenever this group's own list of children
  // changes, or what a child that is not a group shows (its colours, its bounding element, its
  // manipulator); GetStamp whenever anything at or below it does, a change below renewing the
  // stamp of every group up the chain (to the same new value). Texts never change once made.
  // What a polyline draws from its caller's array is not stamped: whoever shows it reads it.
  std::uint64_t GetStamp() const { return stamp_; }
  std::uint64_t GetChildrenStamp() const { return childrenStamp_; }

 protected:
  ~QOR2DBagRep() override;
  void DestroyChildren() override;
  void Changed() override { Restamp(); }

 private:
  friend class QORRep;
  // This group's list, or what one of its children that is not a group shows, changed.
  void ChildrenChanged();
  // What this group shows itself changed.
  void Restamp();

  std::vector<QORRep*> children_;
  std::uint64_t stamp_;
  std::uint64_t childrenStamp_;
};
