// Recording what the program reads, checked with the capture tools people use: tcpdump and
// tshark read every datagram back, in order, with its stamp; a capture that tcpdump took of
// the same traffic replays to the same scene; the file is whole whatever ends the run.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "CaptureFiles.h"
#include "OscTestSupport.h"
#include "ChildProcess.h"
#include "RunOutput.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace capturetest;

namespace {

std::int64_t RealtimeNanos() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

// "1798083570.868589687" to nanoseconds, exactly.
std::int64_t Nanos(const std::string& text) {
  const size_t dot = text.find('.');
  std::string fraction = dot == std::string::npos ? "" : text.substr(dot + 1);
  fraction.resize(9, '0');
  return std::stoll(text.substr(0, dot)) * 1'000'000'000 + std::stoll(fraction);
}

using osctest::Sender;

std::string Sequence(int n) {
  lo_message message = lo_message_new();
  lo_message_add_int32(message, n);
  return osctest::Serialise("/seq", message);
}

class Record : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!*QOR_TCPDUMP || !*QOR_TSHARK) GTEST_SKIP() << "tcpdump and tshark are needed (scripts/setup.sh installs them)";
    dir_ = fs::temp_directory_path() / ("vrmonitor-record-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  // Starts a headless OSC run with the arguments, and waits until it names its port.
  int Launch(const std::vector<std::string>& args) {
    std::vector<std::string> full = {"--osc", "127.0.0.1:0", "--headless"};
    // The built-in map at once, unless a map is given: the session is recorded from its start.
    if (std::find(args.begin(), args.end(), "--devices") == args.end()) full.insert(full.end(), {"--map", "vmc"});
    full.insert(full.end(), args.begin(), args.end());
    child_ = std::make_unique<ChildProcess>(VRMONITOR_BINARY, full);
    const std::string line = child_->WaitForErrLine("listening for OSC on ", 20s);
    std::smatch m;
    if (!std::regex_search(line, m, std::regex(R"(127\.0\.0\.1:(\d+))"))) return 0;
    return std::stoi(m[1]);
  }

  // tcpdump's reading of a capture: one (stamp, line) per packet.
  std::vector<std::pair<std::int64_t, std::string>> Tcpdump(const std::string& file) {
    const ChildResult run = ChildProcess::Run(QOR_TCPDUMP, {"-r", file, "--nano", "-tt", "-nn"});
    EXPECT_EQ(run.status, 0) << run.err;
    std::vector<std::pair<std::int64_t, std::string>> packets;
    for (const auto& line : Lines(run.out)) {
      const size_t blank = line.find(' ');
      packets.emplace_back(Nanos(line.substr(0, blank)), line.substr(blank + 1));
    }
    return packets;
  }

  // tshark's, with its OSC dissector on: the stamp and the fields asked for, per packet.
  // Debian's tshark (4.0) offers OSC over UDP only as a heuristic dissector, so it is
  // switched on by name rather than bound to a port with -d.
  std::vector<std::vector<std::string>> Tshark(const std::string& file, const std::vector<std::string>& fields) {
    std::vector<std::string> args = {"-r", file, "--enable-heuristic", "osc_udp", "-T", "fields", "-E", "separator=|",
                                     "-e", "frame.time_epoch"};
    for (const auto& f : fields) args.insert(args.end(), {"-e", f});
    const ChildResult run = ChildProcess::Run(QOR_TSHARK, args, {{"HOME", dir_.string()}});
    EXPECT_EQ(run.status, 0) << run.err;
    std::vector<std::vector<std::string>> rows;
    for (const auto& line : Lines(run.out)) {
      std::vector<std::string> row;
      std::stringstream stream(line);
      for (std::string cell; std::getline(stream, cell, '|');) row.push_back(cell);
      rows.push_back(row);
    }
    return rows;
  }

  fs::path dir_;
  std::unique_ptr<ChildProcess> child_;
};

