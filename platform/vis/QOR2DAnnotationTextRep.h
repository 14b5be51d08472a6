#pragma once
#include <memory>
#include <optional>

#include "vis/QOR2DRep.h"
#include "vis/QORAnchorPoint.h"
#include "vis/QORGraphicAttributeSet.h"
#include "vis/QORTextAttributes.h"
#include "base/QORUnicodeString.h"

// One line of text at a model point. Style 0 is plain text, style 1 text drawn with the first
// attribute set and outlined with the second, style 2 a title. The attribute sets are copied;
// either may be null.
class QOR_FRAMEWORK_API QOR2DAnnotationTextRep : public QOR2DRep {
 public:
  QOR2DAnnotationTextRep(float x, float y, const QORUnicodeString& text, QORAnchorPoint anchor, float size,
                         int style, const QORGraphicAttributeSet* first, const QORGraphicAttributeSet* second);

  float GetX() const { return x_; }
  float GetY() const { return y_; }
  const QORUnicodeString& GetText() const { return text_; }
  QORAnchorPoint GetAnchor() const { return anchor_; }
  float GetSize() const { return size_; }
  int GetStyle() const { return style_; }
  const std::optional<QORGraphicAttributeSet>& GetFirstAttributes() const;
  const std::optional<QORGraphicAttributeSet>& GetSecondAttributes() const;
  // Both, as the text shares them with others (null when it has none).
  const std::shared_ptr<const QORTextAttributes>& GetAttributes() const { return attributes_; }

 protected:
  ~QOR2DAnnotationTextRep() override;

 private:
  // The small fields first, where they fill what the base leaves after its own.
  float x_;
  float y_;
  QORAnchorPoint anchor_;
  float size_;
  int style_;
  QORUnicodeString text_;
  // A catalogue's labels mostly carry the same attributes: texts made one after another with
  // equal ones share a single copy, and a text without any holds none.
  std::shared_ptr<const QORTextAttributes> attributes_;
};
