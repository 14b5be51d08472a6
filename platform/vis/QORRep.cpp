/*
 * Ties a representation to its group, viewer and manipulator, and cuts these ties in Destroy. The
 * viewer and colours live in a block made on first need. Colour and manipulator changes end in
 * Changed, which by default tells the parent group.
 */
#include "vis/QORRep.h"

#include "vis/QOR2DBagRep.h"
#include "vis/QORManipulator.h"
#include "vis/QORNavigation2DViewer.h"

QORRep::~QORRep() = default;

void QORRep::Destroy() {
  if (parent_) parent_->RemoveChild(this);
  if (QORNavigation2DViewer* viewer = Viewer()) viewer->RemoveRep(this);
  if (manipulator_) manipulator_->rep_ = nullptr;
  manipulator_ = nullptr;
  // Has to run before delete: a virtual call made from ~QORRep would no longer reach the group's
  // override.
  DestroyChildren();
  delete this;
}

QORRep::Extras& QORRep::OwnExtras() {
  if (!extras_) extras_ = std::make_unique<Extras>();
  return *extras_;
}

void QORRep::SetViewer(QORNavigation2DViewer* viewer) {
  // Clearing a viewer that was never set allocates nothing.
  if (viewer || extras_) OwnExtras().viewer = viewer;
}

void QORRep::SetColor(int index) {
  OwnExtras().colorIndex = index;
  Changed();
}

void QORRep::SetColorRGBA(int r, int g, int b, int a) {
  OwnExtras().color = std::array<int, 4>{r, g, b, a};
  Changed();
}

const std::optional<int>& QORRep::GetColorIndex() const {
  static const std::optional<int> none;
  return extras_ ? extras_->colorIndex : none;
}

const std::optional<std::array<int, 4>>& QORRep::GetColorRGBA() const {
  static const std::optional<std::array<int, 4>> none;
  return extras_ ? extras_->color : none;
}

void QORRep::Changed() {
  if (parent_) parent_->ChildrenChanged();
}

void QORRep::AttachManipulator(QORManipulator* manipulator) {
  manipulator_ = manipulator;
  Changed();
}

void QORRep::DetachManipulator(QORManipulator* manipulator) {
  // A manipulator that a later one has replaced must not detach its successor.
  if (manipulator_ != manipulator) return;
  manipulator_ = nullptr;
  Changed();
}