TEST_F(Record, oscsendSessionReadsBackInOrderWithItsStamps) {
  const std::int64_t before = RealtimeNanos();
  const int port = Launch({"--for", "60s", "--watch", "Root", "--record", Path("session.pcap")});
  ASSERT_GT(port, 0);
  constexpr int Count = 12;
  for (int i = 0; i < Count; ++i) {
    const std::string x = std::to_string(i);
    const std::vector<std::string> args = {"localhost", std::to_string(port), "/VMC/Ext/Root/Pos", "sfffffff", "root",
                                           x, "2", "3", "0", "0", "0", "1"};
    ASSERT_EQ(ChildProcess::Run(QOR_OSCSEND, args).status, 0);
    // In the socket once oscsend has exited; read by the run once the socket is empty.
    ASSERT_TRUE(WaitUntil([&] { return UdpBytesWaiting(port) == 0; }));
  }
  ASSERT_EQ(ChildProcess::Run(QOR_OSCSEND, {"localhost", std::to_string(port), "/not/mapped", "i", "7"}).status, 0);
  ASSERT_TRUE(WaitUntil([&] { return UdpBytesWaiting(port) == 0; }));
  child_->Signal(SIGINT);
  const ChildResult run = child_->Wait(30s);
  ASSERT_EQ(run.status, 0) << run.err;
  const std::int64_t after = RealtimeNanos();
  EXPECT_NE(run.err.find("--record: " + std::to_string(Count + 1) + " datagrams recorded to " + Path("session.pcap")),
            std::string::npos) << run.err;

  const auto dumped = Tcpdump(Path("session.pcap"));
  const auto rows = Tshark(Path("session.pcap"), {"udp.dstport", "osc.message.header.path", "osc.message.float"});
  ASSERT_EQ(dumped.size(), static_cast<size_t>(Count + 1));
  ASSERT_EQ(rows.size(), dumped.size());
  for (int i = 0; i <= Count; ++i) {
    SCOPED_TRACE(i);
    const auto& [stamp, text] = dumped[i];
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
    if (i > 0) {
      EXPECT_GT(stamp, dumped[i - 1].first);  // oscsend runs one after another
    }
    EXPECT_NE(text.find("IP 127.0.0.1."), std::string::npos) << text;
    EXPECT_NE(text.find("> 127.0.0.1." + std::to_string(port) + ": UDP"), std::string::npos) << text;
    ASSERT_GE(rows[i].size(), 3u);  // an empty last field has no cell
    EXPECT_EQ(Nanos(rows[i][0]), stamp);  // the same nanoseconds in both tools
    EXPECT_EQ(rows[i][1], std::to_string(port));
    EXPECT_EQ(rows[i][2], i < Count ? "/VMC/Ext/Root/Pos" : "/not/mapped");
    if (i < Count) {
      ASSERT_GE(rows[i].size(), 4u) << "no arguments decoded";
      EXPECT_EQ(rows[i][3].substr(0, rows[i][3].find(',')), std::to_string(i));
    }
  }

  // And the recording replays to the values last sent, its intervals those of its stamps.
  const ChildResult replay = RunVRMonitor({"--replay", Path("session.pcap"), "--headless", "--watch", "Root"});
  ASSERT_EQ(replay.status, 0) << replay.err;
  auto fields = SummaryFields(replay.out);
  EXPECT_EQ(fields["events"], "received 13, delivered 12, waiting 0, not watched 0, dropped 1");
  EXPECT_NE(fields["values"].find("doubles   11.00,   2.00"), std::string::npos) << fields["values"];
}

