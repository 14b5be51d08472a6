#pragma once
#include "vis/QOR2DBoundingBox.h"
#include "vis/QORGraphicAttributeSet.h"
#include "base/QORUnicodeString.h"

class QOR2DAnnotationTextRep;

// The panel's drawing conventions in one place: the text-label recipe and its estimated
// width, and the four attribute sets.
class QORVRMonitorStyle {
 public:
  static constexpr float TextSize = 5;
  static constexpr int PlainStyle = 0;
  static constexpr int OutlinedStyle = 1;
  static constexpr int TitleStyle = 2;

  static QORGraphicAttributeSet LightAttributes();
  static QORGraphicAttributeSet DarkAttributes();
  static QORGraphicAttributeSet FrameAttributes();
  static QORGraphicAttributeSet CurveAttributes();

  // A text line at (x, y) with the given style; style 1 carries the light then the dark set.
  // The caller sets the bounding element and adds the label to its group.
  static QOR2DAnnotationTextRep* MakeLabel(float x, float y, const QORUnicodeString& text, int style);
  // The label's bounding values (x, w, y, 5), w the estimated width of the text.
  static QOR2DBoundingBox LabelBox(float x, float y, const QORUnicodeString& text);
  static float LabelWidth(const QORUnicodeString& text);
};
