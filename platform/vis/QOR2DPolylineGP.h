#pragma once
#include <vector>

#include "base/QORObject.h"

// A graphic primitive held by a custom representation, which owns it.
class QOR_FRAMEWORK_API QOR2DGP : public QORObject {
 protected:
  QOR2DGP() = default;
  ~QOR2DGP() override;
  friend class QOR2DCustomRep;
};

// A polyline through count points given as x, y pairs. With the copy flag 1 it keeps its own
// copy; with 0 it draws from the caller's array, which must outlive it, so that changes to the
// array show at the next Draw.
class QOR_FRAMEWORK_API QOR2DPolylineGP : public QOR2DGP {
 public:
  QOR2DPolylineGP(const float* points, int count, int copy);

  const float* GetPoints() const { return shared_ ? shared_ : copy_.data(); }
  int GetCount() const { return count_; }
  bool IsShared() const { return shared_ != nullptr; }

 protected:
  ~QOR2DPolylineGP() override;

 private:
  const float* shared_ = nullptr;
  std::vector<float> copy_;
  int count_;
};
