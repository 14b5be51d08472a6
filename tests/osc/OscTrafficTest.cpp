// What the source makes of the traffic besides events: kernel receive stamps on every event,
// routing before parsing (a message nobody routes is never parsed, whatever it holds), and the
// traffic record, in which every message lands in exactly one fate.
#include <time.h>

#include <algorithm>
#include <array>

#include "OscTestSupport.h"

using namespace osctest;
using Fate = QORTrafficRecord::Fate;

namespace {

QORDeviceMap TestMap() {
  QORDeviceMap map = QORDeviceMap::BuiltInVmc();
  // Two types without a key on one address: each takes every message there.
  map.drivers.push_back({99, "Test", {{"Values", "/test/values"}, {"Values too", "/test/values"}}});
  return map;
}

std::int64_t RealtimeNanos() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// An address padded as OSC pads it, then tail as it is.
std::string Message(const std::string& address, const std::string& tail) {
  std::string out = address;
  out.append(4 - address.size() % 4, '\0');
  return out + tail;
}

class OscTrafficTest : public ServiceFixture {
 protected:
  void Open(QOROscSource::Options options = {}) {
    options.port = 0;
    std::string error;
    ASSERT_TRUE(source.Open(TestMap(), options, error)) << error;
    port = source.GetPort();
  }
  QOROscSource source;
  int port = 0;
};

TEST_F(OscTrafficTest, EveryEventCarriesItsDatagramsKernelReceiveStamp) {
  Open();
  recorder->Subscribe(dispatcher, {"Time"});
  const std::int64_t before = RealtimeNanos();
  RawSend(port, TimeMessage(1));
  RawSend(port, BundleOf({TimeMessage(2), BundleOf({TimeMessage(3)})}));
  ASSERT_TRUE(PumpUntil(source, [&] { return recorder->got.size() == 3; }));
  const std::int64_t after = RealtimeNanos();
  for (const Got& got : recorder->got) {
    EXPECT_GE(got.receiveTime, before) << "the kernel stamps on the realtime clock";
    EXPECT_LE(got.receiveTime, after);
  }
  EXPECT_LE(recorder->got[0].receiveTime, recorder->got[1].receiveTime);
  EXPECT_EQ(recorder->got[1].receiveTime, recorder->got[2].receiveTime) << "one datagram, one stamp";

  // A datagram fed by hand carries the stamp it is given (a capture's), or none.
  const std::string message = TimeMessage(4);
  source.HandleDatagram(message.data(), message.size(), 1'700'000'000'123'456'789);
  source.HandleDatagram(message.data(), message.size());
  QORDialogThread::Get().RunUntilIdle();
  ASSERT_EQ(recorder->got.size(), 5u);
  EXPECT_EQ(recorder->got[3].receiveTime, 1'700'000'000'123'456'789);
  EXPECT_EQ(recorder->got[4].receiveTime, 0);
}

// Arguments that liblo would refuse, or read past their end: to an address nobody routes they
// are never looked at, so the message is "unknown address", alone, in a bundle or nested, with
// or without an observer (discovery) listening; to a routed address the same bytes are
// malformed. What can be seen without parsing (no address, or one without a slash) is
// malformed wherever it goes.
TEST_F(OscTrafficTest, MessagesNobodyRoutesAreNeverParsed) {
  const std::pair<const char*, std::string> tails[] = {
      {"unknown type tag", std::string(",x\0\0\0\0\0\1", 8)},
      {"no type tags", ""},
      {"second float missing", std::string(",ff\0\0\0\0\1", 8)},
      {"string without its end", std::string(",s\0\0abcd", 8)},
      {"blob without room for its size", std::string(",b\0\0", 4)},
      {"bytes left over", std::string(",f\0\0\0\0\0\0\0\0\0\0", 12)},
      {"type tags without a comma", std::string("f\0\0\0\0\0\0\0", 8)},
  };
  Open();
  recorder->Subscribe(dispatcher, {"Values"});
  int observed = 0;
  std::int64_t datagrams = 0;
  for (bool observing : {false, true}) {
    source.SetMessageObserver(observing ? [&](const QOROscSource::MessageView&) { ++observed; }
                                        : std::function<void(const QOROscSource::MessageView&)>());
    for (const auto& [label, tail] : tails) {
      SCOPED_TRACE(std::string(label) + (observing ? ", observed" : ""));
      struct Sent {
        std::string packet;
        int messages, unknown;
      };
      const std::string nobody = Message("/nobody/here", tail);
      const std::string routed = Message("/test/values", tail);
      for (const Sent& sent : {Sent{nobody, 1, 1}, Sent{BundleOf({nobody, TimeMessage(1)}), 2, 1},
                               Sent{BundleOf({BundleOf({nobody, nobody})}), 2, 2}}) {
        const QORTrafficRecord before = source.GetTraffic();
        RawSend(port, sent.packet);
        ASSERT_TRUE(ReadUntil(source, ++datagrams));
        const QORTrafficRecord after = source.GetTraffic();
        EXPECT_EQ(after.messages - before.messages, sent.messages);
        EXPECT_EQ(after[Fate::UnknownAddress] - before[Fate::UnknownAddress], sent.unknown);
        EXPECT_EQ(after[Fate::Malformed], before[Fate::Malformed]);
      }
      const QORTrafficRecord before = source.GetTraffic();
      RawSend(port, routed);
      ASSERT_TRUE(ReadUntil(source, ++datagrams));
      EXPECT_EQ(source.GetTraffic()[Fate::Malformed], before[Fate::Malformed] + 1);
    }
  }
  // Nothing that failed to parse reached the observer; the bundles' good "Time" did (and is
  // not watched: the recorder takes only Values).
  EXPECT_EQ(observed, static_cast<int>(std::size(tails)));

  for (const std::string& unseen : {std::string("nobody/here\0\0,f\0\0\0\0\0\0", 20), std::string("/nobody")}) {
    const QORTrafficRecord before = source.GetTraffic();
    RawSend(port, unseen);
    ASSERT_TRUE(ReadUntil(source, ++datagrams));
    EXPECT_EQ(source.GetTraffic()[Fate::Malformed], before[Fate::Malformed] + 1);
  }
  QORDialogThread::Get().RunUntilIdle();
  EXPECT_TRUE(recorder->got.empty());
}

// Every fate, each brought about on purpose: the record must account for every message in
// exactly one of them at every moment, and a fate this test does not bring about (a new one)
// fails it.
TEST_F(OscTrafficTest, EveryMessageLandsInExactlyOneFate) {
  Open({.allow = std::vector<std::string>{"127.0.0.1"}});
  QORVRService::Get().SetQueueLimit(2);
  const int time = recorder->Subscribe(dispatcher, {"Time"});
  const int values = recorder->Subscribe(dispatcher, {"Values"});
  ASSERT_GT(recorder->Subscribe(dispatcher, {"Blend", "Blend Joy"}), 0);
  ASSERT_GT(time, 0);
  ASSERT_GT(values, 0);
  // A discovery with no room left for one address.
  source.SetDiscoverer(
      [](const QOROscSource::MessageView& m) {
        return m.address == "/full/room" ? QOROscSource::Discovered::Full : QOROscSource::Discovered::No;
      },
      true);

  std::array<std::int64_t, QORTrafficRecord::FateCount> seen{};
  std::int64_t datagrams = 0;
  auto send = [&](const std::string& packet, const char* from = nullptr) {
    RawSend(port, packet, from);
    ASSERT_TRUE(ReadUntil(source, ++datagrams));
    const QORTrafficRecord traffic = source.GetTraffic();
    EXPECT_EQ(traffic.Accounted(), traffic.messages) << "after datagram " << datagrams;
    for (int i = 0; i < QORTrafficRecord::FateCount; ++i) seen[i] = std::max(seen[i], traffic.fates[i]);
  };

  for (float v : {1.f, 2.f, 3.f}) send(TimeMessage(v));  // one more than the queue holds: waiting, queue full
  send(Message("/test/values", std::string(",i\0\0\0\0\0\7", 8)));
  dispatcher->RemoveDeviceCallback(values);  // its event was waiting: unsubscribed
  QORDialogThread::Get().RunUntilIdle();     // delivered
  QORVRService::Get().SetQueueLimit(QORVRService::DefaultQueueLimit);

  lo_message joy = lo_message_new();
  lo_message_add_string(joy, "Joy");
  lo_message_add_float(joy, 0.5f);
  send(Serialise("/VMC/Ext/Blend/Val", joy));  // its key's type alone takes it, not the split "Blend"
  lo_message pose = lo_message_new();
  lo_message_add_string(pose, "Tracker1");
  for (int i = 0; i < 7; ++i) lo_message_add_float(pose, 0.f);
  send(Serialise("/VMC/Ext/Tra/Pos", pose));  // no key of its own: the split Tracker takes it, unwatched
  lo_message tail = lo_message_new();
  lo_message_add_string(tail, "Tail");
  for (int i = 0; i < 7; ++i) lo_message_add_float(tail, 0.f);
  send(Serialise("/VMC/Ext/Bone/Pos", tail));  // a known address, a key no type takes
  send(Message("/nobody/here", std::string(",f\0\0\0\0\0\0", 8)));
  send(Message("/full/room", std::string(",f\0\0\0\0\0\0", 8)));
  send(Message("/test/values", std::string(",f\0\0\1", 5)));  // cut short
  send(Message("/test/values", ",b\0\0" + std::string(4, '\0') + std::string(QOROscSource::MaxMessageBytes, '\0')));
  send(TimeMessage(9), "127.0.0.2");  // outside the allow list
  send(BundleOf({TimeMessage(4), TimeMessage(5), Message("/nobody/here", "")}));
  // Holding no message, at any depth: the datagram is one message of its own fate; an empty
  // bundle beside a message adds nothing.
  send(BundleOf({}));
  send(BundleOf({BundleOf({}), BundleOf({BundleOf({})})}));
  send(BundleOf({BundleOf({}), TimeMessage(6)}));
  QORDialogThread::Get().RunUntilIdle();

  const QORTrafficRecord traffic = source.GetTraffic();
  struct Expected {
    Fate fate;
    std::int64_t count;
  };
  const Expected expected[] = {
      {Fate::Delivered, 2 + 1 + 2 + 1}, {Fate::Waiting, 0},        {Fate::NotWatched, 1}, {Fate::EmptyBundle, 2},
      {Fate::NotAllowed, 1},            {Fate::UnknownAddress, 2}, {Fate::NotMapped, 1},  {Fate::DiscoveryFull, 1},
      {Fate::Malformed, 1},             {Fate::Oversized, 1},
      {Fate::QueueFull, 1},         {Fate::Unsubscribed, 1},
      // Read here on the test's thread, with no hand-off to overflow: the hand-off's own test
      // makes this one happen.
      {Fate::ReaderFull, 0},
  };
  static_assert(std::size(expected) == QORTrafficRecord::FateCount, "a fate without an expected count");
  for (const auto& [fate, count] : expected) EXPECT_EQ(traffic[fate], count) << QORTrafficRecord::FateName(fate);
  for (int i = 0; i < QORTrafficRecord::FateCount; ++i)
    if (QORTrafficRecord::FateAt(i) != Fate::ReaderFull) {
      EXPECT_GT(seen[i], 0) << QORTrafficRecord::FateName(QORTrafficRecord::FateAt(i)) << " never happened";
    }
  EXPECT_EQ(traffic.datagrams, 16);
  EXPECT_EQ(traffic.messages, 18);
  EXPECT_EQ(traffic.Accounted(), traffic.messages);
  EXPECT_EQ(traffic.Dropped(), 1 + 2 + 1 + 1 + 1 + 1 + 1 + 1);
  EXPECT_EQ(traffic.events, 3 + 2 + 1 + 1 + 2 + 1) << "the values message made two events";
  EXPECT_EQ(traffic.shared, 1) << "one message taken by two types";
  source.SetDiscoverer(nullptr, false);
  EXPECT_EQ(traffic.kernelDropped, 0);
}

}  // namespace

