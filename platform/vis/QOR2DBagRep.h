#pragma once
#include <cstdint>
#include <vector>

#include "QOR2DRep.h"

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
  // painters do). Both come from one counter for the whole process that never hands out a
  // value twice, so a group made where a destroyed one lived never holds a value the old one
  // held. GetChildrenStamp is renewed whenever this group's own list of children changes;
  // GetStamp whenever anything at or below it does, a change below renewing the stamp of
  // every group up the chain (to the same new value).
  // Texts never change once made, and colours are read where they are; neither is stamped.
  std::uint64_t GetStamp() const { return stamp_; }
  std::uint64_t GetChildrenStamp() const { return childrenStamp_; }
  // The child group below which every change since this group's stamp was `since` happened,
  // when they all happened below that one child; null when they did not, or when this group's
  // own list changed meanwhile. A viewer that learnt `since` from this group can then look
  // again at that child alone.
  const QOR2DBagRep* GetChangedChildSince(std::uint64_t since) const {
    return changedChild_ && since >= runStart_ ? changedChild_ : nullptr;
  }

 protected:
  ~QOR2DBagRep() override;
  void DestroyChildren() override;

 private:
  void ChildrenChanged();

  std::vector<QORRep*> children_;
  std::uint64_t stamp_;
  std::uint64_t childrenStamp_;
  // Every change below since the stamp was runStart_ came up through this child.
  const QOR2DBagRep* changedChild_ = nullptr;
  std::uint64_t runStart_ = 0;
};
