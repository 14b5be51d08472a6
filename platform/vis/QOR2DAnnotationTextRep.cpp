/*
 * Builds a text representation whose optional attribute sets live in a shared, read-only pair. The
 * constructor compares its sets with the last pair made in the process and reuses that pair when
 * they are equal. The getters read through the pointer, which is null for a text given neither
 * set.
 */
#include "vis/QOR2DAnnotationTextRep.h"

#include <mutex>

namespace {
bool Same(const std::optional<QORGraphicAttributeSet>& a, const std::optional<QORGraphicAttributeSet>& b) {
  if (!a || !b) return !a && !b;
  return a->GetColorIndex() == b->GetColorIndex() && a->GetColorRGBA() == b->GetColorRGBA() &&
         a->GetThickness() == b->GetThickness();
}
}  // namespace

QOR2DAnnotationTextRep::QOR2DAnnotationTextRep(float x, float y, const QORUnicodeString& text,
                                               QORAnchorPoint anchor, float size, int style,
                                               const QORGraphicAttributeSet* first,
                                               const QORGraphicAttributeSet* second)
    : x_(x), y_(y), anchor_(anchor), size_(size), style_(style), text_(text) {
  if (!first && !second) return;
  QORTextAttributes made;
  if (first) made.first = *first;
  if (second) made.second = *second;
  // One entry, the latest: it never grows, and a run of equal labels shares it.
  static std::mutex mutex;
  // Being static, it keeps the last pair alive even after its texts are gone. Texts made with
  // attributes A, A, B, A produce three pairs, since B displaces the first.
  static std::shared_ptr<const QORTextAttributes> latest;
  std::lock_guard<std::mutex> lock(mutex);
  if (!latest || !Same(latest->first, made.first) || !Same(latest->second, made.second))
    latest = std::make_shared<const QORTextAttributes>(std::move(made));
  attributes_ = latest;
}

const std::optional<QORGraphicAttributeSet>& QOR2DAnnotationTextRep::GetFirstAttributes() const {
  // Returned by reference, so the empty value has to outlive the call.
  static const std::optional<QORGraphicAttributeSet> none;
  return attributes_ ? attributes_->first : none;
}

const std::optional<QORGraphicAttributeSet>& QOR2DAnnotationTextRep::GetSecondAttributes() const {
  static const std::optional<QORGraphicAttributeSet> none;
  return attributes_ ? attributes_->second : none;
}

QOR2DAnnotationTextRep::~QOR2DAnnotationTextRep() = default;
