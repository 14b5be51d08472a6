#pragma once
#include <utility>
#include <vector>

#include "vr/QORVRDeviceEvent.h"

// A list of device events held by value, indexed from 1 to Size.
class QOR_FRAMEWORK_API QORListValQORVRDeviceEvent {
 public:
  // Appends a copy; null is ignored.
  void Append(const QORVRDeviceEvent* event) {
    if (event) events_.push_back(*event);
  }
  void Append(const QORVRDeviceEvent& event) { events_.push_back(event); }
  void Append(QORVRDeviceEvent&& event) { events_.push_back(std::move(event)); }
  int Size() const { return static_cast<int>(events_.size()); }
  // The event at index (from 1), or null outside 1..Size.
  QORVRDeviceEvent* operator[](int index) {
    return index >= 1 && index <= Size() ? &events_[static_cast<size_t>(index - 1)] : nullptr;
  }

 private:
  std::vector<QORVRDeviceEvent> events_;
};
