// The OSC source on a real loopback socket: what senders' messages become, what bad input
// costs (a count, nothing more), who may send, and how a flood is survived.
#include <atomic>
#include <cstring>
#include <random>
#include <thread>

#include <lo/lo.h>

#include "OscTestSupport.h"

using namespace osctest;
using Fate = QORTrafficRecord::Fate;

namespace {

QORDeviceMap TestMap() {
  QORDeviceMap map = QORDeviceMap::BuiltInVmc();
  map.drivers.push_back({99, "Test", {{"Values", "/test/values"}}});
  return map;
}

class OscSourceTest : public ServiceFixture {
 protected:
  void Open(QOROscSource::Options options = {}) {
    if (!options.port) options.port = 0;
    std::string error;
    ASSERT_TRUE(source.Open(TestMap(), options, error)) << error;
    port = source.GetPort();
  }

  // Sends a good message and waits for it (the recorder takes "Time"): what came before did
  // not break the source.
  void ExpectStillListening(float value) {
    size_t before = recorder->got.size();
    RawSend(port, TimeMessage(value));
    ASSERT_TRUE(PumpUntil(source, [&] { return recorder->got.size() > before; }));
    EXPECT_EQ(recorder->got.back().name, "Time");
    EXPECT_EQ(recorder->got.back().doubles, std::vector<double>{value});
  }

