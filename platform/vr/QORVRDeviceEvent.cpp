/*
 * Builds an event by copying another or by filling its three arrays with zeros, a negative size
 * giving an empty array.
 */
#include "vr/QORVRDeviceEvent.h"

#include <algorithm>

QORVRDeviceEvent::QORVRDeviceEvent(const QORVRDeviceEvent* other) {
  if (other) *this = *other;
}

QORVRDeviceEvent::QORVRDeviceEvent(const QORString& name, int doubles, int integers, int booleans)
    : name_(name),
      doubles_(static_cast<size_t>(std::max(doubles, 0)), 0.0),
      integers_(static_cast<size_t>(std::max(integers, 0)), 0),
      booleans_(static_cast<size_t>(std::max(booleans, 0)), 0) {}
