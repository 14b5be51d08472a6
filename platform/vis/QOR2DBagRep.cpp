#include "vis/QOR2DBagRep.h"

#include <algorithm>
#include <atomic>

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