namespace {

// A nil argument adds no bytes and no value: the message must become the same event with it
// as without, routed by the same key, wherever that key stands.
TEST_F(OscTrafficTest, TheSourcesReaderAndLibloMakeTheSameEvents) {
  recorder->Subscribe(dispatcher, {"Bone Head", "Values"});
  source.SetMap(TestMap());
  struct Case {
    const char* address;
    const char* tags;  // before nil is added; 's' is the key "Head", the rest small values
  };
  const Case cases[] = {{"/VMC/Ext/Bone/Pos", "sfffffff"}, {"/VMC/Ext/Bone/Pos", "TihsdF"},
                        {"/VMC/Ext/Bone/Pos", "hdsS"},     {"/test/values", "ifhdTF"},
                        {"/test/values", "SsTs"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tags);
    for (bool nil : {false, true}) {
      lo_message m = lo_message_new();
      if (nil) lo_message_add_nil(m);
      int n = 0;
      for (const char* tag = c.tags; *tag; ++tag, ++n) {
        switch (*tag) {
          case 's': lo_message_add_string(m, "Head"); break;
          case 'S': lo_message_add_symbol(m, "Tail"); break;
          case 'f': lo_message_add_float(m, 0.5f + n); break;
          case 'd': lo_message_add_double(m, -1.25 * n); break;
          case 'i': lo_message_add_int32(m, -7 * n); break;
          case 'h': lo_message_add_int64(m, int64_t{1} << 40); break;
          case 'T': lo_message_add_true(m); break;
          case 'F': lo_message_add_false(m); break;
        }
      }
      const std::string packet = Serialise(c.address, m);
      source.HandleDatagram(packet.data(), packet.size());
    }
    QORDialogThread::Get().RunUntilIdle();
    ASSERT_EQ(recorder->got.size(), 2u);
    EXPECT_EQ(recorder->got[0].name, recorder->got[1].name);
    EXPECT_EQ(recorder->got[0].doubles, recorder->got[1].doubles);
    EXPECT_EQ(recorder->got[0].integers, recorder->got[1].integers);
    EXPECT_EQ(recorder->got[0].booleans, recorder->got[1].booleans);
    recorder->got.clear();
  }
}

}  // namespace
