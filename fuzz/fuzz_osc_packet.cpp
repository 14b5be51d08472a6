// One UDP payload through the OSC source and on to a subscriber: routing by address and key,
// parsing (bundles included), the push into the VR device service and the delivery on the
// dialog thread's idle. Every event delivered must be one the source counted as pushed, carry
// a name the map declares and no more values than a message can hold; nothing may stay queued
// after the loop has gone idle; every message must land in exactly one fate. Each payload goes
// through twice, without and with a message observer (the discovery, for which everything is
// parsed): the fates must not depend on whether anyone observes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "osc/QORDeviceMap.h"
#include "dialog/QORDialogThread.h"
#include "vr/QORListValQORVRDeviceEvent.h"
#include "osc/QOROscSource.h"
#include "vr/QORVRDispatcherOnIdle.h"
#include "vr/QORVRNotification.h"
#include "vr/QORVRService.h"

namespace {

// A keyed bone, an unkeyed root pose, two types on one address told apart by key, and a plain
// tracker address: every way the router can match or refuse.
constexpr const char* MapText = R"({
  "broker": {"host": "127.0.0.1", "port": 39539},
  "drivers": [
    {"id": 1, "name": "Body", "events": [
      {"name": "Root", "address": "/VMC/Ext/Root/Pos"},
      {"name": "Head", "address": "/VMC/Ext/Bone/Pos", "key": "Head"},
      {"name": "Hips", "address": "/VMC/Ext/Bone/Pos", "key": "Hips"}
    ]},
    {"id": 2, "name": "Input", "events": [
      {"name": "Controller", "address": "/VMC/Ext/Con"},
      {"name": "Tracker", "address": "/tracking/trackers/1/position"},
      {"name": "Counter", "address": "/count", "integers": 1, "booleans": 1}
    ]}
  ]
})";

class Subscriber : public QORCommand {
 public:
  Subscriber() : QORCommand(nullptr, "FuzzSubscriber") {}

  void EventCallback(char*, void*, QORNotification* notification, void*, int count) {
    auto* delivery = static_cast<QORVRNotification*>(notification);
    FUZZ_CHECK(count == delivery->Size());
    for (QORVRDeviceEvent* event = delivery->Oldest(); event; event = delivery->Newer()) {
      FUZZ_CHECK(map->FindEvent(event->GetEventName().Str()) != nullptr);
      const int values = event->GetDoubleSize() + event->GetIntegerSize() + event->GetBooleanSize();
      FUZZ_CHECK(values <= QOROscSource::MaxArguments);
      // Touch every value, so that a stale or short array shows up under the sanitizers.
      for (int i = 0; i < event->GetDoubleSize(); ++i) checksum += event->GetDoubleValue()[i];
      for (int i = 0; i < event->GetIntegerSize(); ++i) checksum += event->GetIntegerValue()[i];
      for (int i = 0; i < event->GetBooleanSize(); ++i) checksum += event->GetBooleanValue()[i];
      ++delivered;
    }
  }

  const QORDeviceMap* map = nullptr;
  std::int64_t delivered = 0;
  double checksum = 0;
};

struct Rig {
  QORDeviceMap map;
  QOROscSource source;
  QORVRDispatcherOnIdle* dispatcher = nullptr;
  Subscriber* subscriber = nullptr;

  Rig() {
    std::string error;
    FUZZ_CHECK(QORDeviceMap::Parse(MapText, "fuzz map", map, error));
    source.SetMap(map);
    FUZZ_CHECK(source.Declare(error));
    dispatcher = new QORVRDispatcherOnIdle;
    subscriber = new Subscriber;
    subscriber->map = &source.GetMap();
    QORListValQORVRDeviceEvent wanted;
    for (const auto& driver : map.drivers)
      for (const auto& event : driver.events) wanted.Append(QORVRDeviceEvent(event.name.c_str(), 0, 0, 0));
    FUZZ_CHECK(dispatcher->AddDeviceCallback(subscriber, &wanted, &Subscriber::EventCallback, nullptr) != 0);
  }

  // The observer reads every view the source hands out, the key above all, which points into
  // the packet.
  void observe() {
    source.SetMessageObserver([this](const QOROscSource::MessageView& view) {
      for (char c : view.address) observed += static_cast<unsigned char>(c);
      for (char c : view.types) observed += static_cast<unsigned char>(c);
      if (view.key)
        for (char c : *view.key) observed += static_cast<unsigned char>(c);
    });
  }

  std::size_t observed = 0;
};

}  // namespace

namespace {

QORTrafficRecord Delta(const QORTrafficRecord& after, const QORTrafficRecord& before) {
  QORTrafficRecord delta;
  delta.datagrams = after.datagrams - before.datagrams;
  delta.messages = after.messages - before.messages;
  delta.events = after.events - before.events;
  for (int i = 0; i < QORTrafficRecord::FateCount; ++i) delta.fates[i] = after.fates[i] - before.fates[i];
  return delta;
}

QORTrafficRecord Feed(Rig& rig, const std::uint8_t* data, std::size_t size) {
  const QORTrafficRecord before = rig.source.GetTraffic();
  const std::int64_t deliveredBefore = rig.subscriber->delivered;
  rig.source.HandleDatagram(data, size);
  QORDialogThread::Get().RunUntilIdle();
  const QORTrafficRecord after = rig.source.GetTraffic();
  const QORTrafficRecord delta = Delta(after, before);
  FUZZ_CHECK(delta.datagrams == 1);
  FUZZ_CHECK(QORVRService::Get().Queued() == 0);
  FUZZ_CHECK(rig.subscriber->delivered - deliveredBefore == delta.events);
  FUZZ_CHECK(after.Accounted() == after.messages);
  FUZZ_CHECK(delta.messages >= 1);  // every datagram has a fate, an empty bundle too
  return delta;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Made once and kept for the process: the service and the dialog thread are process-wide.
  static Rig* rig = new Rig;
  rig->source.SetMessageObserver(nullptr);
  const QORTrafficRecord unobserved = Feed(*rig, data, size);
  rig->observe();
  const QORTrafficRecord observed = Feed(*rig, data, size);
  FUZZ_CHECK(unobserved.messages == observed.messages);
  FUZZ_CHECK(unobserved.events == observed.events);
  FUZZ_CHECK(unobserved.fates == observed.fates);
  return 0;
}