  QOROscSource source;
  int port = 0;
};

TEST_F(OscSourceTest, ListensOnLoopbackByDefaultAndReportsPortAndBuffer) {
  QORDeviceMap map = TestMap();
  map.broker.host = "";
  std::string error;
  ASSERT_TRUE(source.Open(map, {.port = 0}, error)) << error;
  EXPECT_EQ(source.GetHost(), "127.0.0.1");
  EXPECT_GT(source.GetPort(), 0);
  EXPECT_GE(source.GetSocketFd(), 0);
  EXPECT_GT(source.GetReceiveBufferBytes(), 0);

  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  ASSERT_EQ(getsockname(source.GetSocketFd(), reinterpret_cast<sockaddr*>(&bound), &length), 0);
  EXPECT_EQ(ntohl(bound.sin_addr.s_addr), INADDR_LOOPBACK);
  EXPECT_EQ(ntohs(bound.sin_port), source.GetPort());
}

TEST_F(OscSourceTest, OpenFailsWithOneLineForABusyPortOrBadHost) {
  Open();
  QOROscSource second;
  std::string error;
  EXPECT_FALSE(second.Open(TestMap(), {.port = port}, error));
  EXPECT_NE(error.find("cannot listen on 127.0.0.1:" + std::to_string(port)), std::string::npos) << error;
  EXPECT_FALSE(second.IsOpen());
  EXPECT_FALSE(second.Open(TestMap(), {.host = "no such host.invalid", .port = 0}, error));
  EXPECT_NE(error.find("no such host.invalid"), std::string::npos) << error;
  EXPECT_FALSE(second.Open(TestMap(), {.port = 0, .allow = std::vector<std::string>{"nowhere"}}, error));
  EXPECT_NE(error.find("\"nowhere\" is not an IP address"), std::string::npos) << error;
  EXPECT_EQ(error.find('\n'), std::string::npos);
}

struct SentCase {
  const char* label;
  std::vector<std::string> words;  // oscsend's address, types and arguments
  const char* type;
  std::vector<double> doubles;
  std::vector<int> integers;
  std::vector<int> booleans;
};

TEST_F(OscSourceTest, OscsendMessagesBecomeEventsByTypeTag) {
  const SentCase cases[] = {
      {"tracker pose, its serial no value", {"/VMC/Ext/Tra/Pos", "sfffffff", "Tracker1", "1", "2", "3", "0", "0", "0", "1"},
       "Tracker", {1, 2, 3, 0, 0, 0, 1}, {}, {}},
      {"an int and two booleans", {"/test/values", "iTF", "42"}, "Values", {}, {42}, {1, 0}},
      {"wide kinds, a 64-bit int clamped", {"/test/values", "dhhS", "0.25", "-7", "9000000000", "sym"},
       "Values", {0.25}, {-7, 2147483647}, {}},
      {"no arguments", {"/test/values"}, "Values", {}, {}, {}},
  };
  Open();
  recorder->Subscribe(dispatcher, {"Tracker", "Values"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    recorder->got.clear();
    ASSERT_EQ(OscSend(port, c.words), 0);
    ASSERT_TRUE(PumpUntil(source, [&] { return !recorder->got.empty(); }));
    ASSERT_EQ(recorder->got.size(), 1u);
    EXPECT_EQ(recorder->got[0].name, c.type);
    EXPECT_EQ(recorder->got[0].doubles, c.doubles);
    EXPECT_EQ(recorder->got[0].integers, c.integers);
    EXPECT_EQ(recorder->got[0].booleans, c.booleans);
  }
  EXPECT_EQ(source.GetTraffic().messages, 4);
  EXPECT_EQ(source.GetTraffic().events, 4);
}

TEST_F(OscSourceTest, KeyedBoneGoesOnlyToItsKeysEventType) {
  Open();
  recorder->Subscribe(dispatcher, {"Bone Hips", "Bone Head"});
  ASSERT_EQ(OscSend(port, {"/VMC/Ext/Bone/Pos", "sfffffff", "Head", "0", "1.5", "0", "0", "0", "0", "1"}), 0);
  ASSERT_EQ(OscSend(port, {"/VMC/Ext/Bone/Pos", "sfffffff", "Tail", "0", "0", "0", "0", "0", "0", "1"}), 0);
  ASSERT_TRUE(PumpUntil(source, [&] { return source.GetTraffic().messages == 2; }));
  QORDialogThread::Get().RunUntilIdle();
  ASSERT_EQ(recorder->got.size(), 1u);
  EXPECT_EQ(recorder->got[0].name, "Bone Head");
  EXPECT_EQ(recorder->got[0].doubles[1], 1.5);
  EXPECT_EQ(source.GetTraffic().events, 1);
  EXPECT_EQ(source.GetTraffic()[Fate::NotMapped], 1);  // no type is keyed "Tail"
}

// A split type takes only what its keys leave; a type without a key in a map file takes every
// message to its address, beside the keyed one.
TEST_F(OscSourceTest, AMessageLandsInEveryTypeThatTakesItAndNoOther) {
  QORDeviceMap map = QORDeviceMap::BuiltInVmc();
  map.drivers.push_back({99, "Pad", {{"Fader any", "/pad/fader"}, {"Fader A", "/pad/fader", "A"}}});
  std::string error;
  ASSERT_TRUE(source.Open(map, {.port = 0}, error)) << error;
  port = source.GetPort();
  recorder->Subscribe(dispatcher, {"Blend", "Blend Joy", "Fader any", "Fader A"});
  ASSERT_EQ(OscSend(port, {"/VMC/Ext/Blend/Val", "sf", "Joy", "0.5"}), 0);
  ASSERT_EQ(OscSend(port, {"/VMC/Ext/Blend/Val", "sf", "Surprised", "0.25"}), 0);
  ASSERT_EQ(OscSend(port, {"/pad/fader", "sf", "A", "1"}), 0);
  ASSERT_EQ(OscSend(port, {"/pad/fader", "sf", "B", "2"}), 0);
  ASSERT_TRUE(PumpUntil(source, [&] { return recorder->got.size() == 5; }));
  std::vector<std::string> names;
  for (const auto& got : recorder->got) names.push_back(got.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Blend Joy", "Blend", "Fader any", "Fader A", "Fader any"}));
  EXPECT_EQ(recorder->got[1].doubles, std::vector<double>{0.25});
  const QORTrafficRecord traffic = source.GetTraffic();
  EXPECT_EQ(traffic.messages, 4);
  EXPECT_EQ(traffic.events, 5);
  EXPECT_EQ(traffic.shared, 1) << "the streams add up to the messages taken plus the shared ones";
}

TEST_F(OscSourceTest, BundlesArriveInOrderWhateverTheirTimeTag) {
  Open();
  recorder->Subscribe(dispatcher, {"Time", "Values"});
  lo_timetag later;
  lo_timetag_now(&later);
  later.sec += 3600;  // a scheduler would hold this back; a monitor shows it at once
  lo_bundle bundle = lo_bundle_new(later);
  lo_bundle inner = lo_bundle_new(LO_TT_IMMEDIATE);
  for (float v : {1.0f, 2.0f}) {
    lo_message m = lo_message_new();
    lo_message_add_float(m, v);
    lo_bundle_add_message(bundle, "/VMC/Ext/T", m);
  }
  lo_message flags = lo_message_new();
  lo_message_add_int32(flags, 3);
  lo_bundle_add_message(inner, "/test/values", flags);
  lo_bundle_add_bundle(bundle, inner);
  lo_message last = lo_message_new();
  lo_message_add_float(last, 4.0f);
  lo_bundle_add_message(bundle, "/VMC/Ext/T", last);

  lo_address to = lo_address_new("127.0.0.1", std::to_string(port).c_str());
  ASSERT_GT(lo_send_bundle(to, bundle), 0);
  lo_address_free(to);
  lo_bundle_free_recursive(bundle);

  ASSERT_TRUE(PumpUntil(source, [&] { return recorder->got.size() == 4; }));
  std::vector<std::string> order;
  for (const auto& got : recorder->got)
    order.push_back(got.name + "=" + std::to_string(got.doubles.empty() ? got.integers[0] : int(got.doubles[0])));
  EXPECT_EQ(order, (std::vector<std::string>{"Time=1", "Time=2", "Values=3", "Time=4"}));
  EXPECT_EQ(source.GetTraffic().datagrams, 1);
  EXPECT_EQ(source.GetTraffic().messages, 4);
}

struct BadCase {
  const char* label;
  std::function<std::string()> packet;
  Fate counter;
};

TEST_F(OscSourceTest, BadInputIsCountedByCauseAndNeverFatal) {
  std::string good = TimeMessage(1.0f);
  const BadCase cases[] = {
      {"random bytes", [] {
         std::mt19937 random(7);
         std::string bytes(37, '\0');
         for (auto& b : bytes) b = static_cast<char>(random());
         return bytes;
       }, Fate::Malformed},
      {"empty datagram", [] { return std::string(); }, Fate::Malformed},
      {"truncated message", [&] { return good.substr(0, good.size() - 3); }, Fate::Malformed},
      {"address without its end", [] { return std::string("/VMC/Ext/T"); }, Fate::Malformed},
      {"unknown type tag", [] { return std::string("/VMC/Ext/T\0\0,x\0\0\0\0\0\1", 20); },
       Fate::Malformed},
      {"bundle with a lying size", [&] {
         std::string bundle = BundleOf({good, good});
         bundle[16 + 3] = static_cast<char>(0x7c);  // the first element claims more than there is
         return bundle;
       }, Fate::Malformed},
      {"bundle cut short", [&] { return BundleOf({good, good}).substr(0, 16 + 4 + good.size() + 6); },
       Fate::Malformed},
      {"bundles nested too deep", [&] {
         std::string packet = good;
         for (int i = 0; i <= QOROscSource::MaxBundleDepth + 1; ++i) packet = BundleOf({packet});
         return packet;
       }, Fate::Malformed},
      {"too many arguments", [] {
         lo_message m = lo_message_new();
         for (int i = 0; i <= QOROscSource::MaxArguments; ++i) lo_message_add_int32(m, i);
         return Serialise("/test/values", m);
       }, Fate::Oversized},
      {"too many bytes", [] {
         std::vector<char> payload(QOROscSource::MaxMessageBytes, 'x');
         lo_blob blob = lo_blob_new(static_cast<int32_t>(payload.size()), payload.data());
         lo_message m = lo_message_new();
         lo_message_add_blob(m, blob);
         lo_blob_free(blob);
         return Serialise("/test/values", m);
       }, Fate::Oversized},
      {"unknown address", [] {
         lo_message m = lo_message_new();
         lo_message_add_float(m, 1.0f);
         return Serialise("/nobody/listens/here", m);
       }, Fate::UnknownAddress},
  };
  Open();
  recorder->Subscribe(dispatcher, {"Time"});
  float next = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    QORTrafficRecord before = source.GetTraffic();
    RawSend(port, c.packet());
    ASSERT_TRUE(PumpUntil(source, [&] { return source.GetTraffic().datagrams == before.datagrams + 1; }));
    QORTrafficRecord after = source.GetTraffic();
    EXPECT_EQ(after[c.counter], before[c.counter] + 1);
    EXPECT_EQ(after.Dropped(), before.Dropped() + 1);
    EXPECT_EQ(after.messages, before.messages + 1);
    EXPECT_EQ(after.events, before.events);
    ExpectStillListening(next++);
  }
}

// A blob argument that starts with fewer than four bytes left has no room for its size: it
// must be refused before those four bytes are read, which would be past the end of the
// datagram's copy. The counts alone cannot tell a refusal after such a read; under memcheck
// (valgrind.osc_blob_sizes) the read shows.
TEST_F(OscSourceTest, ABlobWithoutRoomForItsSizeIsMalformed) {
  const std::string cases[] = {
      std::string("/test/values\0\0\0\0,b\0\0", 20),                       // nothing left
      std::string("/test/values\0\0\0\0,ib\0\0\0\0\7\0\0", 26),          // two bytes left
      std::string("/test/values\0\0\0\0,sb\0key\0\0\0\0", 27),      // three bytes left
      BundleOf({std::string("/test/values\0\0\0\0,b\0\0", 20)}),           // the last element
  };
  recorder->Subscribe(dispatcher, {"Values"});
  source.SetMap(TestMap());
  for (const auto& packet : cases) {
    QORTrafficRecord before = source.GetTraffic();
    source.HandleDatagram(packet.data(), packet.size());
    QORTrafficRecord after = source.GetTraffic();
    EXPECT_EQ(after[Fate::Malformed], before[Fate::Malformed] + 1);
    EXPECT_EQ(after.events, before.events);
  }
  // A blob with room for its size is taken as ever.
  lo_message m = lo_message_new();
  const char bytes[] = "abc";
  lo_blob blob = lo_blob_new(3, bytes);
  lo_message_add_float(m, 2.0f);
  lo_message_add_blob(m, blob);
  lo_blob_free(blob);
  const std::string good = Serialise("/test/values", m);
  source.HandleDatagram(good.data(), good.size());
  QORDialogThread::Get().RunUntilIdle();
  ASSERT_EQ(recorder->got.size(), 1u);
  EXPECT_EQ(recorder->got[0].doubles, std::vector<double>{2.0});
}

TEST_F(OscSourceTest, AGoodMessageInABundleSurvivesABadNeighbour) {
  Open();
  recorder->Subscribe(dispatcher, {"Time"});
  RawSend(port, BundleOf({std::string("/VMC/Ext/T\0\0,x\0\0\0\0\0\1", 20), TimeMessage(5.0f)}));
  ASSERT_TRUE(PumpUntil(source, [&] { return recorder->got.size() == 1; }));
  EXPECT_EQ(recorder->got[0].doubles, std::vector<double>{5.0});
  EXPECT_EQ(source.GetTraffic()[Fate::Malformed], 1);
}

TEST_F(OscSourceTest, OnlyAllowedSendersAreHeard) {
  struct Case {
    std::vector<std::string> allow;
    bool heard;
  };
  const Case cases[] = {{{"10.11.12.13"}, false}, {{"10.11.12.13", "127.0.0.1"}, true}, {{}, true}};
  recorder->Subscribe(dispatcher, {"Time"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.allow.size());
    recorder->got.clear();
    Open({.allow = c.allow});
    ASSERT_EQ(OscSend(port, {"/VMC/Ext/T", "f", "2.5"}), 0);
    ASSERT_TRUE(PumpUntil(source, [&] { return source.GetTraffic().datagrams == 1; }));
    QORDialogThread::Get().RunUntilIdle();
    QORTrafficRecord stats = source.GetTraffic();
    EXPECT_EQ(stats[Fate::NotAllowed], c.heard ? 0 : 1);
    EXPECT_EQ(stats.messages, 1);  // a refused packet is one message, never parsed
    EXPECT_EQ(stats.events, c.heard ? 1 : 0);
    EXPECT_EQ(recorder->got.size(), c.heard ? 1u : 0u);
  }
}

// A datagram gets one fate whichever way it comes in: read from the socket, replayed from a
// capture with its sender, or fed by hand as from an allowed sender. The allow list judges the
// first two alike, and an observer that asks for senders sees the one each way knows.
TEST_F(OscSourceTest, EveryWayInGivesADatagramTheSameFate) {
  const std::string good = TimeMessage(1.0f);
  auto floatTo = [](const char* address) {
    lo_message m = lo_message_new();
    lo_message_add_float(m, 2.0f);
    return Serialise(address, m);
  };
  struct Case {
    const char* label;
    std::string packet;
  };
  const Case cases[] = {
      {"watched", good},
      {"routed, not watched", floatTo("/test/values")},
      {"unknown address", floatTo("/nobody/here")},
      {"empty datagram", ""},
      {"empty bundle", BundleOf({})},
      {"bundle with a bad neighbour", BundleOf({good, std::string("/VMC/Ext/T\0\0,x\0\0\0\0\0\1", 20)})},
      {"bundle cut short", BundleOf({good, good}).substr(0, 16 + 4 + good.size() + 6)},
  };
  Open({.allow = std::vector<std::string>{"127.0.0.1"}});
  recorder->Subscribe(dispatcher, {"Time"});
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_port = htons(4000);
  from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sockaddr_storage allowed{};
  std::memcpy(&allowed, &from, sizeof from);
  sockaddr_storage refused = allowed;
  reinterpret_cast<sockaddr_in*>(&refused)->sin_addr.s_addr = htonl(0x7f000002);  // 127.0.0.2

  enum class Way { Socket, SocketRefused, Capture, CaptureRefused, ByHand };
  std::vector<std::string> senders;
  auto feed = [&](Way way, const std::string& packet) {
    const QORTrafficRecord before = source.GetTraffic();
    switch (way) {
      case Way::Socket: RawSend(port, packet); break;
      case Way::SocketRefused: RawSend(port, packet, "127.0.0.2"); break;
      case Way::Capture: source.HandleDatagram(packet.data(), packet.size(), allowed, 0); break;
      case Way::CaptureRefused: source.HandleDatagram(packet.data(), packet.size(), refused, 0); break;
      case Way::ByHand: source.HandleDatagram(packet.data(), packet.size()); break;
    }
    EXPECT_TRUE(ReadUntil(source, before.datagrams + 1));
    QORDialogThread::Get().RunUntilIdle();
    const QORTrafficRecord after = source.GetTraffic();
    QORTrafficRecord delta;
    delta.messages = after.messages - before.messages;
    delta.events = after.events - before.events;
    for (int i = 0; i < QORTrafficRecord::FateCount; ++i) delta.fates[i] = after.fates[i] - before.fates[i];
    return delta;
  };
  for (bool observing : {false, true}) {
    source.SetMessageObserver(
        observing ? [&](const QOROscSource::MessageView& m) { senders.emplace_back(m.sender); }
                  : std::function<void(const QOROscSource::MessageView&)>(),
        observing);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.label) + (observing ? ", observed" : ""));
      const QORTrafficRecord read = feed(Way::Socket, c.packet);
      EXPECT_EQ(read.Accounted(), read.messages);
      for (Way way : {Way::Capture, Way::ByHand}) {
        const QORTrafficRecord other = feed(way, c.packet);
        EXPECT_EQ(other.fates, read.fates) << "way " << static_cast<int>(way);
        EXPECT_EQ(other.messages, read.messages);
        EXPECT_EQ(other.events, read.events);
      }
      for (Way way : {Way::SocketRefused, Way::CaptureRefused}) {
        const QORTrafficRecord other = feed(way, c.packet);
        EXPECT_EQ(other[Fate::NotAllowed], 1) << "way " << static_cast<int>(way);
        EXPECT_EQ(other.messages, 1);
        EXPECT_EQ(other.events, 0);
      }
    }
  }
  // The watched message, observed: from the socket's sender, the capture's, and nobody.
  ASSERT_GE(senders.size(), 3u);
  EXPECT_EQ(senders[0].rfind("127.0.0.1:", 0), 0u) << senders[0];
  EXPECT_NE(senders[0], "127.0.0.1:4000");
  EXPECT_EQ(senders[1], "127.0.0.1:4000");
  EXPECT_EQ(senders[2], "");
}

