#pragma once
#include <optional>

#include "vis/QORMathPoint2Df.h"

// The viewer's view onto the model: SetOrigin places the centre of the view on a model point.
class QOR2DViewpoint {
 public:
  void SetOrigin(const QORMathPoint2Df& origin) { origin_ = origin; }
  const std::optional<QORMathPoint2Df>& GetOrigin() const { return origin_; }

 private:
  std::optional<QORMathPoint2Df> origin_;
};
