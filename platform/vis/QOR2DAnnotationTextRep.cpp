#include "vis/QOR2DAnnotationTextRep.h"

QOR2DAnnotationTextRep::QOR2DAnnotationTextRep(float x, float y, const QORUnicodeString& text,
                                               QORAnchorPoint anchor, float size, int style,
                                               const QORGraphicAttributeSet* first,
                                               const QORGraphicAttributeSet* second)
    : x_(x), y_(y), text_(text), anchor_(anchor), size_(size), style_(style) {
  if (first) first_ = *first;
  if (second) second_ = *second;
}

QOR2DAnnotationTextRep::~QOR2DAnnotationTextRep() = default;