TEST_F(Record, floodIsRecordedWholeInOrderAndTheFileIsCompleteAfterATerminateSignal) {
  const int port = Launch({"--for", "60s", "--record", Path("flood.pcap")});
  ASSERT_GT(port, 0);
  constexpr int Count = 20000;
  Sender sender;
  for (int i = 0; i < Count; ++i) {
    ASSERT_TRUE(sender.Send(port, Sequence(i)));
    if (i % 500 == 499) std::this_thread::sleep_for(1ms);  // a flood the receive buffer holds
  }
  ASSERT_TRUE(WaitUntil([&] { return UdpBytesWaiting(port) == 0; }));
  child_->Signal(SIGTERM);
  const ChildResult run = child_->Wait(30s);
  ASSERT_EQ(run.status, 0) << run.err;
  auto fields = SummaryFields(run.out);
  std::smatch m;
  const std::string events = fields["events"];
  ASSERT_TRUE(std::regex_search(events, m, std::regex(R"(received (\d+))"))) << events;
  const long received = std::stol(m[1]);
  EXPECT_GT(received, Count / 2);

  const auto rows = Tshark(Path("flood.pcap"), {"osc.message.int32"});
  ASSERT_EQ(static_cast<long>(rows.size()), received);
  long previous = -1;
  std::int64_t previousStamp = 0;
  for (const auto& row : rows) {
    ASSERT_EQ(row.size(), 2u);
    const long n = std::stol(row[1]);
    ASSERT_GT(n, previous);
    ASSERT_GE(Nanos(row[0]), previousStamp);
    previous = n;
    previousStamp = Nanos(row[0]);
  }
  EXPECT_EQ(static_cast<long>(Tcpdump(Path("flood.pcap")).size()), received);
}

TEST_F(Record, aCaptureTcpdumpTookOfTheSameTrafficReplaysToTheSameScene) {
  const int port = Launch({"--for", "60s", "--record", Path("ours.pcap")});
  ASSERT_GT(port, 0);
  // Immediate mode: where the kernel's packet ring never times a block out (some virtual
  // machines), buffered capture would hand over nothing.
  ChildProcess tcpdump(QOR_TCPDUMP, {"-i", "lo", "--immediate-mode", "--time-stamp-precision", "nano", "-U", "-w",
                                     Path("theirs.pcap"), "udp", "and", "dst", "port", std::to_string(port)});
  const std::string ready = tcpdump.WaitForErrLine("listening on", 10s);
  if (ready.empty()) {
    const ChildResult failed = tcpdump.Wait(5s);
    child_->Signal(SIGTERM);
    child_->Wait(10s);
    GTEST_SKIP() << "capturing on lo is not permitted here: " << failed.err;
  }
  // The two captures may stamp a packet a few microseconds apart (on this project's machines
  // they agree to the nanosecond), and the panel counts whole milliseconds: sent on deadlines
  // 20.5 ms apart, no interval lies near a whole millisecond, so both replays count the same.
  Sender sender;
  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  for (int i = 0; i < 12; ++i) {
    deadline.tv_nsec += 20'500'000;
    if (deadline.tv_nsec >= 1'000'000'000) {
      deadline.tv_nsec -= 1'000'000'000;
      ++deadline.tv_sec;
    }
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr);
    ASSERT_TRUE(sender.Send(port, RootPose(static_cast<float>(i))));
    if (i % 3 == 0) {
      ASSERT_TRUE(sender.Send(port, Osc("/VMC/Ext/Bone/Pos", {1, 2, 3, 0, 0, 0, 1}, "Head")));
    }
  }
  // Both have all 16: tcpdump writes each packet as it comes (-U), the run has read its socket.
  EXPECT_TRUE(WaitUntil([&] { return PcapPacketsSoFar(Path("theirs.pcap")) == 16; }))
      << PcapPacketsSoFar(Path("theirs.pcap")) << " packets in tcpdump's capture";
  ASSERT_TRUE(WaitUntil([&] { return UdpBytesWaiting(port) == 0; }));
  tcpdump.Signal(SIGINT);
  tcpdump.Wait(10s);
  child_->Signal(SIGINT);
  ASSERT_EQ(child_->Wait(30s).status, 0);

  std::string dumps[2];
  const char* files[2] = {"ours.pcap", "theirs.pcap"};
  for (int i = 0; i < 2; ++i) {
    const std::string dump = Path(std::string(files[i]) + ".json");
    const ChildResult replay = RunVRMonitor({"--replay", Path(files[i]), "--port", std::to_string(port), "--headless",
                                             "--watch", "Root", "--dump", dump});
    ASSERT_EQ(replay.status, 0) << replay.err;
    EXPECT_EQ(SummaryFields(replay.out)["events"], "received 16, delivered 12, waiting 0, not watched 4, dropped 0") << files[i];
    std::ifstream file(dump);
    dumps[i] = std::string(std::istreambuf_iterator<char>(file), {});
  }
  EXPECT_FALSE(dumps[0].empty());
  size_t differ = 0;
  while (differ < std::min(dumps[0].size(), dumps[1].size()) && dumps[0][differ] == dumps[1][differ]) ++differ;
  EXPECT_TRUE(dumps[0] == dumps[1]) << "the dumps differ from byte " << differ << ": ours "
                                    << dumps[0].substr(differ > 80 ? differ - 80 : 0, 200) << "\ntheirs "
                                    << dumps[1].substr(differ > 80 ? differ - 80 : 0, 200);
}