TEST_F(OscSourceTest, TheMapsAllowListAppliesUnlessTheOptionsReplaceIt) {
  QORDeviceMap map = TestMap();
  map.allow = {"10.11.12.13"};
  std::string error;
  ASSERT_TRUE(source.Open(map, {.port = 0}, error)) << error;
  RawSend(source.GetPort(), TimeMessage(1));
  ASSERT_TRUE(PumpUntil(source, [&] { return source.GetTraffic()[Fate::NotAllowed] == 1; }));

  ASSERT_TRUE(source.Open(map, {.port = 0, .allow = std::vector<std::string>{"127.0.0.1"}}, error)) << error;
  RawSend(source.GetPort(), TimeMessage(1));
  ASSERT_TRUE(PumpUntil(source, [&] { return source.GetTraffic().messages == 1; }));
  EXPECT_EQ(source.GetTraffic()[Fate::NotAllowed], 0);
}

TEST_F(OscSourceTest, ReceiveAvailableReadsAtMostItsShareAndTheRestLater) {
  Open({.packetsPerCall = 4});
  for (int i = 0; i < 10; ++i) RawSend(port, TimeMessage(static_cast<float>(i)));
  EXPECT_EQ(source.ReceiveAvailable(), 4);
  EXPECT_EQ(source.ReceiveAvailable(), 4);
  EXPECT_EQ(source.ReceiveAvailable(), 2);
  EXPECT_EQ(source.ReceiveAvailable(), 0);
  EXPECT_EQ(source.GetTraffic().messages, 10);
}

