#include "QORVRMonitorStyle.h"

#include "vis/QOR2DAnnotationTextRep.h"

QORGraphicAttributeSet QORVRMonitorStyle::LightAttributes() {
  QORGraphicAttributeSet set;
  set.SetThickness(2);
  set.SetColor(255);
  set.SetColorRGBA(250, 250, 250, 255);
  return set;
}

namespace {
// The recipe of every set but the light one: colour 255, then the colour, then thickness 2.
QORGraphicAttributeSet ColourThenThickness(int r, int g, int b) {
  QORGraphicAttributeSet set;
  set.SetColor(255);
  set.SetColorRGBA(r, g, b, 255);
  set.SetThickness(2);
  return set;
}
}  // namespace

QORGraphicAttributeSet QORVRMonitorStyle::DarkAttributes() { return ColourThenThickness(50, 50, 50); }
QORGraphicAttributeSet QORVRMonitorStyle::FrameAttributes() { return ColourThenThickness(250, 250, 250); }
QORGraphicAttributeSet QORVRMonitorStyle::CurveAttributes() { return ColourThenThickness(250, 0, 0); }

QOR2DAnnotationTextRep* QORVRMonitorStyle::MakeLabel(float x, float y, const QORUnicodeString& text, int style) {
  if (style == OutlinedStyle) {
    const QORGraphicAttributeSet light = LightAttributes();
    const QORGraphicAttributeSet dark = DarkAttributes();
    return new QOR2DAnnotationTextRep(x, y, text, QORAnchorBaseLeft, TextSize, style, &light, &dark);
  }
  return new QOR2DAnnotationTextRep(x, y, text, QORAnchorBaseLeft, TextSize, style, nullptr, nullptr);
}

float QORVRMonitorStyle::LabelWidth(const QORUnicodeString& text) {
  // A character is reckoned 0.8 of the text size wide: the product taken as an integer, the
  // scaling done in double precision.
  const int product = 5 * text.GetLengthInChar();
  return static_cast<float>(0.8 * product);
}

QOR2DBoundingBox QORVRMonitorStyle::LabelBox(float x, float y, const QORUnicodeString& text) {
  return QOR2DBoundingBox(x, LabelWidth(text), y, TextSize);
}
