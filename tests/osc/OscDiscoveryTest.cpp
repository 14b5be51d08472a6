// Discovery: what senders send, heard through a real socket, becomes a catalogue named by the
// built-in maps where they know it; the room for invented types is bounded and shared.
#include "OscTestSupport.h"
#include "osc/QOROscDiscovery.h"

#include <lo/lo.h>

using namespace osctest;

namespace {

class OscDiscoveryTest : public ServiceFixture {};

// The source asks the discovery about what no type takes, as the host wires them: what is
// made routes at once, starting with the message that made it.
void Wire(QOROscSource& source, QOROscDiscovery& discovery) {
  source.SetDiscoverer(
      [&](const QOROscSource::MessageView& m) {
        QOROscDiscovery::Made made;
        std::optional<QOROscDiscovery::GivenUp> gone;
        const auto outcome = discovery.Make(m, made, gone);
        if (gone) {
          source.RemoveRoute(gone->type);
          QORVRService::Get().GetStreams().Forget(gone->type.name);
          source.GiveUp(gone->messages);
        }
        if (outcome == QOROscDiscovery::Outcome::Made) source.AddRoute(made.type);
        return outcome == QOROscDiscovery::Outcome::Made   ? QOROscSource::Discovered::Made
               : outcome == QOROscDiscovery::Outcome::Full ? QOROscSource::Discovered::Full
                                                           : QOROscSource::Discovered::No;
      },
      true);
  source.SetMessageObserver([&](const QOROscSource::MessageView& m) { discovery.Hear(m); });
}

// Reads what the socket holds for a while.
void Listen(QOROscSource& source, std::chrono::milliseconds duration) {
  const auto end = std::chrono::steady_clock::now() + duration;
  while (std::chrono::steady_clock::now() < end) {
    pollfd watch{source.GetSocketFd(), POLLIN, 0};
    if (poll(&watch, 1, 20) > 0) source.ReceiveAvailable();
  }
}

std::vector<std::string> Describe(const QORDeviceMap& map) {
  std::vector<std::string> drivers;
  for (const auto& driver : map.drivers) {
    drivers.push_back(std::to_string(driver.id) + " " + driver.name + ":");
    for (const auto& e : driver.events)
      drivers.back() += " [" + e.name + " " + std::to_string(e.doubles) + std::to_string(e.integers) +
                        std::to_string(e.booleans) + "]";
  }
  return drivers;
}

std::int64_t CountOf(const std::string& name) {
  const auto found = QORVRService::Get().GetStreams().Find(name);
  return found ? found->count : 0;
}

std::string Pose(const char* address, const std::string& key, float x) {
  lo_message m = lo_message_new();
  lo_message_add_string(m, key.c_str());
  for (float v : {x, 0.f, 0.f, 0.f, 0.f, 0.f, 1.f}) lo_message_add_float(m, v);
  return Serialise(address, m);
}

TEST_F(OscDiscoveryTest, namesWhatTheMapKnowsSplitsSerialsAndCountsEveryMessageInItsStreamOnce) {
  QOROscSource source;
  std::string error;
  const QORDeviceMap vmc = QORDeviceMap::BuiltInVmc();
  QOROscDiscovery discovery(vmc, {});
  ASSERT_TRUE(source.Open(discovery.Routing(), {.port = 0}, error)) << error;
  Wire(source, discovery);
  int port = source.GetPort();
  // Sent before listening starts: the datagrams wait in the socket and are read in one batch.
  const std::vector<std::vector<std::string>> sent = {
      {"/avatar/parameters/Voice", "f", "0.5"},
      {"/avatar/parameters/Voice", "f", "0.7"},  // seen already
      {"/VMC/Ext/Bone/Pos", "sfffffff", "LeftThumbProximal", "0", "0", "0", "0", "0", "0", "1"},
      {"/VMC/Ext/Bone/Pos", "sfffffff", "Tail", "0", "0", "0", "0", "0", "0", "1"},  // no such bone
      {"/VMC/Ext/Tra/Pos", "sfffffff", "LHR-2", "0", "0", "0", "0", "0", "0", "1"},
      {"/VMC/Ext/Tra/Pos", "sfffffff", "LHR-1", "0", "0", "0", "0", "0", "0", "1"},
      {"/VMC/Ext/Tra/Pos", "sfffffff", "LHR-2", "1", "0", "0", "0", "0", "0", "1"},
      {"/VMC/Ext/Blend/Val", "sf", "MyShape", "1"},
      {"/VMC/Ext/Blend/Val", "sf", "Blink", "1"},
      {"/VMC/Ext/T", "f", "1"},
      {"/VMC/Ext/OK", "iii", "1", "3", "1"},
      {"/ping"},
      {"/switch/state", "iTs", "1", "not first, not a key"},
      {"/name/tag", "s", "\x1b[2J"},
      {"/avatar/parameters/Größe x", "f", "1"},  // blanks and UTF-8 are an address too
  };
  for (const auto& words : sent) ASSERT_EQ(OscSend(port, words), 0);

  Listen(source, std::chrono::milliseconds(300));
  EXPECT_EQ(discovery.Messages(), static_cast<std::int64_t>(sent.size()));
  EXPECT_EQ(discovery.Addresses(), 10u);
  const QORDeviceMap found = discovery.Catalogue();
  EXPECT_EQ(found.broker.port, QORDeviceMap::VmcPort);
  // The map's order, the map's drivers and names; serials in the order heard; no type that
  // takes every serial, and nothing of the map that was not heard.
  EXPECT_EQ(Describe(found), (std::vector<std::string>{
                                 "3 Fingers: [Bone LeftThumbProximal 700]",
                                 "4 Blend shapes: [Blend Blink 100] [Blend MyShape 100]",
                                 "6 Status: [OK 040] [Time 100]",
                                 "9 Trackers: [Tracker LHR-2 700] [Tracker LHR-1 700]",
                                 "12 /avatar/parameters: [/avatar/parameters/Voice 100] "
                                 "[/avatar/parameters/Größe x 100]",
                                 "13 /VMC/Ext/Bone: [/VMC/Ext/Bone/Pos Tail 700]",
                                 "14 /: [/ping 000]",
                                 "15 /switch: [/switch/state 011]",
                                 "16 /name: [/name/tag \x1b[2J 000]",  // the device's own text
                             }));
  ASSERT_NE(found.FindEvent("Tracker LHR-1"), nullptr);
  EXPECT_EQ(found.FindEvent("Tracker LHR-1")->key, "LHR-1");
  ASSERT_NE(found.FindEvent("/name/tag \x1b[2J"), nullptr);  // the device's own text
  EXPECT_EQ(found.FindEvent("/name/tag \x1b[2J")->key, "\x1b[2J");
  // Every message heard counts once, in its own stream, the first of each included: no
  // generic line beside the keyed ones.
  EXPECT_EQ(CountOf("/avatar/parameters/Voice"), 2);
  EXPECT_EQ(CountOf("Tracker LHR-2"), 2);
  EXPECT_EQ(CountOf("Tracker LHR-1"), 1);
  EXPECT_EQ(CountOf("Blend Blink"), 1);
  EXPECT_EQ(CountOf("Blend MyShape"), 1);
  EXPECT_EQ(CountOf("Tracker"), 0);
  EXPECT_EQ(CountOf("Blend"), 0);
  QORTrafficRecord traffic = source.GetTraffic();
  EXPECT_EQ(traffic[QORTrafficRecord::Fate::NotWatched], static_cast<std::int64_t>(sent.size()));
  EXPECT_EQ(traffic.shared, 0);

  // Once fixed, a serial first heard now is a stream of its own at once; the others go on.
  discovery.Fix();
  recorder->Subscribe(dispatcher, {"Tracker LHR-1", "Tracker LHR-2", "Tracker LHR-3"});
  for (const char* serial : {"LHR-1", "LHR-3", "LHR-2"}) RawSend(port, Pose("/VMC/Ext/Tra/Pos", serial, 5));
  ASSERT_TRUE(PumpUntil(source, [&] { return recorder->got.size() == 3; }));
  EXPECT_EQ(recorder->got[1].name, "Tracker LHR-3");
  EXPECT_EQ(CountOf("Tracker LHR-3"), 1);
  EXPECT_EQ(CountOf("Tracker LHR-2"), 3);
  const QORDeviceMap next = discovery.Catalogue();
  EXPECT_EQ(Describe(next), (std::vector<std::string>{"9 Trackers: [Tracker LHR-2 700] [Tracker LHR-1 700] [Tracker LHR-3 700]"}))
      << "the next catalogue: what was heard since the last";
}

// Full, the discovery keeps what is heard most: one-off inventions cannot keep a device out,
// and the candidates it counts stay within its room.
// With several listeners, the same address (and key) heard on two is two streams, each fed by
// its own listener only, in a driver of its own; a known type stays one, fed by every listener.
TEST_F(OscDiscoveryTest, severalListenersKeepWhatEachHearsApart) {
  QORDeviceMap known = QORDeviceMap::BuiltInTrackers();
  QOROscDiscovery::Settings settings;
  settings.listenerPorts = {9000, 9001};
  QOROscDiscovery discovery(known, settings);
  auto make = [&](std::string_view address, int listener, std::optional<std::string_view> key = std::nullopt) {
    QOROscSource::MessageView m;
    m.address = address;
    m.listener = listener;
    m.key = key;
    m.keyIsFirstArgument = key.has_value();
    m.doubles = 1;
    QOROscDiscovery::Made made;
    std::optional<QOROscDiscovery::GivenUp> gone;
    EXPECT_EQ(discovery.Make(m, made, gone), QOROscDiscovery::Outcome::Made) << address << " on " << listener;
    return made;
  };
  const auto first = make("/avatar/parameters/Wave", 0);
  const auto second = make("/avatar/parameters/Wave", 1);
  const auto keyed = make("/chatbox/input", 1, "hi");
  EXPECT_EQ(first.type.name, "/avatar/parameters/Wave :9000");
  EXPECT_EQ(first.type.port, 9000);
  EXPECT_EQ(first.driverName, "/avatar/parameters :9000");
  EXPECT_EQ(second.type.name, "/avatar/parameters/Wave :9001");
  EXPECT_EQ(second.type.port, 9001);
  EXPECT_NE(second.driverId, first.driverId);
  EXPECT_EQ(keyed.type.name, "/chatbox/input hi :9001");

  // Made once: heard again on its listener it is routed, not made again.
  QOROscSource::MessageView again;
  again.address = "/avatar/parameters/Wave";
  again.listener = 1;
  QOROscDiscovery::Made made;
  std::optional<QOROscDiscovery::GivenUp> gone;
  EXPECT_EQ(discovery.Make(again, made, gone), QOROscDiscovery::Outcome::No);

  const QORDeviceMap catalogue = discovery.Routing();
  for (const auto& driver : catalogue.drivers)
    for (const auto& type : driver.events)
      if (known.FindEvent(type.name)) {
        EXPECT_FALSE(type.port) << type.name << ": a known type is fed by every listener";
      } else {
        EXPECT_TRUE(type.port) << type.name;
        EXPECT_EQ(driver.port, type.port) << type.name;
      }
}

// The map a source routes by is the known map itself while discovery has made nothing, and
// a map of its own, the made types in it, once it has; a made type is never named like a
// known one.
TEST_F(OscDiscoveryTest, theRoutingIsTheKnownMapSharedUntilATypeIsMade) {
  QORDeviceMap known;
  known.broker = {"127.0.0.1", 9000};
  QORDeviceMap::EventType clash;
  clash.name = "/made/here";
  clash.address = "/known/there";
  clash.doubles = 2;
  known.drivers.push_back({1, "Known", {clash}, std::nullopt});
  QOROscDiscovery discovery(known, {});
  const std::shared_ptr<const QORDeviceMap> before = discovery.SharedRouting();
  EXPECT_EQ(discovery.SharedRouting(), before) << "one map, however often asked";
  EXPECT_EQ(Describe(*before), Describe(discovery.Routing()));

  QOROscSource::MessageView m;
  m.address = "/made/here";
  m.doubles = 1;
  QOROscDiscovery::Made made;
  std::optional<QOROscDiscovery::GivenUp> gone;
  ASSERT_EQ(discovery.Make(m, made, gone), QOROscDiscovery::Outcome::Made);
  EXPECT_EQ(made.type.name, "/made/here (2)");
  const std::shared_ptr<const QORDeviceMap> after = discovery.SharedRouting();
  EXPECT_NE(after, before);
  EXPECT_EQ(Describe(*after), Describe(discovery.Routing()));
  EXPECT_NE(after->FindEvent("/made/here (2)"), nullptr);
  EXPECT_EQ(Describe(*before), std::vector<std::string>{"1 Known: [/made/here 200]"}) << "the shared map stays as it was";
}

TEST_F(OscDiscoveryTest, fullItKeepsWhatIsHeardMostAndCountsTheRestAsDiscoveryFull) {
  struct Case {
    int max;
    int spoofed;
  };
  for (const Case c : {Case{64, 300}, Case{512, 3000}}) {
    SCOPED_TRACE(c.max);
    QORVRService::Get().GetStreams().Clear();
    QOROscSource source;
    QOROscDiscovery discovery(QORDeviceMap::BuiltInVmc(), {.max = c.max});
    source.SetMap(discovery.Routing());
    Wire(source, discovery);
    for (int i = 0; i < c.spoofed; ++i) {
      lo_message m = lo_message_new();
      lo_message_add_float(m, 1.f);
      const std::string bytes = Serialise(("/spoof/" + std::to_string(i)).c_str(), m);
      source.HandleDatagram(bytes.data(), bytes.size());
    }
    EXPECT_EQ(discovery.Types(), c.max);
    for (int i = 0; i < 50; ++i) {
      const std::string bytes = Pose("/VMC/Ext/Tra/Pos", "LHR-REAL", static_cast<float>(i));
      source.HandleDatagram(bytes.data(), bytes.size());
    }
    // The device lost the message that only put it among the candidates.
    EXPECT_EQ(CountOf("Tracker LHR-REAL"), 49);
    EXPECT_NE(discovery.Catalogue().FindEvent("Tracker LHR-REAL"), nullptr);
    EXPECT_EQ(discovery.Types(), c.max);
    EXPECT_LE(discovery.Candidates(), static_cast<size_t>(c.max));
    const QORTrafficRecord traffic = source.GetTraffic();
    using Fate = QORTrafficRecord::Fate;
    // What was left out, and the one-off given up for the device: "discovery full".
    EXPECT_EQ(traffic[Fate::DiscoveryFull], c.spoofed - c.max + 1 + 1);
    EXPECT_EQ(traffic[Fate::NotWatched], c.max - 1 + 49);
    EXPECT_EQ(traffic.Accounted(), c.spoofed + 50);
    EXPECT_EQ(static_cast<std::int64_t>(QORVRService::Get().GetStreams().Size()), c.max);
  }
}

}  // namespace
