#pragma once
#include "vr/QORListValQORVRDeviceEvent.h"
#include "vr/QORRawCollint.h"
#include "base/QORString.h"
#include "base/QORUnicodeString.h"

// An accessor to the VR device service's catalogue: made and discarded wherever needed.
class QOR_FRAMEWORK_API QORVRManager {
 public:
  QORVRManager() = default;

  // The drivers' identifiers, in the order they were declared.
  QORRawCollint GetDeviceDriverList() const;
  // Empty for an unknown driver.
  QORString GetDeviceDriverName(int id) const;
  // The driver's event types (prototypes), in order; empty for an unknown driver.
  QORListValQORVRDeviceEvent GetEventList(int id) const;
  QORUnicodeString GetBrokerHost() const;
  int GetBrokerPort() const;
};
