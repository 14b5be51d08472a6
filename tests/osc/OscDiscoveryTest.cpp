// Discovery: what senders send, heard through a real socket, becomes a catalogue named by the
// built-in maps where they know it; the room for invented types is bounded and shared.
#include "OscTestSupport.h"
#include "QOROscDiscovery.h"

#include <lo/lo.h>

using namespace osctest;

namespace {

class OscDiscoveryTest : public ServiceFixture {};

// Reads what the socket holds for a while, handing every message to the discovery.
void Listen(QOROscSource& source, QOROscDiscovery& discovery, std::chrono::milliseconds duration) {
  source.SetMessageObserver([&](const QOROscSource::MessageView& m) { discovery.Hear(m); });
  const auto end = std::chrono::steady_clock::now() + duration;
  while (std::chrono::steady_clock::now() < end) {
    pollfd watch{source.GetSocketFd(), POLLIN, 0};
    if (poll(&watch, 1, 20) > 0) source.ReceiveAvailable();
  }
  source.SetMessageObserver(nullptr);
}

QOROscSource::MessageView Keyed(const std::string& address, const std::string& key) {
  QOROscSource::MessageView view;
  view.address = address;
  view.key = key;
  view.keyIsFirstArgument = true;
  view.doubles = 1;
  return view;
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

TEST_F(OscDiscoveryTest, namesWhatTheMapKnowsSplitsSerialsAndGroupsTheRestByAddress) {
  QOROscSource source;
  std::string error;
  const QORDeviceMap vmc = QORDeviceMap::BuiltInVmc();
  ASSERT_TRUE(source.Open(vmc, {.port = 0}, error)) << error;
  int port = source.GetPort();
  // Sent before listening starts: the datagrams wait in the socket.
  const std::vector<std::vector<std::string>> sent = {
      {"/avatar/parameters/Voice", "f", "0.5"},
      {"/avatar/parameters/Voice", "f", "0.7"},  // seen already
      {"/VMC/Ext/Bone/Pos", "sfffffff", "LeftThumbProximal", "0", "0", "0", "0", "0", "0", "1"},
      {"/VMC/Ext/Bone/Pos", "sfffffff", "Tail", "0", "0", "0", "0", "0", "0", "1"},  // no such bone
      {"/VMC/Ext/Tra/Pos", "sfffffff", "LHR-2", "0", "0", "0", "0", "0", "0", "1"},
      {"/VMC/Ext/Tra/Pos", "sfffffff", "LHR-1", "0", "0", "0", "0", "0", "0", "1"},
      {"/VMC/Ext/Tra/Pos", "sfffffff", "LHR-2", "1", "0", "0", "0", "0", "0", "1"},
      {"/VMC/Ext/Blend/Val", "sf", "MyShape", "1"},
      {"/VMC/Ext/T", "f", "1"},
      {"/VMC/Ext/OK", "iii", "1", "3", "1"},
      {"/ping"},
      {"/switch/state", "iTs", "1", "not first, not a key"},
      {"/name/tag", "s", "\x1b[2J"},
  };
  for (const auto& words : sent) ASSERT_EQ(OscSend(port, words), 0);

  QOROscDiscovery discovery(vmc, false);
  Listen(source, discovery, std::chrono::milliseconds(300));
  EXPECT_EQ(discovery.Messages(), static_cast<std::int64_t>(sent.size()));
  EXPECT_EQ(discovery.Addresses(), 9u);
  const QORDeviceMap found = discovery.Catalogue();
  EXPECT_EQ(found.broker.port, QORDeviceMap::VmcPort);
  // The map's order, the map's drivers and names; serials in the order heard; no type that
  // takes every serial, and nothing of the map that was not heard.
  EXPECT_EQ(Describe(found), (std::vector<std::string>{
                                 "3 Fingers: [Bone LeftThumbProximal 700]",
                                 "4 Blend shapes: [Blend MyShape 100]",
                                 "6 Status: [OK 040] [Time 100]",
                                 "9 Trackers: [Tracker LHR-2 700] [Tracker LHR-1 700]",
                                 "12 /avatar/parameters: [/avatar/parameters/Voice 100]",
                                 "13 /VMC/Ext/Bone: [/VMC/Ext/Bone/Pos Tail 700]",
                                 "14 /: [/ping 000]",
                                 "15 /switch: [/switch/state 011]",
                                 "16 /name: [/name/tag \x1b[2J 000]",  // the device's own text
                             }));
  ASSERT_NE(found.FindEvent("Tracker LHR-1"), nullptr);
  EXPECT_EQ(found.FindEvent("Tracker LHR-1")->key, "LHR-1");
  EXPECT_TRUE(discovery.Takes(Keyed("/VMC/Ext/Tra/Pos", "LHR-2")));
  EXPECT_FALSE(discovery.Takes(Keyed("/VMC/Ext/Tra/Pos", "LHR-9")));
  EXPECT_TRUE(discovery.Takes(Keyed("/VMC/Ext/Bone/Pos", "Hips")));  // the map's, heard or not
  ASSERT_NE(found.FindEvent("/name/tag \x1b[2J"), nullptr);
  EXPECT_EQ(found.FindEvent("/name/tag \x1b[2J")->key, "\x1b[2J");

  // Routed by the catalogue, each serial reaches its own type; a serial first heard now is
  // not taken, and is remembered under the name it would have had.
  source.SetMap(found);
  recorder->Subscribe(dispatcher, {"Tracker LHR-1", "Tracker LHR-2"});
  source.SetMessageObserver([&](const QOROscSource::MessageView& m) { discovery.HearLate(m); });
  ASSERT_EQ(OscSend(port, {"/VMC/Ext/Tra/Pos", "sfffffff", "LHR-1", "5", "0", "0", "0", "0", "0", "1"}), 0);
  ASSERT_EQ(OscSend(port, {"/VMC/Ext/Tra/Pos", "sfffffff", "LHR-3", "6", "0", "0", "0", "0", "0", "1"}), 0);
  ASSERT_EQ(OscSend(port, {"/VMC/Ext/Tra/Pos", "sfffffff", "LHR-2", "7", "0", "0", "0", "0", "0", "1"}), 0);
  ASSERT_TRUE(PumpUntil(source, [&] { return recorder->got.size() == 2; }));
  Turn(source, 50);
  ASSERT_EQ(recorder->got.size(), 2u);
  EXPECT_EQ(recorder->got[0].name, "Tracker LHR-1");
  EXPECT_EQ(recorder->got[0].doubles[0], 5);
  EXPECT_EQ(recorder->got[1].name, "Tracker LHR-2");
  EXPECT_EQ(recorder->got[1].doubles[0], 7);
  EXPECT_EQ(discovery.Late(), std::vector<std::string>{"Tracker LHR-3"});
  source.SetMessageObserver(nullptr);
}


TEST_F(OscDiscoveryTest, roomIsBoundedSharedAmongSendersAndSaysHowMuchItIgnored) {
  const int room = QOROscDiscovery::MaxDiscovered;
  QOROscDiscovery discovery(QORDeviceMap::BuiltInVmc(), false);
  // One sender alone may fill it all; then what it invents is ignored, and counted.
  for (int i = 0; i < room + 40; ++i) discovery.Hear(Keyed("/spam", "k" + std::to_string(i)), "10.0.0.1:1");
  EXPECT_EQ(discovery.Made(), room);
  EXPECT_TRUE(discovery.Full());
  EXPECT_EQ(discovery.Ignored(), 40);
  // The map's own types cost no room: still named when heard.
  EXPECT_TRUE(discovery.Hear(Keyed("/VMC/Ext/Bone/Pos", "Hips"), "10.0.0.3:1"));
  // A second sender is heard: the first gives up types beyond its half as the second asks.
  for (int i = 0; i < room; ++i) discovery.Hear(Keyed("/real/device", "v" + std::to_string(i)), "10.0.0.2:1");
  const QORDeviceMap found = discovery.Catalogue();
  size_t spam = 0, real = 0;
  for (const auto& driver : found.drivers)
    for (const auto& e : driver.events) {
      spam += e.address == "/spam";
      real += e.address == "/real/device";
    }
  EXPECT_EQ(spam, static_cast<size_t>(room / 2));
  EXPECT_EQ(real, static_cast<size_t>(room / 2));
  EXPECT_NE(found.FindEvent("Bone Hips"), nullptr);
  EXPECT_EQ(discovery.Made(), room);
  // Beyond its half while the other is heard, the first may add nothing even with room.
  EXPECT_FALSE(discovery.Hear(Keyed("/spam", "again"), "10.0.0.1:1"));
}

}  // namespace
