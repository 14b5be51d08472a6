// Watching what another app receives: receivers of the test's own hold the ports, and the
// program captures beside them. Its figures are held against tcpdump's stamps of the same
// packets, and the receivers must get every datagram. Loopback only; skipped where the
// machine gives no right to capture (CI runs as root).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "CaptureFiles.h"
#include "ChildProcess.h"
#include "capture/QORLiveCapture.h"
#include "capture/QORPcapReader.h"

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

// A UDP socket bound on loopback (IPv4 or IPv6) to a port the system picks.
class Endpoint {
 public:
  explicit Endpoint(bool v6) : v6_(v6) {
    fd_ = socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_storage address = Loopback(0);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), Length()) != 0) {
      Close();
      return;
    }
    socklen_t length = sizeof address;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    const int room = 4 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
  }
  ~Endpoint() { Close(); }
  bool Ok() const { return fd_ >= 0; }
  int Port() const { return port_; }

  bool SendTo(int port, const std::string& bytes) const {
    const sockaddr_storage to = Loopback(port);
    return sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), Length()) ==
           static_cast<ssize_t>(bytes.size());
  }
  // Takes what waits without blocking; the datagrams received so far.
  int Receive() {
    char buffer[2048];
    while (recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT) > 0) ++received_;
    return received_;
  }

 private:
  sockaddr_storage Loopback(int port) const {
    sockaddr_storage address{};
    if (v6_) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
      in6->sin6_family = AF_INET6;
      in6->sin6_addr = in6addr_loopback;
      in6->sin6_port = htons(static_cast<std::uint16_t>(port));
    } else {
      auto* in = reinterpret_cast<sockaddr_in*>(&address);
      in->sin_family = AF_INET;
      in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      in->sin_port = htons(static_cast<std::uint16_t>(port));
    }
    return address;
  }
  socklen_t Length() const { return v6_ ? sizeof(sockaddr_in6) : sizeof(sockaddr_in); }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

  bool v6_;
  int fd_ = -1;
  int port_ = 0;
  int received_ = 0;
};

// One stream the sender sends: to a port, N messages, a gap after every burst.
struct Stream {
  const char* address;
  int messages;
  std::chrono::microseconds period;
  int burst;
  std::chrono::microseconds gap;
};

// The stamps of tcpdump's packets, by the OSC address each carries.
std::map<std::string, std::vector<std::int64_t>> StampsByAddress(const std::string& file) {
  std::map<std::string, std::vector<std::int64_t>> stamps;
  QORPcapReader reader;
  std::string error;
  if (!reader.Open(file, error)) {
    ADD_FAILURE() << file << ": " << error;
    return stamps;
  }
  QORPcapReader::Datagram d;
  while (reader.Next(d)) stamps[std::string(reinterpret_cast<const char*>(d.payload))].push_back(d.stampNanos);
  return stamps;
}

bool Close(double shown, double truth) { return std::abs(shown - truth) <= 0.01 * truth + 0.05; }

json ReadJson(const std::string& path) {
  std::ifstream file(path);
  EXPECT_TRUE(file) << path;
  return file ? json::parse(file) : json();
}

const json* FindStream(const json& report, const std::string& name) {
  for (const json& stream : report["streams"])
    if (stream["name"] == name) return &stream;
  return nullptr;
}

class LiveCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vrmonitor-livecapture-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  // Starts the program capturing; skips (the program stopped) where capturing is refused.
  std::unique_ptr<ChildProcess> StartCapture(const std::vector<std::string>& args) {
    auto program = std::make_unique<ChildProcess>(VRMONITOR_BINARY, args);
    if (program->WaitForErrLine("capturing OSC on ", 20s).empty()) {
      const ChildResult run = program->Wait(10s);
      if (run.err.find("no permission to capture") != std::string::npos) {
        skipped_ = run.err;
        return nullptr;
      }
      ADD_FAILURE() << "the capture did not start:\n" << run.err;
      return nullptr;
    }
    return program;
  }

  fs::path dir_;
  std::string skipped_;
};

