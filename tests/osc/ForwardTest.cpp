// A source sitting in line: what it reads goes on to a receiver of the test's own, a real
// loopback socket read on a thread of its own, as an app would.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "OscTestSupport.h"
#include "osc/QORDatagramReader.h"
#include "osc/QOROscSource.h"

namespace {

using namespace osctest;

// Binds 127.0.0.1:0 with a deep buffer and keeps every datagram it gets, in order.
class Receiver {
 public:
  Receiver() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int room = 32 << 20;
    // As root the system's ceiling does not apply: the receiver's own losses are not the test's.
    if (setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) != 0)
      setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    socklen_t length = sizeof local;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length);
    port_ = ntohs(local.sin_port);
    thread_ = std::thread([this] {
      std::vector<char> buffer(65536);
      while (!stop_.load()) {
        pollfd watch{fd_, POLLIN, 0};
        if (poll(&watch, 1, 10) <= 0) continue;
        const ssize_t got = recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (got < 0) continue;
        std::lock_guard<std::mutex> lock(mutex_);
        got_.emplace_back(buffer.data(), static_cast<size_t>(got));
      }
    });
  }
  ~Receiver() {
    stop_.store(true);
    thread_.join();
    close(fd_);
  }
  int Port() const { return port_; }
  std::vector<std::string> Got() {
    std::lock_guard<std::mutex> lock(mutex_);
    return got_;
  }
  bool WaitFor(size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (Got().size() < count && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return Got().size() >= count;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::string> got_;
  std::thread thread_;
};

QORDeviceMap TimeMap() {
  QORDeviceMap map;
  map.drivers.push_back({1, "Clock", {{"Time", "/VMC/Ext/T"}}});
  return map;
}

// A datagram that says where it stands in the sequence, of a size that varies with it; some
// are OSC, some are not: forwarding does not look inside.
std::string Numbered(int i) {
  if (i % 7 == 3) return std::string(static_cast<size_t>(1 + i % 300), static_cast<char>(i)) + std::to_string(i);
  return TimeMessage(static_cast<float>(i));
}

class ForwardTest : public ServiceFixture {};

TEST_F(ForwardTest, EveryAdmittedDatagramArrivesUnchangedAndInOrderOrIsCountedLost) {
  Receiver receiver;
  QOROscSource source;
  std::string error;
  QOROscSource::Options options{.host = "127.0.0.1", .port = 0, .allow = std::vector<std::string>{"127.0.0.1"}};
  options.forward = "127.0.0.1:" + std::to_string(receiver.Port());
  ASSERT_TRUE(source.Open(TimeMap(), options, error)) << error;
  ASSERT_TRUE(source.StartReading(error)) << error;
  Sender allowed("127.0.0.1"), refused("127.0.0.2");
  ASSERT_TRUE(allowed.Ok() && refused.Ok());

  // A trickle, then a flood sent as fast as the loop goes, a refused sender in between.
  std::vector<std::string> admitted;
  constexpr int Trickle = 50, Flood = 20000;
  for (int i = 0; i < Trickle + Flood; ++i) {
    if (i < Trickle) std::this_thread::sleep_for(std::chrono::microseconds(200));
    const std::string bytes = Numbered(i);
    if (i % 5 == 1) {
      ASSERT_TRUE(refused.Send(source.GetPort(), "refused " + std::to_string(i)));
    }
    ASSERT_TRUE(allowed.Send(source.GetPort(), bytes));
    admitted.push_back(bytes);
  }
  const std::int64_t sent = Trickle + Flood + (Trickle + Flood) / 5;
  ASSERT_TRUE(PumpUntil(source, [&] {
    const QORTrafficRecord t = source.GetTraffic();
    return t.datagrams + t.kernelDropped.value_or(0) >= sent;
  }));
  source.StopReading();
  const QORTrafficRecord traffic = source.GetTraffic();
  ASSERT_TRUE(traffic.forwarded && traffic.forwardLost);
  ASSERT_EQ(traffic.kernelDropped.value_or(0), 0) << "the listener itself lost datagrams: nothing to compare";
  ASSERT_TRUE(receiver.WaitFor(static_cast<size_t>(*traffic.forwarded)));

  const std::vector<std::string> got = receiver.Got();
  EXPECT_EQ(static_cast<std::int64_t>(got.size()), *traffic.forwarded);
  EXPECT_EQ(*traffic.forwarded + *traffic.forwardLost, static_cast<std::int64_t>(admitted.size()));
  // What arrived is what was admitted, byte for byte, in its order, less what was counted lost.
  size_t at = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    while (at < admitted.size() && admitted[at] != got[i]) ++at;
    ASSERT_LT(at, admitted.size()) << "datagram " << i << " arrived out of order, changed or from a refused sender";
    ++at;
  }
  EXPECT_EQ(traffic[QORTrafficRecord::Fate::NotAllowed], (Trickle + Flood) / 5);
}

