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