// The receivers hold both ports (one over IPv6) and count what they get; the sender sends two
// streams with gaps; tcpdump captures beside the program.
TEST_F(LiveCapture, everyStreamCountedAndTimedAsTcpdumpStampsItWhileTheReceiversGetEverything) {
  if (!*QOR_TCPDUMP) GTEST_SKIP() << "tcpdump is needed (scripts/setup.sh installs it)";
  Endpoint receiver4(false), receiver6(true), sender4(false), sender6(true);
  ASSERT_TRUE(receiver4.Ok() && sender4.Ok());
  if (!receiver6.Ok() || !sender6.Ok()) GTEST_SKIP() << "no IPv6 loopback here";
  const Stream fast{"/fast/pose", 80, 5ms, 20, 60ms};
  const Stream slow{"/slow/state", 30, 20ms, 10, 90ms};
  const std::string ports = std::to_string(receiver4.Port()) + "," + std::to_string(receiver6.Port());

  std::string lost;
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto program = StartCapture({"--capture", "lo", "--port", ports, "--headless", "--for", "60s", "--discover",
                                 "100ms", "--report", Path("report.json")});
    if (!program) {
      if (!skipped_.empty()) GTEST_SKIP() << "capturing is not permitted here: " << skipped_;
      return;
    }
    ChildProcess tcpdump(QOR_TCPDUMP, {"-i", "lo", "--immediate-mode", "--time-stamp-precision", "nano", "-B", "65536",
                                       "-U", "-w", Path("tcpdump.pcap"), "udp", "and", "(", "dst", "port",
                                       std::to_string(receiver4.Port()), "or", "dst", "port",
                                       std::to_string(receiver6.Port()), ")"});
    ASSERT_FALSE(tcpdump.WaitForErrLine("listening on", 10s).empty()) << tcpdump.Wait(5s).err;

    // Both streams on one clock, each message at its moment.
    struct Due {
      std::chrono::steady_clock::time_point at;
      const Stream* stream;
      int index;
    };
    std::vector<Due> schedule;
    const auto start = std::chrono::steady_clock::now() + 20ms;
    for (const Stream* s : {&fast, &slow}) {
      auto at = start;
      for (int i = 0; i < s->messages; ++i) {
        schedule.push_back({at, s, i});
        at += s->period + ((i + 1) % s->burst == 0 ? s->gap : 0us);
      }
    }
    std::sort(schedule.begin(), schedule.end(), [](const Due& a, const Due& b) { return a.at < b.at; });
    for (const Due& due : schedule) {
      std::this_thread::sleep_until(due.at);
      const std::string message = capturetest::Osc(due.stream->address, {static_cast<float>(due.index)});
      const bool sentOne = due.stream == &fast ? sender4.SendTo(receiver4.Port(), message)
                                               : sender6.SendTo(receiver6.Port(), message);
      ASSERT_TRUE(sentOne) << due.stream->address << " " << due.index;
    }
    const size_t sent = schedule.size();
    // A receiver has a datagram only after the capture's packet sockets have it.
    EXPECT_TRUE(WaitUntil([&] { return receiver4.Receive() == fast.messages && receiver6.Receive() == slow.messages; }, 10s))
        << "the receivers got " << receiver4.Receive() << " and " << receiver6.Receive();
    EXPECT_TRUE(WaitUntil([&] { return capturetest::PcapPacketsSoFar(Path("tcpdump.pcap")) >= sent; }, 10s));
    tcpdump.Signal(SIGINT);
    const ChildResult dumped = tcpdump.Wait(10s);
    program->Signal(SIGINT);
    const ChildResult run = program->Wait(30s);
    ASSERT_EQ(run.status, 0) << run.err;
    if (("\n" + dumped.err).find("\n0 packets dropped by kernel") == std::string::npos) {
      lost += dumped.err;
      continue;  // a capture with holes measures nothing
    }

    const auto truth = StampsByAddress(Path("tcpdump.pcap"));
    const json report = ReadJson(Path("report.json"));
    for (const Stream* s : {&fast, &slow}) {
      SCOPED_TRACE(s->address);
      ASSERT_EQ(truth.count(s->address), 1u);
      const auto& stamps = truth.at(s->address);
      ASSERT_EQ(stamps.size(), static_cast<size_t>(s->messages)) << "tcpdump's capture";
      std::vector<double> intervals;
      for (size_t i = 1; i < stamps.size(); ++i) intervals.push_back(static_cast<double>(stamps[i] - stamps[i - 1]) / 1e6);
      std::vector<double> sorted = intervals;
      std::sort(sorted.begin(), sorted.end());
      double sum = 0;
      for (double v : intervals) sum += v;

      const json* stream = FindStream(report, s->address);
      ASSERT_NE(stream, nullptr) << report.dump(1);
      EXPECT_EQ((*stream)["count"], s->messages);
      EXPECT_EQ((*stream)["receiveStamps"], true);
      const json& shown = (*stream)["intervals"];
      EXPECT_EQ(shown["count"], s->messages - 1);
      EXPECT_PRED2(Close, shown["min"].get<double>(), sorted.front());
      EXPECT_PRED2(Close, shown["max"].get<double>(), sorted.back());
      EXPECT_PRED2(Close, shown["mean"].get<double>(), sum / static_cast<double>(intervals.size()));
      EXPECT_PRED2(Close, shown["p50"].get<double>(), sorted[(sorted.size() + 1) / 2 - 1]);
      EXPECT_EQ((*stream)["outOfOrder"], 0);
    }
    const json& traffic = report["traffic"];
    EXPECT_EQ(traffic["datagrams"], sent);
    EXPECT_EQ(traffic["received"], sent);
    EXPECT_EQ(traffic["lostInTheKernel"], 0);
    EXPECT_EQ(receiver4.Receive(), fast.messages);
    EXPECT_EQ(receiver6.Receive(), slow.messages);
    return;
  }
  FAIL() << "tcpdump lost packets in three runs:\n" << lost;
}

