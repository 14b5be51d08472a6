/*
 * Passes a dispatcher's calls on to the one QORVRService, which keeps the subscriptions under the
 * dispatcher's address, and counts the dispatchers alive.
 */
#include "vr/QORVRDispatcher.h"

#include "vr/QORListValQORVRDeviceEvent.h"
#include "vr/QORVRDispatcherOnIdle.h"
#include "vr/QORVRService.h"

namespace {
int liveDispatchers = 0;
}

QORVRDispatcher::QORVRDispatcher() { ++liveDispatchers; }
QORVRDispatcher::~QORVRDispatcher() {
  // Must come before the object goes: the service holds its bare address and would pass it to
  // callbacks.
  QORVRService::Get().UnsubscribeAll(this);
  --liveDispatchers;
}

int QORVRDispatcher::LiveCount() { return liveDispatchers; }

int QORVRDispatcher::Subscribe(QORCommand* subscriber, QORListValQORVRDeviceEvent* events, Callback cb,
                               void* data) {
  std::vector<std::string> names;
  if (events) {
    // The list counts from 1.
    for (int i = 1; i <= events->Size(); ++i) names.push_back((*events)[i]->GetEventName().Str());
  }
  return QORVRService::Get().Subscribe(this, subscriber, names, cb, data);
}

void QORVRDispatcher::RemoveDeviceCallback(int id) { QORVRService::Get().Unsubscribe(id); }

void QORVRDispatcher::Release() { delete this; }

QORVRDispatcherOnIdle::QORVRDispatcherOnIdle() = default;
QORVRDispatcherOnIdle::~QORVRDispatcherOnIdle() = default;