// Datagrams are read several at a time, each into a buffer of its own: a large one, a bad one
// or a bundle among good ones changes nothing for its neighbours, and a share that is not a
// whole number of batches still stops where it should.
TEST_F(OscSourceTest, DatagramsReadTogetherStayApart) {
  Open({.packetsPerCall = 70});
  recorder->Subscribe(dispatcher, {"Time"});
  lo_message big = lo_message_new();
  std::vector<char> bytes(60000, 'x');
  lo_blob blob = lo_blob_new(static_cast<int32_t>(bytes.size()), bytes.data());
  lo_message_add_blob(big, blob);
  const std::string large = Serialise("/VMC/Ext/T", big);
  lo_blob_free(blob);

  std::vector<double> expected;
  int sent = 0;
  for (int i = 0; sent < 100; ++i) {
    switch (i % 5) {
      case 0: RawSend(port, large); break;
      case 1: RawSend(port, "not OSC at all"); break;
      case 2: RawSend(port, BundleOf({TimeMessage(1000.0f + i), TimeMessage(2000.0f + i)}));
              expected.push_back(1000.0 + i), expected.push_back(2000.0 + i);
              break;
      default: RawSend(port, TimeMessage(static_cast<float>(i))), expected.push_back(i); break;
    }
    ++sent;
  }
  EXPECT_EQ(source.ReceiveAvailable(), 70);
  EXPECT_EQ(source.ReceiveAvailable(), 30);
  EXPECT_EQ(source.ReceiveAvailable(), 0);
  QORDialogThread::Get().RunUntilIdle();

  std::vector<double> got;
  for (const Got& event : recorder->got) got.push_back(event.doubles.at(0));
  EXPECT_EQ(got, expected);
  const QORTrafficRecord stats = source.GetTraffic();
  EXPECT_EQ(stats.datagrams, 100);
  EXPECT_EQ(stats[Fate::Oversized], 20);
  EXPECT_EQ(stats[Fate::Malformed], 20);
  EXPECT_EQ(stats.messages, 120);  // a bundle counts by its messages
  EXPECT_EQ(stats[Fate::Delivered], 80);
}

