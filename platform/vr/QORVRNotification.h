#pragma once
#include <vector>

#include "dialog/QORNotification.h"
#include "vr/QORVRDeviceEvent.h"

// A delivery of device events to one subscription, oldest first. Oldest puts the walk on the
// oldest event and returns it; Current returns the event under the walk (null past the end);
// Newer moves to the next newer event and returns it.
class QOR_FRAMEWORK_API QORVRNotification : public QORNotification {
 public:
  static constexpr const char* TypeName = "QORVRNotification";

  explicit QORVRNotification(std::vector<QORVRDeviceEvent>* events);
  ~QORVRNotification() override;

  QORVRDeviceEvent* Oldest();
  QORVRDeviceEvent* Current();
  QORVRDeviceEvent* Newer();
  int Size() const { return events_ ? static_cast<int>(events_->size()) : 0; }

 private:
  std::vector<QORVRDeviceEvent>* events_;
  size_t cursor_ = 0;
};
