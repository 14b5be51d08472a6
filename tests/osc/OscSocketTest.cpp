// The source's system parts on a real loopback socket, on every system the source is built
// for (Windows under Wine too): opening and refusing a port, the batched reads with senders
// and stamps, the reader's thread and its doorbells, and batched sends. Datagrams come from a
// socket of the reader's own kind, sent with SendBatch.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#endif

#include "dialog/QORDialogThread.h"
#include "osc/QORDatagramReader.h"
#include "osc/QOROscSource.h"
#include "vr/QORListValQORVRDeviceEvent.h"
#include "vr/QORVRDispatcherOnIdle.h"
#include "vr/QORVRNotification.h"
#include "vr/QORVRService.h"

namespace {

using Reader = QORDatagramReader;
using Stamps = QORTrafficRecord::Stamps;

// The system's realtime clock as precisely as it keeps it, which is what stamps are read on.
std::int64_t RealtimeNanos() {
#ifdef _WIN32
  FILETIME now;
  GetSystemTimePreciseAsFileTime(&now);
  const auto ticks = static_cast<std::int64_t>((std::uint64_t{now.dwHighDateTime} << 32) | now.dwLowDateTime);
  return (ticks - 116444736000000000) * 100;
#else
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
#endif
}

// "/test/values" with one float, as senders write it.
std::string ValuesMessage(float value) {
  std::string out("/test/values\0\0\0\0,f\0\0", 20);
  std::uint32_t bits;
  std::memcpy(&bits, &value, 4);
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((bits >> shift) & 0xff);
  return out;
}

sockaddr_in Loopback(int port) {
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(static_cast<std::uint16_t>(port));
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return at;
}

// A sender on loopback; its own port is the system's pick.
struct Sender {
  int fd = Reader::OpenSocket(AF_INET);
  Sender() {
    const sockaddr_in any = Loopback(0);
    if (fd >= 0 && bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
      Reader::CloseSocket(fd);
      fd = -1;
    }
  }
  ~Sender() { Reader::CloseSocket(fd); }
  int Port() const {
    sockaddr_in at{};
    socklen_t length = sizeof at;
    getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length);
    return ntohs(at.sin_port);
  }
  // Every packet, in batches, to 127.0.0.1:port; how many the system took.
  int Send(int port, const std::vector<std::string>& packets) const {
    const sockaddr_in to = Loopback(port);
    std::vector<Reader::Outgoing> batch;
    for (const std::string& p : packets)
      batch.push_back({.data = p.data(), .size = p.size(), .to = reinterpret_cast<const sockaddr*>(&to), .toLength = sizeof to});
    return Reader::SendBatch(fd, batch.data(), static_cast<int>(batch.size()));
  }
};

class Values : public QORCommand {
 public:
  Values() : QORCommand(nullptr, "Values") {}
  void EventCallback(char*, void*, QORNotification* notification, void*, int) {
    auto* delivery = static_cast<QORVRNotification*>(notification);
    for (QORVRDeviceEvent* e = delivery->Oldest(); e; e = delivery->Newer()) {
      values.push_back(e->GetDoubleSize() == 1 ? e->GetDoubleValue()[0] : -1);
      stamps.push_back(e->GetReceiveTime());
    }
  }
  std::vector<double> values;
  std::vector<std::int64_t> stamps;
};

class OscSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QORVRService::Get().ResetCatalogue();
    QORDialogThread::Get().BindToCurrentThread();
    map.drivers.push_back({99, "Test", {{"Values", "/test/values"}}});
    dispatcher = new QORVRDispatcherOnIdle;
    values = new Values;
  }
  void TearDown() override {
    source.Close();
    dispatcher->Release();
    values->RequestDelayedDestruction();
    QORDialogThread::Get().RunUntilIdle();
  }
  void OpenAndDeclare(const QOROscSource::Options& options) {
    std::string error;
    ASSERT_TRUE(source.Open(map, options, error)) << error;
    ASSERT_TRUE(source.Declare(error)) << error;
    QORListValQORVRDeviceEvent types;
    types.Append(QORVRDeviceEvent("Values", 0, 0, 0));
    ASSERT_NE(dispatcher->AddDeviceCallback(values, &types, &Values::EventCallback, nullptr), 0);
  }
  // Turns the host's loop until done holds (five seconds at most: Wine starts slowly).
  bool PumpUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      if (Reader::WaitReadable(source.GetReadyFd(), 20)) source.ReceiveAvailable();
      QORDialogThread::Get().RunUntilIdle();
    }
    return done();
  }

  QORDeviceMap map;
  QOROscSource source;
  QORVRDispatcher* dispatcher = nullptr;
  Values* values = nullptr;
};