TEST_F(ForwardTest, TheCallingThreadsReadsForwardToo) {
  Receiver receiver;
  QOROscSource source;
  std::string error;
  QOROscSource::Options options{.host = "127.0.0.1", .port = 0};
  options.forward = "localhost:" + std::to_string(receiver.Port());
  ASSERT_TRUE(source.Open(TimeMap(), options, error)) << error;
  for (int i = 0; i < 3; ++i) RawSend(source.GetPort(), Numbered(i));
  ASSERT_TRUE(ReadUntil(source, 3));
  ASSERT_TRUE(receiver.WaitFor(3));
  EXPECT_EQ(receiver.Got(), (std::vector<std::string>{Numbered(0), Numbered(1), Numbered(2)}));
  EXPECT_EQ(source.GetTraffic().forwardLost, 0);
}

// Runs of equal datagrams go as one segmented send; where the system refuses that (here: a
// socket told to send without checksums, which segmentation cannot do), the same datagrams
// go one by one, none lost, and grouping stays off.
TEST_F(ForwardTest, ABatchArrivesWholeAndInOrderGroupedOrNot) {
  for (const bool refuseGrouping : {false, true}) {
    SCOPED_TRACE(refuseGrouping ? "grouping refused" : "grouped");
    Receiver receiver;
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    int on = 1;
    if (refuseGrouping) {
      ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_NO_CHECK, &on, sizeof on), 0);
    }
    const sockaddr_in to = [&] {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(receiver.Port()));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      return a;
    }();
    // Three runs: four of one size, one alone, three of another.
    const std::vector<std::string> bytes = {"aaaa", "bbbb", "cccc", "dddd", "e", "ffffff", "gggggg", "hhhhhh"};
    std::vector<QORDatagramReader::Datagram> datagrams(bytes.size());
    std::vector<const QORDatagramReader::Datagram*> batch;
    for (size_t i = 0; i < bytes.size(); ++i) {
      datagrams[i].data = bytes[i].data();
      datagrams[i].size = bytes[i].size();
      batch.push_back(&datagrams[i]);
    }
    bool grouped = true, wouldBlock = false;
    int taken = 0;
    while (taken < static_cast<int>(batch.size())) {
      const int took = QORDatagramReader::SendBatch(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to,
                                                    batch.data() + taken, static_cast<int>(batch.size()) - taken,
                                                    wouldBlock, &grouped);
      ASSERT_GT(took, 0) << "wouldBlock " << wouldBlock << ": " << std::strerror(errno);
      taken += took;
    }
    EXPECT_EQ(grouped, !refuseGrouping);
    ASSERT_TRUE(receiver.WaitFor(bytes.size()));
    EXPECT_EQ(receiver.Got(), bytes);
    close(fd);
  }
}

TEST_F(ForwardTest, ABadTargetIsOneLineAndTheSourceStaysClosed) {
  QOROscSource source;
  std::string error;
  ASSERT_TRUE(source.Open(TimeMap(), {.host = "127.0.0.1", .port = 0}, error)) << error;
  const std::string own = "127.0.0.1:" + std::to_string(source.GetPort());
  const int port = source.GetPort();
  source.Close();
  const struct {
    std::string target;
    std::string says;
  } cases[] = {
      {"127.0.0.1", "is not HOST:PORT"},
      {"127.0.0.1:0", "bad port"},
      {"127.0.0.1:65536", "bad port"},
      {":9000", "is not HOST:PORT"},
      {"[::1:9000", "is not [ADDR]:PORT"},
      {own, "this listener's own address"},
  };
  for (const auto& c : cases) {
    QOROscSource::Options options{.host = "127.0.0.1", .port = port};
    options.forward = c.target;
    error.clear();
    EXPECT_FALSE(source.Open(TimeMap(), options, error)) << c.target;
    EXPECT_NE(error.find(c.says), std::string::npos) << c.target << ": " << error;
    EXPECT_EQ(error.find('\n'), std::string::npos);
    EXPECT_FALSE(source.IsOpen());
  }
}

}  // namespace