TEST_F(OscSourceTest, DatagramsTheKernelDropsOnAFullBufferAreCounted) {
  Open({.receiveBufferBytes = 4096});
  constexpr int Sent = 2000;  // far more than a few KiB hold
  for (int i = 0; i < Sent; ++i) RawSend(port, TimeMessage(static_cast<float>(i)));
  while (source.ReceiveAvailable() > 0) {
  }
  QORTrafficRecord stats = source.GetTraffic();
  ASSERT_LT(stats.datagrams, Sent) << "the buffer held everything: nothing to count";
  // Linux counts its drops per socket; some network stacks keep no such count.
  if (stats.kernelDropped.value_or(0) == 0) GTEST_SKIP() << "this kernel does not count socket drops";
  EXPECT_EQ(stats.datagrams + stats.kernelDropped.value_or(0), Sent);
}

TEST_F(OscSourceTest, DeclaresItsMapWithTheAddressItListensOn) {
  Open();
  std::string error;
  ASSERT_TRUE(source.Declare(error)) << error;
  QORVRService& service = QORVRService::Get();
  EXPECT_EQ(service.GetBrokerHost().Utf8(), "127.0.0.1");
  EXPECT_EQ(service.GetBrokerPort(), port);
  ASSERT_NE(service.FindEventType("Tracker"), nullptr);
  ASSERT_NE(service.FindEventType("Tracker"), nullptr);
  EXPECT_EQ(service.FindEventType("Tracker")->GetDoubleSize(), 7);
  ASSERT_NE(service.FindEventType("Controller input"), nullptr);
  EXPECT_EQ(service.FindEventType("Controller input")->GetIntegerSize(), 4);
  ASSERT_NE(service.FindDriver(99), nullptr);
  ASSERT_NE(service.FindDriver(99), nullptr);
  EXPECT_EQ(service.FindDriver(99)->name.Str(), "Test");

  EXPECT_FALSE(source.Declare(error));
  EXPECT_EQ(error, "driver 1 is already declared");
}

