#pragma once
#include <array>

// Four values that bound a 2D representation, kept as given.
class QOR2DBoundingBox {
 public:
  QOR2DBoundingBox(float a, float b, float c, float d) : values_{a, b, c, d} {}
  const std::array<float, 4>& GetValues() const { return values_; }

 private:
  std::array<float, 4> values_;
};