// "any" hands packets over with the cooked header, and a loopback packet once, not once out
// and once in; the recording keeps each datagram's receiver, so that a replay picks its port.
TEST_F(LiveCapture, anyInterfaceCountsEachDatagramOnceAndItsRecordingReplaysByPort) {
  Endpoint receiver(false), other(false), sender(false);
  ASSERT_TRUE(receiver.Ok() && other.Ok() && sender.Ok());
  auto program = StartCapture({"--capture", "any", "--port",
                               std::to_string(receiver.Port()) + "," + std::to_string(other.Port()), "--headless",
                               "--for", "60s", "--discover", "100ms", "--record", Path("seen.pcap"), "--report",
                               Path("live.json")});
  if (!program) {
    if (!skipped_.empty()) GTEST_SKIP() << "capturing is not permitted here: " << skipped_;
    return;
  }
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(sender.SendTo(receiver.Port(), capturetest::Osc("/any/x", {static_cast<float>(i)})));
    if (i % 4 == 0) {
      ASSERT_TRUE(sender.SendTo(other.Port(), capturetest::Osc("/any/y", {0})));
    }
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_TRUE(WaitUntil([&] { return receiver.Receive() == 40 && other.Receive() == 10; }, 10s));
  program->Signal(SIGINT);
  const ChildResult run = program->Wait(30s);
  ASSERT_EQ(run.status, 0) << run.err;
  const json live = ReadJson(Path("live.json"));
  ASSERT_NE(FindStream(live, "/any/x"), nullptr) << run.err;
  EXPECT_EQ((*FindStream(live, "/any/x"))["count"], 40);
  EXPECT_EQ((*FindStream(live, "/any/y"))["count"], 10);
  EXPECT_EQ(live["traffic"]["datagrams"], 50);
  EXPECT_NE(run.err.find("--record: 50 datagrams recorded"), std::string::npos) << run.err;

  const ChildResult replay = RunVRMonitor({"--replay", Path("seen.pcap"), "--port", std::to_string(other.Port()),
                                           "--discover", "10s", "--headless", "--report", Path("replay.json")});
  ASSERT_EQ(replay.status, 0) << replay.err;
  const json replayed = ReadJson(Path("replay.json"));
  ASSERT_NE(FindStream(replayed, "/any/y"), nullptr) << replay.err;
  EXPECT_EQ((*FindStream(replayed, "/any/y"))["count"], 10);
  EXPECT_EQ(FindStream(replayed, "/any/x"), nullptr);
}

// A capture whose buffer is full loses packets in the kernel; libpcap's count of them is the
// capture's drops, and with what was read it makes up everything sent.
TEST(LiveCaptureDrops, whatTheBufferHadNoRoomForIsCountedAsDropped) {
  Endpoint receiver(false), sender(false);
  ASSERT_TRUE(receiver.Ok() && sender.Ok());
  QORLiveCapture capture;
  std::string error;
  QORLiveCapture::Failure why{};
  // Room for a few of loopback's packets only.
  if (!capture.Open({.interfaceName = "lo", .ports = {receiver.Port()}, .bufferBytes = 1 << 18}, error, &why)) {
    if (why == QORLiveCapture::Failure::Permission) GTEST_SKIP() << error;
    FAIL() << error;
  }
  // What came before the filter was set is no datagram of the test's.
  int stale = 0;
  auto ignore = [](void* context, const QORPcapReader::Datagram&) { ++*static_cast<int*>(context); };
  while (capture.Read(64, ignore, &stale) > 0) {
  }
  constexpr int Sent = 300;
  for (int i = 0; i < Sent; ++i) ASSERT_TRUE(sender.SendTo(receiver.Port(), capturetest::Osc("/drop", {1})));
  // The receiver has them only after the capture's socket was offered them.
  ASSERT_TRUE(WaitUntil([&] { return receiver.Receive() == Sent; }, 10s));
  int read = 0;
  auto count = [](void* context, const QORPcapReader::Datagram&) { ++*static_cast<int*>(context); };
  while (capture.Read(64, count, &read) > 0) {
  }
  const auto dropped = capture.Dropped();
  ASSERT_TRUE(dropped.has_value());
  EXPECT_GT(*dropped, 0);
  // The interface's own drops count as well, and other tests' traffic on lo may add a few of
  // those; a datagram counted twice (loopback's outgoing copy) would add hundreds.
  EXPECT_GE(read + *dropped, Sent) << read << " read, " << *dropped << " dropped";
  EXPECT_LE(read + *dropped, Sent + Sent / 10) << read << " read, " << *dropped << " dropped";
  EXPECT_EQ(capture.GetCounts().datagrams, read);
}

