// Discovery: listening a while turns what senders send into event types of a new map.
#include "OscTestSupport.h"
#include "QOROscDiscovery.h"

#include <lo/lo.h>

using namespace osctest;

namespace {

class OscDiscoveryTest : public ServiceFixture {};

TEST_F(OscDiscoveryTest, MapsWhatArrivedThatTheMapDoesNotTake) {
  QOROscSource source;
  std::string error;
  ASSERT_TRUE(source.Open(QORDeviceMap::BuiltInVmc(), {.port = 0}, error)) << error;
  int port = source.GetPort();
  // Sent before the discovery starts: the datagrams wait in the socket for it.
  const std::vector<std::vector<std::string>> sent = {
      {"/avatar/parameters/Voice", "f", "0.5"},
      {"/avatar/parameters/Voice", "f", "0.7"},                          // seen already
      {"/VMC/Ext/Bone/Pos", "sfffffff", "LeftThumbProximal", "0", "0", "0", "0", "0", "0", "1"},
      {"/VMC/Ext/Bone/Pos", "sfffffff", "Hips", "0", "0", "0", "0", "0", "0", "1"},  // the map's
      {"/VMC/Ext/T", "f", "1"},                                          // the map's
      {"/VMC/Ext/OK", "iii", "1", "3", "1"},
      {"/ping"},
      {"/switch/state", "iTs", "1", "not first, not a key"},
      {"/name/tag", "s", "\x1b[2J"},
  };
  for (const auto& words : sent) ASSERT_EQ(OscSend(port, words), 0);

  QORDeviceMap found = QOROscDiscovery::Discover(source, std::chrono::milliseconds(300));
  EXPECT_EQ(found.broker.host, "127.0.0.1");
  EXPECT_EQ(found.broker.port, port);
  EXPECT_EQ(source.GetTraffic().messages, static_cast<std::int64_t>(sent.size()));

  std::vector<std::string> drivers;
  for (const auto& driver : found.drivers) {
    drivers.push_back(std::to_string(driver.id) + " " + driver.name + ":");
    for (const auto& e : driver.events)
      drivers.back() += " [" + e.name + " " + std::to_string(e.doubles) + std::to_string(e.integers) +
                        std::to_string(e.booleans) + "]";
  }
  EXPECT_EQ(drivers, (std::vector<std::string>{
                         "7 /avatar/parameters: [/avatar/parameters/Voice 100]",
                         "8 /VMC/Ext/Bone: [/VMC/Ext/Bone/Pos LeftThumbProximal 700]",
                         "9 /VMC/Ext: [/VMC/Ext/OK 030]",
                         "10 /: [/ping 000]",
                         "11 /switch: [/switch/state 011]",
                         "12 /name: [/name/tag \\x1b[2J 000]",
                     }));
  EXPECT_EQ(found.FindEvent("/VMC/Ext/Bone/Pos LeftThumbProximal")->key, "LeftThumbProximal");
  EXPECT_EQ(found.FindEvent("/name/tag \\x1b[2J")->key, "\x1b[2J");  // routes by the real key

  // Merged in, the discovered types are routed like any other.
  QORDeviceMap map = source.GetMap();
  ASSERT_TRUE(map.Merge(found, error)) << error;
  source.SetMap(map);
  recorder->Subscribe(dispatcher, {"/VMC/Ext/Bone/Pos LeftThumbProximal", "/avatar/parameters/Voice"});
  ASSERT_EQ(OscSend(port, sent[2]), 0);
  ASSERT_EQ(OscSend(port, sent[0]), 0);
  ASSERT_TRUE(PumpUntil(source, [&] { return recorder->got.size() == 2; }));
  EXPECT_EQ(recorder->got[0].name, "/VMC/Ext/Bone/Pos LeftThumbProximal");
  EXPECT_EQ(recorder->got[1].doubles, std::vector<double>{0.5});
}

TEST_F(OscDiscoveryTest, InventedKeysCannotGrowTheMapWithoutBound) {
  QOROscSource source;
  std::string error;
  ASSERT_TRUE(source.Open(QORDeviceMap(), {.port = 0}, error)) << error;
  lo_address to = lo_address_new("127.0.0.1", std::to_string(source.GetPort()).c_str());
  for (int i = 0; i < QOROscDiscovery::MaxDiscovered + 50; ++i)
    ASSERT_GT(lo_send(to, "/spam", "s", ("key" + std::to_string(i)).c_str()), 0);
  lo_address_free(to);
  QORDeviceMap found = QOROscDiscovery::Discover(source, std::chrono::milliseconds(300));
  ASSERT_EQ(found.drivers.size(), 1u);
  EXPECT_EQ(found.drivers[0].events.size(), static_cast<size_t>(QOROscDiscovery::MaxDiscovered));
}

}  // namespace
