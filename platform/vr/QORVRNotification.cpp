/*
 * Walks a borrowed vector with a cursor that stops one past the last event, where Newer keeps
 * giving null until Oldest starts again.
 */
#include "vr/QORVRNotification.h"

QORVRNotification::QORVRNotification(std::vector<QORVRDeviceEvent>* events)
    : QORNotification(LastingName{TypeName}), events_(events) {}
QORVRNotification::~QORVRNotification() = default;

QORVRDeviceEvent* QORVRNotification::Oldest() {
  cursor_ = 0;
  return Current();
}

QORVRDeviceEvent* QORVRNotification::Current() {
  return events_ && cursor_ < events_->size() ? &(*events_)[cursor_] : nullptr;
}

QORVRDeviceEvent* QORVRNotification::Newer() {
  if (events_ && cursor_ < events_->size()) ++cursor_;
  return Current();
}
