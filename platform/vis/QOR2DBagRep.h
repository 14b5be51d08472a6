#pragma once
#include <vector>

#include "QOR2DRep.h"

// An ordered group. AddChild hands the child to the group, which ends it with itself;
// RemoveChild hands it back to the caller, who must Destroy it or add it elsewhere.
class QOR_FRAMEWORK_API QOR2DBagRep : public QOR2DRep {
 public:
  QOR2DBagRep() = default;

  // A child already in another group moves here.
  void AddChild(QORRep* child);
  void RemoveChild(QORRep* child);
  const std::vector<QORRep*>& GetChildren() const { return children_; }

 protected:
  ~QOR2DBagRep() override;
  void DestroyChildren() override;

 private:
  std::vector<QORRep*> children_;
};
