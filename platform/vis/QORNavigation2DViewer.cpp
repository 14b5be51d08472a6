/*
 * Keeps a viewer's list of representations and passes draws on to one listener. Each link is held
 * on both sides, in the viewer's list and in the representation's own viewer pointer, so AddRep,
 * RemoveRep and the destructor change the two together. Live viewers also stand in a process-wide
 * list, in order of creation.
 */
#include "vis/QORNavigation2DViewer.h"

#include <algorithm>

#include "dialog/QORDialog.h"
#include "vis/QORRep.h"

namespace {
std::vector<QORNavigation2DViewer*>& LiveViewers() {
  static std::vector<QORNavigation2DViewer*> viewers;
  return viewers;
}
}  // namespace

QORNavigation2DViewer::QORNavigation2DViewer(QORDialog* parent, const QORString& name, int style, int width,
                                             int height, int /*last*/)
    : QORCommand(parent, name),
      style_(style),
      width_(width),
      height_(height),
      hasViewpoint_((style & ViewpointStyle) != 0) {
  LiveViewers().push_back(this);
}

QORNavigation2DViewer::~QORNavigation2DViewer() {
  for (QORRep* rep : reps_) rep->SetViewer(nullptr);
  auto& viewers = LiveViewers();
  viewers.erase(std::remove(viewers.begin(), viewers.end(), this), viewers.end());
  // Told last, when this viewer has already left Instances and its representations no longer point
  // to it.
  if (listener_) listener_->ViewerDestroyed();
}

void QORNavigation2DViewer::AddRep(QORRep* rep) {
  if (!rep || rep->Viewer() == this) return;
  if (QORNavigation2DViewer* other = rep->Viewer()) other->RemoveRep(rep);
  rep->SetViewer(this);
  reps_.push_back(rep);
}

void QORNavigation2DViewer::RemoveRep(QORRep* rep) {
  if (!rep || rep->Viewer() != this) return;
  reps_.erase(std::remove(reps_.begin(), reps_.end(), rep), reps_.end());
  rep->SetViewer(nullptr);
}

void QORNavigation2DViewer::Draw() {
  ++draws_;
  if (listener_) listener_->ViewerDrawn();
}

const std::vector<QORNavigation2DViewer*>& QORNavigation2DViewer::Instances() { return LiveViewers(); }