// A sender floods addresses nobody maps while the watched type comes at about 100 Hz, and the
// dialog thread delivers only four times a second, so the watched type's queue overflows.
// The watched events keep arriving, in order; the queue stays in bounds; every packet is
// accounted for: read and counted as unrouted, delivered, or given up by the full queue (or
// dropped by the kernel, and counted, where it reports that).
TEST_F(OscSourceTest, WatchedEventsGetThroughAFloodAndEveryDropIsCounted) {
  constexpr int Ticks = 100;         // ~1 s of the watched type at 100 Hz
  constexpr int FloodPerTick = 100;  // 10 000 packets/s besides
  constexpr size_t QueueLimit = 16;
  QORVRService::Get().SetQueueLimit(QueueLimit);
  Open();
  recorder->Subscribe(dispatcher, {"Time"});

  std::atomic<bool> done{false};
  std::atomic<int> sent{0};
  std::thread sender([&] {
    lo_address to = lo_address_new("127.0.0.1", std::to_string(port).c_str());
    auto next = std::chrono::steady_clock::now();
    for (int tick = 0; tick < Ticks; ++tick) {
      for (int i = 0; i < FloodPerTick; ++i)
        if (lo_send(to, "/flood/other", "if", i, 1.0f) > 0) ++sent;
      if (lo_send(to, "/VMC/Ext/T", "f", static_cast<float>(tick)) > 0) ++sent;
      next += std::chrono::milliseconds(10);
      std::this_thread::sleep_until(next);
    }
    lo_address_free(to);
    done = true;
  });

  size_t maxQueued = 0;
  auto lastDelivery = std::chrono::steady_clock::now();
  auto turn = [&] {
    pollfd watch{source.GetSocketFd(), POLLIN, 0};
    if (poll(&watch, 1, 5) > 0) source.ReceiveAvailable();
    maxQueued = std::max(maxQueued, QORVRService::Get().Queued());
    if (std::chrono::steady_clock::now() - lastDelivery >= std::chrono::milliseconds(250)) {
      QORDialogThread::Get().RunUntilIdle();
      lastDelivery = std::chrono::steady_clock::now();
    }
  };
  while (!done) turn();
  sender.join();
  while (source.ReceiveAvailable() > 0) maxQueued = std::max(maxQueued, QORVRService::Get().Queued());
  QORDialogThread::Get().RunUntilIdle();

  QORTrafficRecord stats = source.GetTraffic();
  EXPECT_LE(maxQueued, QueueLimit);
  EXPECT_GE(recorder->got.size(), static_cast<size_t>(Ticks / 2));
  EXPECT_GT(stats[Fate::QueueFull], 0);
  for (size_t i = 1; i < recorder->got.size(); ++i)
    EXPECT_LT(recorder->got[i - 1].doubles[0], recorder->got[i].doubles[0]) << "out of order at " << i;
  EXPECT_EQ(stats[Fate::Delivered], static_cast<std::int64_t>(recorder->got.size()));
  EXPECT_EQ(stats[Fate::UnknownAddress] + stats[Fate::Delivered] + stats[Fate::QueueFull], stats.messages);
  EXPECT_EQ(stats.Accounted(), stats.messages);
  EXPECT_LE(stats.datagrams + stats.kernelDropped.value_or(0), sent.load());
}

