#pragma once
#include "dialog/QORCommand.h"

class QORListValQORVRDeviceEvent;

// A subscriber's door to the VR device service. AddDeviceCallback subscribes a member
// callback of the subscriber to the listed event types and returns the subscription's
// identifier (never 0; 0 means the service refused). The dispatcher holds one reference, its
// maker's: Release ends every subscription made through it before the dispatcher goes, so
// that nothing is delivered to a subscriber that released it.
class QOR_FRAMEWORK_API QORVRDispatcher : public QORObject {
 public:
  // Receives: the event type's name, this dispatcher, the QORVRNotification, the client data,
  // and the number of events delivered.
  using Callback = void (QORCommand::*)(char* eventName, void* dispatcher, QORNotification* notification,
                                        void* data, int count);

  template <class T>
  int AddDeviceCallback(T* subscriber, QORListValQORVRDeviceEvent* events,
                        void (T::*cb)(char*, void*, QORNotification*, void*, int), void* data) {
    return Subscribe(subscriber, events, static_cast<Callback>(cb), data);
  }
  void RemoveDeviceCallback(int id);

  void Release();

  static int LiveCount();

 protected:
  QORVRDispatcher();
  ~QORVRDispatcher() override;

 private:
  int Subscribe(QORCommand* subscriber, QORListValQORVRDeviceEvent* events, Callback cb, void* data);
};
