#include "QORRep.h"

#include <algorithm>
#include <atomic>

#include "QOR2DAnnotationTextRep.h"
#include "QOR2DBagRep.h"
#include "QOR2DCustomRep.h"
#include "QOR2DPolylineGP.h"
#include "QORManipulator.h"
#include "QORNavigation2DViewer.h"

QORRep::~QORRep() = default;

void QORRep::Destroy() {
  if (parent_) parent_->RemoveChild(this);
  if (viewer_) viewer_->RemoveRep(this);
  if (manipulator_) manipulator_->rep_ = nullptr;
  manipulator_ = nullptr;
  DestroyChildren();
  delete this;
}

void QORRep::SetColor(int index) {
  colorIndex_ = index;
  Changed();
}

void QORRep::SetColorRGBA(int r, int g, int b, int a) {
  color_ = {r, g, b, a};
  Changed();
}

void QORRep::Changed() {
  // A group stamps itself; anything else is part of what its group shows.
  if (auto* bag = dynamic_cast<QOR2DBagRep*>(this))
    bag->Restamp();
  else if (parent_)
    parent_->ChildrenChanged();
}

void QORRep::AttachManipulator(QORManipulator* manipulator) {
  manipulator_ = manipulator;
  Changed();
}

void QORRep::DetachManipulator(QORManipulator* manipulator) {
  if (manipulator_ != manipulator) return;
  manipulator_ = nullptr;
  Changed();
}

QOR2DRep::~QOR2DRep() = default;

void QOR2DRep::SetBoundingElement(const QOR2DBoundingBox& box) {
  box_ = box;
  Changed();
}

namespace {

std::uint64_t NextStamp() {
  static std::atomic<std::uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace

QOR2DBagRep::QOR2DBagRep() : stamp_(NextStamp()), childrenStamp_(stamp_) {}

void QOR2DBagRep::ChildrenChanged() {
  Restamp();
  childrenStamp_ = stamp_;
}

void QOR2DBagRep::Restamp() {
  const std::uint64_t stamp = NextStamp();
  for (QOR2DBagRep* bag = this; bag; bag = bag->parent_) bag->stamp_ = stamp;
}

void QOR2DBagRep::AddChild(QORRep* child) {
  if (!child || child->parent_ == this) return;
  // A group cannot hold itself or a group above it: the tree would become a loop.
  for (const QOR2DBagRep* bag = this; bag; bag = bag->parent_)
    if (bag == child) return;
  if (child->parent_) child->parent_->RemoveChild(child);
  child->parent_ = this;
  children_.push_back(child);
  ChildrenChanged();
}

void QOR2DBagRep::RemoveChild(QORRep* child) {
  if (!child || child->parent_ != this) return;
  // Children removed are most often recent or early ones; search from the back.
  auto it = std::find(children_.rbegin(), children_.rend(), child);
  if (it != children_.rend()) children_.erase(std::next(it).base());
  child->parent_ = nullptr;
  ChildrenChanged();
}

void QOR2DBagRep::DestroyChildren() {
  std::vector<QORRep*> children;
  children.swap(children_);
  ChildrenChanged();
  for (QORRep* child : children) {
    child->parent_ = nullptr;  // already detached: spare the search in RemoveChild
    child->Destroy();
  }
}

QOR2DBagRep::~QOR2DBagRep() = default;

QOR2DAnnotationTextRep::QOR2DAnnotationTextRep(float x, float y, const QORUnicodeString& text,
                                               QORAnchorPoint anchor, float size, int style,
                                               const QORGraphicAttributeSet* first,
                                               const QORGraphicAttributeSet* second)
    : x_(x), y_(y), text_(text), anchor_(anchor), size_(size), style_(style) {
  if (first) first_ = *first;
  if (second) second_ = *second;
}

QOR2DAnnotationTextRep::~QOR2DAnnotationTextRep() = default;

QOR2DGP::~QOR2DGP() = default;

QOR2DPolylineGP::QOR2DPolylineGP(const float* points, int count, int copy) : count_(points ? std::max(count, 0) : 0) {
  if (copy || !points)
    copy_.assign(points, points + 2 * count_);
  else
    shared_ = points;
}

QOR2DPolylineGP::~QOR2DPolylineGP() = default;

QOR2DCustomRep::QOR2DCustomRep(QOR2DGP* gp, const QORGraphicAttributeSet* attributes) { AddGP(gp, attributes); }

void QOR2DCustomRep::AddGP(QOR2DGP* gp, const QORGraphicAttributeSet* attributes) {
  if (!gp) return;
  Primitive primitive{gp, std::nullopt};
  if (attributes) primitive.attributes = *attributes;
  primitives_.push_back(primitive);
}

QOR2DCustomRep::~QOR2DCustomRep() {
  for (Primitive& primitive : primitives_) delete primitive.gp;
}