// Read on the dialog thread and on the reader's own: every datagram in order, once, stamped
// on the realtime clock between its send and its delivery, its sender checked by the allow list.
TEST_F(OscSocketTest, EveryDatagramArrivesInOrderStampedAndCountedReadEitherWay) {
  for (const bool threaded : {false, true}) {
    SCOPED_TRACE(threaded ? "the reader's thread" : "the dialog thread");
    values->values.clear();
    values->stamps.clear();
    QORVRService::Get().ResetCatalogue();
    OpenAndDeclare({.port = 0, .allow = std::vector<std::string>{"127.0.0.1"}});
    std::string error;
    if (threaded) {
      ASSERT_TRUE(source.StartReading(error)) << error;
    }
    Sender sender;
    ASSERT_GE(sender.fd, 0) << Reader::LastError();
    std::vector<std::string> packets;
    std::vector<double> expected;
    for (int i = 0; i < 100; ++i) {
      packets.push_back(ValuesMessage(static_cast<float>(i)));
      expected.push_back(i);
    }
    const std::int64_t before = RealtimeNanos();
    ASSERT_EQ(sender.Send(source.GetPort(), packets), 100);
    ASSERT_TRUE(PumpUntil([&] { return values->values.size() >= expected.size(); }));
    const std::int64_t after = RealtimeNanos();
    source.StopReading();
    EXPECT_EQ(values->values, expected);
    for (const std::int64_t stamp : values->stamps) {
      EXPECT_GE(stamp, before);
      EXPECT_LE(stamp, after);
    }
    const QORTrafficRecord traffic = source.GetTraffic();
    EXPECT_EQ(traffic.datagrams, 100);
    EXPECT_EQ(traffic.Taken(), 100);
    EXPECT_EQ(traffic.Dropped(), 0);
    // Linux stamps in the kernel and counts its drops; Windows may stamp at the read only, and
    // keeps no count a program can ask for.
#ifdef _WIN32
    EXPECT_NE(traffic.stamps, Stamps::None);
    EXPECT_FALSE(traffic.kernelDropped.has_value());
#else
    EXPECT_EQ(traffic.stamps, Stamps::Kernel);
    EXPECT_EQ(traffic.kernelDropped, std::optional<std::int64_t>(0));
#endif
    dispatcher->Release();
    QORDialogThread::Get().RunUntilIdle();
    dispatcher = new QORVRDispatcherOnIdle;
    source.Close();
  }
}

TEST_F(OscSocketTest, ASenderOutsideTheAllowListAndABusyPortAreRefused) {
  OpenAndDeclare({.port = 0, .allow = std::vector<std::string>{"127.0.0.2"}});
  Sender sender;
  ASSERT_EQ(sender.Send(source.GetPort(), {ValuesMessage(1), ValuesMessage(2)}), 2);
  ASSERT_TRUE(PumpUntil([&] { return source.GetTraffic().datagrams == 2; }));
  EXPECT_EQ(source.GetTraffic()[QORTrafficRecord::Fate::NotAllowed], 2);
  EXPECT_TRUE(values->values.empty());

  QOROscSource second;
  std::string error;
  EXPECT_FALSE(second.Open(map, {.port = source.GetPort()}, error));
  EXPECT_NE(error.find("cannot listen on 127.0.0.1:" + std::to_string(source.GetPort()) + ": "), std::string::npos) << error;
  EXPECT_EQ(error.find('\n'), std::string::npos) << error;
  EXPECT_FALSE(second.IsOpen());
}

// The doorbells a reader's thread waits on beside its socket: rung, readable until quieted;
// a wait on a socket with its stop rung ends at once, one whose socket is readable says so.
TEST_F(OscSocketTest, DoorbellsRingUntilQuietedAndEndAWait) {
  Reader::Doorbell bell, stop;
  ASSERT_TRUE(bell.Valid());
  ASSERT_TRUE(stop.Valid());
  EXPECT_FALSE(Reader::WaitReadable(bell.Fd(), 0));
  bell.Ring();
  bell.Ring();
  EXPECT_TRUE(Reader::WaitReadable(bell.Fd(), 2000));
  bell.Quiet();
  EXPECT_FALSE(Reader::WaitReadable(bell.Fd(), 0)) << "one quiet takes every ring";

  Sender quiet;
  stop.Ring();
  EXPECT_FALSE(Reader::WaitReadable(quiet.fd, stop));
  stop.Quiet();
  Sender talker;
  ASSERT_EQ(talker.Send(quiet.Port(), {ValuesMessage(1)}), 1);
  EXPECT_TRUE(Reader::WaitReadable(quiet.fd, stop));
  Reader reader;
  ASSERT_EQ(reader.Read(quiet.fd, Reader::Batch), 1);
  EXPECT_EQ(reader[0].size, ValuesMessage(1).size());
  EXPECT_FALSE(reader[0].truncated);
  ASSERT_NE(reader[0].sender, nullptr);
  EXPECT_EQ(ntohs(reinterpret_cast<const sockaddr_in*>(reader[0].sender)->sin_port), talker.Port());
}

}  // namespace
