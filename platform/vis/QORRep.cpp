#include "vis/QORRep.h"

#include "vis/QOR2DBagRep.h"
#include "vis/QORManipulator.h"
#include "vis/QORNavigation2DViewer.h"

QORRep::~QORRep() = default;

void QORRep::Destroy() {
  if (parent_) parent_->RemoveChild(this);
  if (viewer_) viewer_->RemoveRep(this);
  if (manipulator_) manipulator_->rep_ = nullptr;
  manipulator_ = nullptr;
  DestroyChildren();
  delete this;
}

QORRep::Colours& QORRep::OwnColours() {
  if (!colours_) colours_ = std::make_unique<Colours>();
  return *colours_;
}

void QORRep::SetColor(int index) {
  OwnColours().index = index;
  Changed();
}

void QORRep::SetColorRGBA(int r, int g, int b, int a) {
  OwnColours().rgba = std::array<int, 4>{r, g, b, a};
  Changed();
}

const std::optional<int>& QORRep::GetColorIndex() const {
  static const std::optional<int> none;
  return colours_ ? colours_->index : none;
}

const std::optional<std::array<int, 4>>& QORRep::GetColorRGBA() const {
  static const std::optional<std::array<int, 4>> none;
  return colours_ ? colours_->rgba : none;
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