// Without the right to capture, one line says how to get it, and the run is a mistake.
TEST(LiveCaptureRights, withoutThemOneLineSaysToRunAsRootOrSetTheCapabilities) {
  std::vector<std::string> args = {"--capture", "lo", "--port", "9", "--headless", "--for", "1s"};
  ChildResult run;
  if (geteuid() == 0) {
    const char* setpriv = "/usr/bin/setpriv";
    if (access(setpriv, X_OK) != 0) GTEST_SKIP() << "setpriv (util-linux) is needed to drop root's rights";
    std::vector<std::string> dropped = {"--reuid=65534", "--regid=65534", "--clear-groups", "--inh-caps=-all",
                                        "--bounding-set=-all", VRMONITOR_BINARY};
    dropped.insert(dropped.end(), args.begin(), args.end());
    run = ChildProcess::Run(setpriv, dropped);
  } else {
    run = RunVRMonitor(args);
    if (run.status == 0) GTEST_SKIP() << "this user may capture";
  }
  EXPECT_EQ(run.status, 2);
  const auto lines = Lines(run.err);
  ASSERT_EQ(lines.size(), 1u) << run.err;
  EXPECT_NE(lines[0].find("no permission to capture on 'lo'"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("run as root, or"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("setcap cap_net_raw,cap_net_admin=eip " + fs::canonical(VRMONITOR_BINARY).string()),
            std::string::npos)
      << lines[0];
}

// A port another app holds: the error gives the commands that watch beside it and in line,
// made from the person's own words, and the first one runs as given.
TEST(PortInUse, theErrorNamesTheCaptureAndTheForwardingCommandsFromTheGivenWords) {
  Endpoint app(false);
  ASSERT_TRUE(app.Ok());
  const std::string port = std::to_string(app.Port());
  struct Case {
    std::vector<std::string> args;
    std::string beside;  // the capture command, as the line gives it
    std::string inLine;  // the start of the forwarding command
  };
  const Case cases[] = {
      {{"--osc", port, "--map", "trackers", "--watch", "Tracker 1 position"},
       "vrmonitor --capture lo --port " + port + " --map trackers --watch 'Tracker 1 position'",
       "vrmonitor --osc " + port + " --forward 127.0.0.1:"},
      {{"--headless", "--osc", "0.0.0.0:" + port}, "vrmonitor --headless --capture any --port " + port,
       "vrmonitor --headless --osc 0.0.0.0:" + port + " --forward 127.0.0.1:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    const ChildResult run = RunVRMonitor(c.args);
    EXPECT_EQ(run.status, 2);
    const auto lines = Lines(run.err);
    ASSERT_EQ(lines.size(), 1u) << run.err;
    EXPECT_NE(lines[0].find("Address already in use"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("watch beside it with `" + c.beside + "`"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("sit in line with `" + c.inLine), std::string::npos) << lines[0];
  }

  // The first case's capture command, through a shell, as a person pastes it.
  const ChildResult first = RunVRMonitor(cases[0].args);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(first.err, m, std::regex("watch beside it with `vrmonitor ([^`]*)`")));
  const ChildResult pasted =
      ChildProcess::Run("/bin/sh", {"-c", std::string(VRMONITOR_BINARY) + " " + m[1].str() + " --headless --for 200ms"});
  if (pasted.err.find("no permission to capture") != std::string::npos) GTEST_SKIP() << "capturing is not permitted here";
  EXPECT_EQ(pasted.status, 0) << pasted.err;
}

}  // namespace
