#pragma once
#include <cstdint>
#include <vector>

#include "base/QORExport.h"
#include "base/QORString.h"

// One event of a VR input device, or the prototype of an event type: its type's name and
// three arrays of values, each possibly empty. A value object; booleans are held as ints.
class QOR_FRAMEWORK_API QORVRDeviceEvent {
 public:
  QORVRDeviceEvent() = default;
  // An independent copy of other (an empty event for null).
  explicit QORVRDeviceEvent(const QORVRDeviceEvent* other);
  // The prototype of an event type: that many zero values of each kind.
  QORVRDeviceEvent(const QORString& name, int doubles, int integers, int booleans);

  const QORString& GetEventName() const { return name_; }
  int GetDoubleSize() const { return static_cast<int>(doubles_.size()); }
  const double* GetDoubleValue() const { return doubles_.data(); }
  int GetIntegerSize() const { return static_cast<int>(integers_.size()); }
  const int* GetIntegerValue() const { return integers_.data(); }
  int GetBooleanSize() const { return static_cast<int>(booleans_.size()); }
  const int* GetBooleanValue() const { return booleans_.data(); }

  // For the sources that fill events.
  void SetEventName(const QORString& name) { name_ = name; }
  std::vector<double>& Doubles() { return doubles_; }
  std::vector<int>& Integers() { return integers_; }
  std::vector<int>& Booleans() { return booleans_; }

  // When the datagram that carried the event reached the machine: the kernel's receive stamp,
  // in nanoseconds since the epoch of the system clock, or 0 where the source has none. The
  // panel keeps its own clock; stamps are for the figures that compare against it.
  std::int64_t GetReceiveTime() const { return receiveTime_; }
  void SetReceiveTime(std::int64_t nanos) { receiveTime_ = nanos; }

 private:
  QORString name_;
  std::vector<double> doubles_;
  std::vector<int> integers_;
  std::vector<int> booleans_;
  std::int64_t receiveTime_ = 0;
};
