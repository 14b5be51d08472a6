#pragma once
#include <chrono>
#include <functional>

#include "QORDeviceMap.h"

class QOROscSource;

// Listens on an open source for the given time and maps what arrived that the source's map
// does not already take: one event type for every address seen, or for every address and key
// when the message's first argument is a string, with the prototype sizes of the first such
// message. Event types are grouped into drivers by the address's parent path, at most its
// first three components ("/VMC/Ext/Bone/Pos" goes to "/VMC/Ext/Bone"); driver identifiers
// follow the source's map's, names are the address (and key) made safe for a terminal.
//
// The messages are handled as usual meanwhile (pushed, counted). The result holds the source's
// broker and only the new drivers, ready for QORDeviceMap::Merge; nothing is
// declared. At most MaxDiscovered event types are made, whatever a sender invents.
class QOROscDiscovery {
 public:
  static constexpr int MaxDiscovered = 256;

  static QORDeviceMap Discover(QOROscSource& source, std::chrono::milliseconds duration);
  // The same over whatever feed hands the source while it runs (HandleDatagram with the
  // datagrams of a capture, say), instead of listening: the source may be closed.
  static QORDeviceMap DiscoverFed(QOROscSource& source, const std::function<void()>& feed);
};
