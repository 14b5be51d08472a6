#pragma once
#include "osc/QORDeviceMap.h"

// The built-in maps of the protocols that VR tools commonly speak over OSC, as tables: the VMC
// protocol (performer and marionette messages) and the social-VR tracker addresses. The tables
// are data, read by QORDeviceMap::BuiltInVmc, BuiltInTrackers and KnownShape, so that a message
// added to the protocol is one row here.
class QORVmcMap {
 public:
  struct Row {
    const char* driver;   // the driver the type is grouped under
    const char* name;     // the event type's name
    const char* address;
    const char* key;      // the first string argument it takes, or null for any
    QORDeviceMap::Shape shape;
    // The first argument names a device (a serial) or a value (a blend shape): each new key
    // becomes a type of its own, named after this row's name and the key.
    bool splitByKey;
  };

  // The shape of the tracker addresses: position or rotation, three floats each.
  static constexpr QORDeviceMap::Shape TrackerShape{3, 0, 0};
  // The tracker sender's head and numbered trackers, as senders number them.
  static constexpr int TrackerCount = 8;
  static constexpr int TrackerPort = 9000;
};