TEST_F(Record, toStandardOutputWithTheSummaryOnStandardError) {
  const int port = Launch({"--for", "1s", "--watch", "Root", "--record", "-"});
  ASSERT_GT(port, 0);
  Sender sender;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(sender.Send(port, RootPose(static_cast<float>(i))));
  const ChildResult run = child_->Wait(30s);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("events: received 3, delivered 3"), std::string::npos) << run.err;
  { std::ofstream(Path("stdout.pcap"), std::ios::binary) << run.out; }
  EXPECT_EQ(Tcpdump(Path("stdout.pcap")).size(), 3u);
}

TEST_F(Record, aFifoIsAcceptedAndTheLimitStopsTheRecordingWithAWord) {
  ASSERT_EQ(mkfifo(Path("pipe").c_str(), 0600), 0);
  // 24 bytes of file header and 16 + 28 + 64 per datagram: room for two.
  const int port = Launch({"--for", "1500ms", "--record", Path("pipe"), "--record-limit", "250"});
  ASSERT_GT(port, 0);
  ChildProcess reader(QOR_TCPDUMP, {"-r", Path("pipe"), "-nn"});
  Sender sender;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(sender.Send(port, RootPose(static_cast<float>(i))));
  const ChildResult run = child_->Wait(30s);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("--record: stopped recording to " + Path("pipe") + " at its limit of 250 bytes; the run goes on"),
            std::string::npos) << run.err;
  EXPECT_NE(run.err.find("2 datagrams recorded"), std::string::npos) << run.err;
  const ChildResult read = reader.Wait(10s);
  EXPECT_EQ(read.status, 0) << read.err;
  EXPECT_EQ(Lines(read.out).size(), 2u) << read.out;
}

TEST_F(Record, ipv6PacketsCarryAChecksumTsharkCallsGood) {
  ChildProcess child(VRMONITOR_BINARY, {"--osc", "[::1]:0", "--headless", "--for", "1s", "--record", Path("v6.pcap")});
  const std::string line = child.WaitForErrLine("listening for OSC on ", 20s);
  std::smatch m;
  if (!std::regex_search(line, m, std::regex(R"(\[::1\]:(\d+))"))) {
    const ChildResult failed = child.Wait(10s);
    GTEST_SKIP() << "no IPv6 loopback here: " << failed.err;
  }
  const int port = std::stoi(m[1]);
  const int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 to{};
  to.sin6_family = AF_INET6;
  to.sin6_port = htons(static_cast<uint16_t>(port));
  to.sin6_addr = in6addr_loopback;
  const std::string bytes = RootPose(5);
  ASSERT_EQ(sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
            static_cast<ssize_t>(bytes.size()));
  close(fd);
  ASSERT_EQ(child.Wait(30s).status, 0);
  const ChildResult tshark = ChildProcess::Run(
      QOR_TSHARK, {"-r", Path("v6.pcap"), "-o", "udp.check_checksum:TRUE", "--enable-heuristic", "osc_udp", "-T",
                   "fields", "-E", "separator=|", "-e", "ipv6.src", "-e", "udp.checksum.status", "-e",
                   "osc.message.header.path"},
      {{"HOME", dir_.string()}});
  ASSERT_EQ(tshark.status, 0) << tshark.err;
  EXPECT_EQ(tshark.out, "::1|1|/VMC/Ext/Root/Pos\n");  // checksum status 1: good
}

}  // namespace
