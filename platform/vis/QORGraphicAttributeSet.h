#pragma once
#include <array>
#include <optional>

#include "base/QORExport.h"

// A value object: the colour and line thickness a representation draws with. Unset values
// fall back to the representation's own or the framework's defaults.
class QOR_FRAMEWORK_API QORGraphicAttributeSet {
 public:
  void SetColor(int index) { colorIndex_ = index; }
  void SetColorRGBA(int r, int g, int b, int a) { color_ = {r, g, b, a}; }
  void SetThickness(float thickness) { thickness_ = thickness; }

  const std::optional<int>& GetColorIndex() const { return colorIndex_; }
  const std::optional<std::array<int, 4>>& GetColorRGBA() const { return color_; }
  const std::optional<float>& GetThickness() const { return thickness_; }

 private:
  std::optional<int> colorIndex_;
  std::optional<std::array<int, 4>> color_;
  std::optional<float> thickness_;
};