// Read on a thread of its own, into a hand-off far smaller than the flood: every datagram the
// kernel gave is taken, in order, or counted as the hand-off's own fate. With a recording's tap
// nothing read is refused: the reader waits for room, the tap sees every datagram read, and
// what could not wait the kernel counts.
TEST_F(OscSourceTest, AReaderThreadHandsOverEveryDatagramOrCountsIt) {
  recorder->Subscribe(dispatcher, {"Time"});
  for (const bool tap : {false, true}) {
    SCOPED_TRACE(tap ? "with a tap" : "without a tap");
    QORVRService::Get().ResetCatalogue();
    Open({.queueBytes = 1});  // the least it holds: a few thousand small datagrams
    recorder->got.clear();
    std::int64_t tapped = 0;
    if (tap) source.SetDatagramTap([&](const QOROscSource::Datagram&) { ++tapped; });
    std::string error;
    ASSERT_TRUE(source.StartReading(error)) << error;
    ASSERT_NE(source.GetReadyFd(), source.GetSocketFd());
    constexpr int Sent = 20000;
    // Nothing taken meanwhile: the hand-off fills while the reader goes on reading.
    for (int i = 0; i < Sent; ++i) RawSend(port, TimeMessage(static_cast<float>(i)));
    ASSERT_TRUE(PumpUntil(source, [&] {
      const QORTrafficRecord t = source.GetTraffic();
      return t.datagrams + t.kernelDropped.value_or(0) >= Sent;
    }));
    source.StopReading();
    QORDialogThread::Get().RunUntilIdle();

    const QORTrafficRecord traffic = source.GetTraffic();
    EXPECT_EQ(traffic.datagrams + traffic.kernelDropped.value_or(0), Sent);
    EXPECT_EQ(traffic.Accounted(), traffic.messages);
    EXPECT_EQ(traffic[Fate::Delivered] + traffic[Fate::ReaderFull] + traffic[Fate::QueueFull], traffic.messages);
    if (tap) {
      EXPECT_EQ(traffic[Fate::ReaderFull], 0);
      EXPECT_EQ(tapped, traffic.datagrams);
    } else {
      EXPECT_GT(traffic[Fate::ReaderFull], 0);
    }
    for (size_t i = 1; i < recorder->got.size(); ++i)
      ASSERT_LT(recorder->got[i - 1].doubles[0], recorder->got[i].doubles[0]) << "out of order at " << i;
    source.SetDatagramTap(nullptr);
    source.Close();
  }
}

