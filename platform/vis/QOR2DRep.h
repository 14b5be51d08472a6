#pragma once
#include <optional>

#include "vis/QOR2DBoundingBox.h"
#include "vis/QORRep.h"

// A representation of the 2D model space, with an optional bounding element.
class QOR_FRAMEWORK_API QOR2DRep : public QORRep {
 public:
  void SetBoundingElement(const QOR2DBoundingBox& box);
  const std::optional<QOR2DBoundingBox>& GetBoundingElement() const { return box_; }

 protected:
  QOR2DRep() = default;
  ~QOR2DRep() override;

 private:
  std::optional<QOR2DBoundingBox> box_;
};