// Started and stopped again and again while a flood goes on: each stop joins the reader with
// what it read handled, nothing is handled after the source closes, and the counts add up
// whichever thread read. Run under ThreadSanitizer too.
TEST_F(OscSourceTest, AReaderThreadStartsAndStopsCleanlyUnderAFlood) {
  Open();
  std::atomic<bool> flooding{true};
  std::thread sender([&] {
    for (int i = 0; flooding.load(); ++i) RawSend(port, TimeMessage(static_cast<float>(i)));
  });
  std::string error;
  for (int round = 0; round < 20; ++round) {
    ASSERT_TRUE(source.StartReading(error)) << error;
    ASSERT_TRUE(source.IsReading());
    const std::int64_t before = source.GetTraffic().datagrams;
    ASSERT_TRUE(PumpUntil(source, [&] { return source.GetTraffic().datagrams > before; }));
    source.StopReading();
    EXPECT_FALSE(source.IsReading());
    EXPECT_EQ(source.GetReadyFd(), source.GetSocketFd());
    if (round % 2) source.ReceiveAvailable();  // read on the calling thread between times
  }
  ASSERT_TRUE(source.StartReading(error)) << error;
  Turn(source, 5);
  source.Close();
  const QORTrafficRecord closed = source.GetTraffic();
  EXPECT_EQ(source.ReceiveAvailable(), 0);
  QORDialogThread::Get().RunUntilIdle();
  flooding.store(false);
  sender.join();
  const QORTrafficRecord after = source.GetTraffic();
  EXPECT_EQ(after.datagrams, closed.datagrams);
  EXPECT_EQ(after.messages, closed.messages);
  EXPECT_EQ(after.Accounted(), after.messages);
  EXPECT_GT(after.datagrams, 20);
}

}  // namespace
