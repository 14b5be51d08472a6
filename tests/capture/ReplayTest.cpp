// Replaying captures written by the suite's own helper: every link a replay reads, what it
// skips and counts, bad captures, and a schedule of gaps that must come out as exactly those
// intervals, the same every run.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <limits>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>

#include <QPushButton>
#include <QTimer>
#include <sstream>

#include "CaptureFiles.h"
#include "app/MonitorRun.h"
#include "capture/QORPcapReader.h"
#include "frontend/QORStreamList.h"
#include "frontend/QORStreamListModel.h"
#include "frontend/QORViewerWindow.h"
#include "ChildProcess.h"
#include "RunOutput.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace capturetest;

namespace {

// Builds captures packet by packet with chosen stamps, replays them, and compares the outcome with
// figures worked out from the same packets. Some tests run the program as a child process and read
// its exit status, count line, summary, report or scene dump; others call the command or the
// packet reader in the test's own process. Small helpers turn those outputs into numbers, and one
// test holds them against what tshark and tcpdump read from the same file. Stamps stay whole
// nanoseconds in 64-bit integers, and become milliseconds only when figures are compared.
constexpr std::int64_t Second = 1'000'000'000;
constexpr std::int64_t Start = 1'700'000'000 * Second;

// Gives each test a directory of its own, named by process id and test name, so tests running side
// by side do not touch each other's captures. File names inside it can therefore be reused freely
// between tests.
class Replay : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vrmonitor-replay-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an interrupted run with the same process id may have left, so a file found later
    // was written by this test.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  fs::path dir_;
};

// The replay's count line, as numbers by name.
std::map<std::string, long> ReplayCounts(const std::string& err) {
  // Stays empty when the count line is not found. Indexing an empty map gives 0 for whatever name
  // is asked, so a caller that expects a zero should first check that the map is not empty, as the
  // link test does.
  std::map<std::string, long> counts;
  std::smatch m;
  if (!std::regex_search(err, m, std::regex(R"(replay: (\d+) packets, (\d+) datagrams replayed; skipped: (\d+) fragments, (\d+) not UDP, (\d+) cut short, (\d+) truncated, (\d+) to other ports, (\d+) not OSC; (\d+) stamps held back)")))
    return counts;
  // The order must follow the groups of the pattern above. Group 0 is the whole match, so name i
  // takes group i + 1: "packets" is group 1 and "heldBack" group 9.
  const char* names[] = {"packets", "replayed", "fragments", "notUdp", "cut", "truncated", "otherPort", "notOsc", "heldBack"};
  for (int i = 0; i < 9; ++i) counts[names[i]] = std::stol(m[i + 1]);
  return counts;
}

std::string ReadFile(const std::string& path) {
  // Binary mode keeps the bytes as they are; the captures read here are cut, joined and patched at
  // exact offsets. A file that cannot be opened reads as an empty string.
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

// The scene dump's interval curve: the shared polyline of the graph.
std::vector<std::pair<double, double>> Curve(const json& dump) {
  std::vector<std::pair<double, double>> points;
  // Walks the scene tree depth first, so points come out in the order the dump holds them. A
  // std::function is used because the lambda calls itself. Only primitives marked as shared inside
  // "custom" nodes contribute; a dump with none gives an empty curve.
  std::function<void(const json&)> walk = [&](const json& rep) {
    if (rep.value("kind", "") == "custom")
      for (const auto& p : rep["primitives"])
        if (p.value("shared", false))
          for (const auto& xy : p["points"]) points.emplace_back(xy[0].get<double>(), xy[1].get<double>());
    if (rep.contains("children"))
      for (const auto& child : rep["children"]) walk(child);
  };
  for (const auto& rep : dump["scene"]) walk(rep);
  return points;
}

// Writes the same mix of packets under each link type and keeps its own tally while building it,
// so the expected counts follow the packets if the mix changes. For plain Ethernet the mix is nine
// records: 3 replayed, 3 fragments, 2 not UDP and 1 to another port.
TEST_F(Replay, everyLinkYieldsItsDatagramsAndCountsWhatItSkips) {
  struct Case {
    const char* name;
    int link;
    bool v4, v6;
    bool pcapng;
  };
  // The v4 and v6 flags say which packets the link can carry: the two links that stand for a
  // single IP version get only that one. The last two rows repeat a link in the pcapng format, to
  // show the container makes no difference.
  const Case cases[] = {
      {"ethernet", DLT_EN10MB, true, true, false}, {"bsd-loopback", DLT_NULL, true, true, false},
      {"openbsd-loop", DLT_LOOP, true, true, false}, {"linux-sll", DLT_LINUX_SLL, true, true, false},
      {"linux-sll2", DLT_LINUX_SLL2, true, true, false}, {"raw", DLT_RAW, true, true, false},
      {"ipv4", DLT_IPV4, true, false, false},       {"ipv6", DLT_IPV6, false, true, false},
      {"sll2-pcapng", DLT_LINUX_SLL2, true, true, true}, {"ethernet-pcapng", DLT_EN10MB, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Record> records;
    std::int64_t at = Start;
    // Each packet is stamped 10 ms after the one before it, the first at Start + 10 ms, so the
    // stamps rise and none has to be held back.
    auto add = [&](const std::string& bytes) { records.push_back({at += 10'000'000, bytes}); };
    int watched = 0, fragments = 0, notUdp = 0, other = 0;
    if (c.v4) {
      add(Frame(c.link, Ipv4({.payload = RootPose(1)}))), ++watched;
      add(Frame(c.link, Ipv4({.toPort = 9001, .payload = RootPose(99)}))), ++other;
      // The second argument is the IPv4 flags and offset field. 0x2000 is "more fragments" at
      // offset 0, and 0x0010 is offset 16 in units of 8 bytes, so 128 bytes into the datagram.
      // 0x4000 is only "don't fragment", so the last of these packets is skipped for its protocol,
      // 6, and not as a fragment.
      add(Frame(c.link, Ipv4({.payload = RootPose(98)}, 0x2000))), ++fragments;     // first fragment
      add(Frame(c.link, Ipv4({.payload = RootPose(97)}, 0x0010))), ++fragments;     // a later one
      add(Frame(c.link, Ipv4({.payload = RootPose(96)}, 0x4000, 6))), ++notUdp;     // TCP
    }
    if (c.v6) {
      add(Frame(c.link, Ipv6({.from = "::1", .to = "::1", .payload = RootPose(2)}))), ++watched;
      add(Frame(c.link, Ipv6({.from = "::1", .to = "::1", .payload = RootPose(3)}, false, true))), ++watched;
      add(Frame(c.link, Ipv6({.from = "::1", .to = "::1", .payload = RootPose(95)}, true))), ++fragments;
    }
    // ARP has no IP header at all, so it must be counted as not UDP without being parsed as IP. It
    // is added only where the link is Ethernet.
    if (c.link == DLT_EN10MB) add(EthernetArp()), ++notUdp;
    const std::string file = Path(std::string(c.name) + (c.pcapng ? ".pcapng" : ".pcap"));
    ASSERT_TRUE(c.pcapng ? WritePcapng(file, c.link, records) : WritePcap(file, c.link, records));

    const ChildResult run = RunVRMonitor({"--replay", file, "--port", "9000", "--headless", "--watch", "Root"});
    ASSERT_EQ(run.status, 0) << run.err;
    auto counts = ReplayCounts(run.err);
    ASSERT_FALSE(counts.empty()) << run.err;
    // Packets counts every record in the file, the skipped ones included, so the other counts are
    // shares of it.
    EXPECT_EQ(counts["packets"], static_cast<long>(records.size()));
    EXPECT_EQ(counts["replayed"], watched);
    EXPECT_EQ(counts["fragments"], fragments);
    EXPECT_EQ(counts["notUdp"], notUdp);
    EXPECT_EQ(counts["otherPort"], other);
    auto fields = SummaryFields(run.out);
    EXPECT_EQ(fields["events"], "received " + std::to_string(watched) + ", delivered " + std::to_string(watched) + ", waiting 0, not watched 0, dropped 0");
    // The last datagram taken is the one shown.
    const std::string last = c.v6 ? "3.00" : "1.00";
    // The skipped packets carry poses 95 to 99. If one of them slipped through after the last good
    // datagram, its value would show here instead of 3.00 or 1.00.
    EXPECT_NE(fields["values"].find("doubles    " + last), std::string::npos) << fields["values"];
  }
}

// With no port given, the content decides: the datagrams to two different ports are both taken,
// and the one to port 53, whose bytes are no OSC message, is counted and left out. The ports found
// are named with the number of datagrams each brought.
TEST_F(Replay, withoutAPortItTakesWhatLooksLikeOscAndNamesThePorts) {
  // The payload for port 53 is built with an explicit length because it contains a zero byte;
  // taken as a C string it would end after three bytes.
  std::vector<Record> records = {
      {Start + 1, Frame(DLT_RAW, Ipv4({.toPort = 39539, .payload = RootPose(1)}))},
      {Start + 2, Frame(DLT_RAW, Ipv4({.toPort = 9000, .payload = RootPose(2)}))},
      {Start + 3, Frame(DLT_RAW, Ipv4({.toPort = 53, .payload = std::string("\x12\x34\x01\x00", 4)}))},
      {Start + 4, Frame(DLT_RAW, Ipv4({.toPort = 9000, .payload = RootPose(3)}))},
  };
  ASSERT_TRUE(WritePcap(Path("mixed.pcap"), DLT_RAW, records));
  const ChildResult run = RunVRMonitor({"--replay", Path("mixed.pcap"), "--headless", "--watch", "Root"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(ReplayCounts(run.err)["notOsc"], 1);
  EXPECT_NE(run.err.find("OSC found on UDP ports 9000 (2), 39539 (1)"), std::string::npos) << run.err;
  // The datagram that is not OSC is missing from "received" and from "dropped" too: it was skipped
  // before it reached the monitor.
  EXPECT_EQ(SummaryFields(run.out)["events"], "received 3, delivered 3, waiting 0, not watched 0, dropped 0");

  // The same from a pipe, as from a capture running elsewhere.
  const ChildResult piped = ChildProcess::Run(
      "/bin/sh", {"-c", "cat \"$0\" | \"$1\" --replay - --headless --watch Root", Path("mixed.pcap"), VRMONITOR_BINARY});
  // A shell pipeline returns the status of its last command, so this is the replay's status and
  // not that of cat.
  ASSERT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(SummaryFields(piped.out)["events"], "received 3, delivered 3, waiting 0, not watched 0, dropped 0");
}

// Derives most of its bad files from one good capture, so that each fails for the one reason its
// name gives. A capture that cannot be opened as one must fail with status 2 and a single line;
// one that merely ends early still replays what is whole.
TEST_F(Replay, badCapturesExitWithStatusTwoAndOneLineATruncatedTailIsCounted) {
  ASSERT_TRUE(WritePcap(Path("good.pcap"), DLT_RAW,
                        {{Start, Frame(DLT_RAW, Ipv4({.payload = RootPose(1)}))},
                         {Start + Second, Frame(DLT_RAW, Ipv4({.payload = RootPose(2)}))}}));
  const std::string good = ReadFile(Path("good.pcap"));
  std::ofstream(Path("text.pcap")) << "this is not a capture, only text that is long enough\n";
  // Ten bytes are less than the 24 of a pcap file header, so the format is recognised but the
  // header cannot be completed.
  std::ofstream(Path("short-header.pcap"), std::ios::binary) << good.substr(0, 10);
  std::ofstream(Path("empty.pcap"), std::ios::binary) << "";
  // Seven bytes off the end cut into the second record's data and leave the first record whole,
  // hence one datagram replayed and one truncated below.
  std::ofstream(Path("cut-tail.pcap"), std::ios::binary) << good.substr(0, good.size() - 7);
  ASSERT_TRUE(WritePcap(Path("wifi.pcap"), DLT_IEEE802_11, {{Start, std::string(40, '\0')}}));
  // Sparse: a file over the input limit costs no disk.
  { std::ofstream(Path("huge.pcap"), std::ios::binary) << good; }
  // The stream above is closed by its braces before the file is resized, so the header is already
  // on disk. The size is 1073741825, one byte over the limit, and with a good header at the front
  // only the size can be the cause of the refusal.
  fs::resize_file(Path("huge.pcap"), (std::uintmax_t{1} << 30) + 1);

  struct Case {
    const char* file;
    const char* says;
  };
  const Case bad[] = {
      {"text.pcap", "not a pcap or pcapng capture"},
      {"short-header.pcap", "truncated capture"},
      {"empty.pcap", "an empty file, not a capture"},
      {"wifi.pcap", "unsupported link type IEEE802_11"},
      {"huge.pcap", "over the limit of 1073741824 bytes"},
      {"missing.pcap", "No such file or directory"},
  };
  for (const Case& c : bad) {
    SCOPED_TRACE(c.file);
    const ChildResult run = RunVRMonitor({"--replay", Path(c.file), "--headless"});
    EXPECT_EQ(run.status, 2);
    const auto lines = Lines(run.err);
    // Exactly one line on standard error and nothing on standard output: no count line and no
    // summary may follow, since no replay began.
    ASSERT_EQ(lines.size(), 1u) << run.err;
    EXPECT_NE(lines[0].find(Path(c.file) + ": "), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(c.says), std::string::npos) << lines[0];
    EXPECT_EQ(run.out, "");
  }

  // Standard input that ends before a byte came (here /dev/null).
  const ChildResult nothing = RunVRMonitor({"--replay", "-", "--headless"});
  EXPECT_EQ(nothing.status, 2);
  EXPECT_EQ(nothing.err, "vrmonitor: --replay: standard input: nothing came, not a capture\n");

  const ChildResult cut = RunVRMonitor({"--replay", Path("cut-tail.pcap"), "--headless", "--watch", "Root"});
  // Status 0, in contrast to the files above: the part before the cut was replayed, and the loss
  // is told in the counts and in a line that names the byte.
  EXPECT_EQ(cut.status, 0) << cut.err;
  auto counts = ReplayCounts(cut.err);
  EXPECT_EQ(counts["replayed"], 1);
  EXPECT_EQ(counts["truncated"], 1);
  EXPECT_NE(cut.err.find("ends inside a record at byte "), std::string::npos) << cut.err;
}

TEST_F(Replay, theAllowListRefusesWhatOtherSendersSentAsALiveRunWould) {
  // Four senders' worth of cases in one file: the allowed address twice, a foreign IPv4 address
  // between them, and IPv6 loopback last. Being loopback does not help ::1, since the list names
  // only 127.0.0.2.
  ASSERT_TRUE(WritePcap(Path("two-senders.pcap"), DLT_RAW,
                        {{Start + 1, Frame(DLT_RAW, Ipv4({.from = "127.0.0.2", .payload = RootPose(1)}))},
                         {Start + 2, Frame(DLT_RAW, Ipv4({.from = "10.1.2.3", .payload = RootPose(2)}))},
                         {Start + 3, Frame(DLT_RAW, Ipv4({.from = "127.0.0.2", .payload = RootPose(3)}))},
                         {Start + 4, Frame(DLT_RAW, Ipv6({.from = "::1", .to = "::1", .payload = RootPose(4)}))}}));
  const ChildResult run =
      RunVRMonitor({"--replay", Path("two-senders.pcap"), "--headless", "--watch", "Root", "--allow", "127.0.0.2"});
  ASSERT_EQ(run.status, 0) << run.err;
  auto fields = SummaryFields(run.out);
  EXPECT_EQ(fields["events"], "received 4, delivered 2, waiting 0, not watched 0, dropped 2");
  // rfind with position 0 can match only at the start, so this is a prefix test: the refusals must
  // be the first reason listed.
  EXPECT_EQ(fields["dropped"].rfind("not allowed 2, ", 0), 0u) << fields["dropped"];
  // Pose 3 is the last from the allowed sender. Pose 4 comes later in the file, so seeing it here
  // would mean the refusal was counted but not carried out.
  EXPECT_NE(fields["values"].find("doubles    3.00"), std::string::npos) << fields["values"];
}

// The reader fills one datagram's addresses over the last one's: each must read as if built
// afresh, whatever family came before it.
TEST_F(Replay, eachDatagramsAddressesCarryNoByteOfTheOnesBefore) {
  // The order matters: IPv4, IPv6, IPv4, IPv4, IPv6. A short address follows a long one, the same
  // family follows itself, and the long ::1, nearly all zeros, follows a short one, so bytes left
  // behind would show in one step or another.
  const std::vector<Udp> sent = {
      {.from = "10.1.2.3", .fromPort = 1111, .to = "10.9.8.7", .toPort = 9000, .payload = {}},
      {.from = "fe80::1:2:3:4", .fromPort = 2222, .to = "2001:db8::ff", .toPort = 9001, .payload = {}},
      {.from = "127.0.0.2", .fromPort = 3333, .to = "127.0.0.1", .toPort = 9002, .payload = {}},
      {.from = "127.0.0.3", .fromPort = 4444, .to = "127.0.0.4", .toPort = 9003, .payload = {}},
      {.from = "::1", .fromPort = 5555, .to = "::2", .toPort = 9004, .payload = {}},
  };
  std::vector<Record> records;
  for (size_t i = 0; i < sent.size(); ++i) {
    Udp udp = sent[i];
    udp.payload = RootPose(static_cast<float>(i));
    const bool v6 = udp.from.find(':') != std::string::npos;
    records.push_back({Start + static_cast<std::int64_t>(i), Frame(DLT_RAW, v6 ? Ipv6(udp) : Ipv4(udp))});
  }
  ASSERT_TRUE(WritePcap(Path("families.pcap"), DLT_RAW, records));
  // Builds the address as a fresh start would give it: the storage is zeroed first and then only
  // family, address and port are set. A colon in the text marks IPv6.
  auto expected = [](const std::string& text, int port) {
    sockaddr_storage storage{};
    if (text.find(':') != std::string::npos) {
      auto& in6 = reinterpret_cast<sockaddr_in6&>(storage);
      in6.sin6_family = AF_INET6;
      inet_pton(AF_INET6, text.c_str(), &in6.sin6_addr);
      in6.sin6_port = htons(static_cast<std::uint16_t>(port));
    } else {
      auto& in = reinterpret_cast<sockaddr_in&>(storage);
      in.sin_family = AF_INET;
      inet_pton(AF_INET, text.c_str(), &in.sin_addr);
      in.sin_port = htons(static_cast<std::uint16_t>(port));
    }
    return storage;
  };
  QORPcapReader reader;
  std::string error;
  ASSERT_TRUE(reader.Open(Path("families.pcap"), error)) << error;
  // Declared outside the loop on purpose of the test: the same object is filled again and again. A
  // new one for each turn would hide bytes that an earlier datagram left.
  QORPcapReader::Datagram datagram;
  for (const Udp& udp : sent) {
    ASSERT_TRUE(reader.Next(datagram));
    const sockaddr_storage from = expected(udp.from, udp.fromPort), to = expected(udp.to, udp.toPort);
    // Compares the whole storage and not only the fields in use, so stale bytes past the end of a
    // short IPv4 address are caught as well.
    EXPECT_EQ(std::memcmp(&datagram.sender, &from, sizeof from), 0) << udp.from;
    EXPECT_EQ(std::memcmp(&datagram.receiver, &to, sizeof to), 0) << udp.to;
    EXPECT_EQ(datagram.port, udp.toPort);
  }
  // The capture holds nothing more, so the reader must report the end instead of handing out the
  // last datagram again.
  EXPECT_FALSE(reader.Next(datagram));
}

TEST_F(Replay, aScheduleOfGapsComesOutAsExactlyThoseIntervalsEveryRun) {
  // Gaps in whole milliseconds and a few microseconds more, which the panel's whole
  // milliseconds drop; other traffic between the watched messages; one stamp out of order.
  const std::vector<int> gapsMs = {10, 25, 5, 40, 17, 33, 8, 60, 12};
  std::vector<Record> records;
  // The offset within the second keeps the stamps off whole milliseconds, so an interval that was
  // computed from stamps already rounded could come out different.
  std::int64_t at = Start + 123'456'789;
  records.push_back({at, Frame(DLT_EN10MB, Ipv4({.payload = RootPose(0)}))});
  for (size_t i = 0; i < gapsMs.size(); ++i) {
    // One millisecond after the pose, and so before the next one, as the smallest gap is 5 ms.
    // These messages go to a stream that is not watched and must not split the watched interval.
    records.push_back({at + 1'000'000, Frame(DLT_EN10MB, Ipv4({.payload = Osc("/VMC/Ext/Bone/Pos", {1, 2, 3, 0, 0, 0, 1}, "Head")}))});
    // Stamped 4 ms before the bone message just written, so the stamps step backwards once in the
    // file. That is the single stamp held back which is expected below.
    if (i == 4) records.push_back({at - 3'000'000, Frame(DLT_EN10MB, Ipv4({.payload = Osc("/VMC/Ext/T", {1})}))});
    // The extra 300 microseconds must vanish on the panel: 5.3 ms is shown as 5 and 60.3 ms as 60.
    at += gapsMs[i] * std::int64_t{1'000'000} + 300'000;
    records.push_back({at, Frame(DLT_EN10MB, Ipv4({.payload = RootPose(static_cast<float>(i + 1))}))});
  }
  ASSERT_TRUE(WritePcap(Path("gaps.pcap"), DLT_EN10MB, records));

  std::string firstDump;
  for (int run = 0; run < 2; ++run) {
    const std::string dumpFile = Path("dump" + std::to_string(run) + ".json");
    const ChildResult result =
        RunVRMonitor({"--replay", Path("gaps.pcap"), "--headless", "--watch", "Root", "--dump", dumpFile});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(ReplayCounts(result.err)["heldBack"], 1) << result.err;
    auto fields = SummaryFields(result.out);
    EXPECT_EQ(fields["intervals"], "9, smallest 5 ms, largest 60 ms");
    const std::string dump = ReadFile(dumpFile);
    if (run == 0) {
      firstDump = dump;
      // The curve's newest slots hold the schedule, in order, scaled between its extremes
      // onto the graph's 50 units of height; the first two intervals only set the extremes.
      const auto curve = Curve(json::parse(dump));
      ASSERT_GE(curve.size(), gapsMs.size());
      for (size_t i = 2; i < gapsMs.size(); ++i) {
        // Maps 5 ms to -50 and 60 ms to 0. A gap of 40 ms gives -50 + 35 * 50 / 55, about -18.18.
        const double expected = -50 + (gapsMs[i] - 5) * 50.0 / (60 - 5);
        // Counted from the end, because the curve may have more slots than the schedule has gaps
        // and the newest interval is in the last one.
        EXPECT_NEAR(curve[curve.size() - gapsMs.size() + i].second, expected, 1e-4) << "gap " << i;
      }
      std::vector<std::string> shown = ShownTexts(json::parse(dump));
      EXPECT_NE(std::find(shown.begin(), shown.end(), "5 ms"), shown.end());
      EXPECT_NE(std::find(shown.begin(), shown.end(), "60 ms"), shown.end());
    } else {
      // Comparing inside EXPECT_TRUE keeps a failure to one sentence; EXPECT_EQ would print both
      // dumps in full.
      EXPECT_TRUE(dump == firstDump) << "the second run's dump differs from the first's";
    }
  }
}

// Discovery looks at the start of the file, and the replay then starts again from the first
// datagram. The counts show that this first look adds nothing to the streams, and that an address
// discovery did not meet still gets its stream.
TEST_F(Replay, discoveryReadsTheCaptureFirstAndEveryDatagramIsCountedOnce) {
  // A tool nobody mapped: one address, 20 and 30 ms apart by turns; and a second that starts
  // only after the discovery's half second.
  std::vector<Record> records;
  std::int64_t at = Start;
  // The step uses i before it is raised, so the stamps run 0, 20, 50, 70, 100 ms and so on, and an
  // even i lies at 25 * i ms. Message 20 is at exactly 500 ms and still counts, which gives the 21
  // datagrams of the discovery; the late address starts with message 40, at 1 s.
  for (int i = 0; i < 50; at += (i % 2 ? 30 : 20) * std::int64_t{1'000'000}, ++i) {
    records.push_back({at, Frame(DLT_RAW, Ipv4({.payload = Osc("/my/tool/level", {static_cast<float>(i)})}))});
    if (i >= 40) records.push_back({at + 1000, Frame(DLT_RAW, Ipv4({.payload = Osc("/late/arrival", {1})}))});
  }
  ASSERT_TRUE(WritePcap(Path("tool.pcap"), DLT_RAW, records));
  const ChildResult run = RunVRMonitor({"--replay", Path("tool.pcap"), "--headless", "--discover", "500ms", "--watch",
                                        "/my/tool/level", "--report", Path("report.json")});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("replay: discovered 1 event types in 21 datagrams (0.500 s of the capture)"), std::string::npos)
      << run.err;
  auto fields = SummaryFields(run.out);
  // Every datagram is replayed once, and counted once: the discovery's pass pushes nothing.
  // The late one is a stream of its own from its first message.
  EXPECT_EQ(fields["events"], "received 60, delivered 50, waiting 0, not watched 10, dropped 0");
  EXPECT_EQ(fields["intervals"], "49, smallest 20 ms, largest 30 ms");
  std::ifstream file(Path("report.json"));
  const nlohmann::json report = nlohmann::json::parse(file);
  std::map<std::string, std::pair<std::int64_t, std::int64_t>> counts;  // count, out of order
  for (const auto& stream : report["streams"])
    counts[stream["name"]] = {stream["count"].get<std::int64_t>(), stream["outOfOrder"].get<std::int64_t>()};
  // The second number is the out-of-order count. It would rise if the discovery's datagrams were
  // pushed too, as the replay would then go back to the capture's start.
  EXPECT_EQ(counts["/my/tool/level"], std::make_pair(std::int64_t{50}, std::int64_t{0}));
  EXPECT_EQ(counts["/late/arrival"], std::make_pair(std::int64_t{10}, std::int64_t{0}));
}

// With the built-in VMC map, each serial and each blend shape is a stream of its own, and the
// types that take every key get none of their messages.
TEST_F(Replay, eachSerialAndBlendShapeIsAStreamOfItsOwnAndEveryMessageCountsOnce) {
  std::vector<Record> records;
  std::int64_t at = Start;
  // Five rounds of four messages, 20 in all. Within a round the stamps are 10 ns apart, so they
  // keep rising while two serials and two blend shapes take turns on two addresses.
  for (int i = 0; i < 5; ++i, at += 20'000'000) {
    records.push_back({at, Frame(DLT_RAW, Ipv4({.payload = Osc("/VMC/Ext/Tra/Pos", {1, 2, 3, 0, 0, 0, 1}, "LHR-1")}))});
    records.push_back({at + 10, Frame(DLT_RAW, Ipv4({.payload = Osc("/VMC/Ext/Tra/Pos", {1, 2, 3, 0, 0, 0, 1}, "LHR-2")}))});
    records.push_back({at + 20, Frame(DLT_RAW, Ipv4({.payload = Osc("/VMC/Ext/Blend/Val", {1}, "Blink")}))});
    records.push_back({at + 30, Frame(DLT_RAW, Ipv4({.payload = Osc("/VMC/Ext/Blend/Val", {1}, "MyShape")}))});
  }
  ASSERT_TRUE(WritePcap(Path("vmc.pcap"), DLT_RAW, records));
  const ChildResult run = RunVRMonitor({"--replay", Path("vmc.pcap"), "--headless", "--report", Path("report.json")});
  ASSERT_EQ(run.status, 0) << run.err;
  std::ifstream file(Path("report.json"));
  std::map<std::string, std::int64_t> counts;
  std::int64_t total = 0;
  const json report = json::parse(file);
  for (const auto& stream : report["streams"]) {
    counts[stream["name"]] = stream["count"];
    total += stream["count"].get<std::int64_t>();
  }
  // The plain "Tracker" and "Blend" entries are the types that take every key. They must stay at 0
  // while the streams for a single key get 5 each.
  const std::pair<const char*, std::int64_t> expected[] = {{"Tracker LHR-1", 5}, {"Tracker LHR-2", 5}, {"Tracker", 0},
                                                          {"Blend Blink", 5},   {"Blend MyShape", 5}, {"Blend", 0}};
  for (const auto& [name, count] : expected) EXPECT_EQ(counts[name], count) << name;
  // The total covers every stream in the report, including those not named above, so a message
  // counted under two streams would push it over 20.
  EXPECT_EQ(total, 20) << "the streams add up to the messages";
}

// Replaying in the window, "last seen" reads the capture's clock: the stream the capture is
// sending now is a moment old, one it stopped half a second ago is that old, whatever the
// wall clock makes of stamps from years ago.
TEST_F(Replay, inTheWindowLastSeenReadsTheCapturesClock) {
  // The last argument, 0, keeps a platform that is already set in the environment; offscreen is
  // only the default, so the test runs without a display.
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  std::vector<Record> records;
  // Root is sent every 20 ms for about 3 s, long enough to be still running when the window is
  // looked at. The other address stops after 25 messages, the last at 24 * 20 = 480 ms.
  for (int i = 0; i < 150; ++i) {
    const std::int64_t at = Start + std::int64_t{i} * 20'000'000;
    records.push_back({at, Frame(DLT_RAW, Ipv4({.payload = RootPose(static_cast<float>(i))}))});
    if (i < 25) records.push_back({at + 1000, Frame(DLT_RAW, Ipv4({.payload = Osc("/VMC/Ext/T", {1})}))});
  }
  ASSERT_TRUE(WritePcap(Path("clock.pcap"), DLT_RAW, records));
  // These start at values that fail the checks below, so the test cannot pass if the look at the
  // window never took place.
  std::int64_t root = -1, time = -1;
  bool rootSilent = true;
  MonitorHooks hooks;
  hooks.windowShown = [&](QORViewerWindow* window) {
    QTimer::singleShot(1500, window, [&, window] {
      QORStreamList* list = window->GetStreamList();
      // Refreshed by hand so that the rows are current at the moment of the look and do not depend
      // on when the list last updated itself.
      list->Refresh();
      const QORStreamListModel* model = list->GetModel();
      // Reads the column through the sort role, which gives the age as a number of nanoseconds
      // instead of display text. An event without a row gives -1, which the range checks refuse.
      auto since = [&](const char* name) {
        const QModelIndex row = model->IndexOfEvent(name);
        return row.isValid() ? static_cast<std::int64_t>(
                                   model->data(row.siblingAtColumn(QORStreamListModel::LastSeenColumn),
                                               QORStreamListModel::SortRole)
                                       .toDouble())
                             : -1;
      };
      root = since("Root");
      time = since("Time");
      rootSilent = model->IsSilent(model->IndexOfEvent("Root"));
      // Ends the run from inside the window; without the click RunMonitorCommand would not return
      // to the checks. It comes last because the list and the model belong to the window.
      window->GetOKButton()->click();
    });
  };
  std::ostringstream out, err;
  const int status = RunMonitorCommand({"--replay", Path("clock.pcap"), "--window", "--watch", "Root"}, out, err, &hooks);
  ASSERT_EQ(status, 0) << err.str();
  EXPECT_FALSE(rootSilent);
  EXPECT_GE(root, 0);
  EXPECT_LT(root, 100'000'000) << "Root is being sent now, in the capture";
  // Time stopped at 0.48 s of the capture, a second or so before the look.
  EXPECT_GT(time, 300'000'000);
  EXPECT_LT(time, 3'000'000'000);
}

TEST_F(Replay, theWindowPacesTheCaptureAndShowsTheSameIntervals) {
  // 300 ms of capture at twice its pace: the window has shown it all well before the signal.
  std::vector<Record> records;
  std::int64_t at = Start;
  // The gaps add up to 300 ms and lie between eight poses, which gives the 7 intervals, 20 to 70
  // ms, expected at the end.
  const std::vector<int> gapsMs = {30, 20, 50, 40, 60, 30, 70};
  records.push_back({at, Frame(DLT_RAW, Ipv4({.payload = RootPose(0)}))});
  for (size_t i = 0; i < gapsMs.size(); ++i)
    records.push_back({at += gapsMs[i] * std::int64_t{1'000'000}, Frame(DLT_RAW, Ipv4({.payload = RootPose(i + 1.f)}))});
  ASSERT_TRUE(WritePcap(Path("paced.pcap"), DLT_RAW, records));
  ChildProcess child(VRMONITOR_BINARY, {"--replay", Path("paced.pcap"), "--window", "--speed", "2", "--watch", "Root"},
                     {{"QT_QPA_PLATFORM", "offscreen"}});
  const auto begun = std::chrono::steady_clock::now();
  // The count line is written when the capture has been replayed, so waiting for it both times the
  // pacing and makes sure the signal does not cut the replay short.
  EXPECT_NE(child.WaitForErrLine("datagrams replayed", std::chrono::seconds(20)), "");
  const auto took = std::chrono::steady_clock::now() - begun;
  child.Signal(SIGTERM);
  const ChildResult run = child.Wait(std::chrono::seconds(20));
  ASSERT_EQ(run.status, 0) << run.err;
  // Paced: 150 ms at least, the capture's 300 ms at twice its speed.
  EXPECT_GE(took, std::chrono::milliseconds(150));
  auto fields = SummaryFields(run.out);
  EXPECT_EQ(fields["events"], "received 8, delivered 8, waiting 0, not watched 0, dropped 0");
  // The speed changes only when datagrams are handed over, not their stamps: the largest interval
  // is still 70 ms and not 35.
  EXPECT_EQ(fields["intervals"], "7, smallest 20 ms, largest 70 ms");
}

// A capture's stamps in nanoseconds from "SECONDS.FRACTION", as the tools print them.
std::int64_t Nanos(const std::string& text) {
  const size_t dot = text.find('.');
  std::string fraction = dot == std::string::npos ? "" : text.substr(dot + 1);
  // Pads or cuts the fraction to nine digits, so "1.5" becomes 1 s and 500000000 ns. Working on
  // the digits avoids a double, which cannot hold nanoseconds since 1970 exactly.
  fraction.resize(9, '0');
  return std::stoll(text.substr(0, dot)) * Second + std::stoll(fraction);
}

// The watched stream's figures as the replay's report gives them.
struct Figures {
  long count = 0;
  // In milliseconds, as the report gives them. The span runs from the first stamp to the last;
  // with fewer than two stamps all three stay 0.
  double minMs = 0, maxMs = 0, spanMs = 0;
};

// The reference the replay is measured against, worked out from another tool's stamps. Stamps at
// 0, 10, 35 and 40 ms give a count of 4, a smallest gap of 5, a largest of 25 and a span of 40.
// The stamps must be in file order, since they are not sorted here.
Figures FromStamps(const std::vector<std::int64_t>& stamps) {
  Figures f;
  f.count = static_cast<long>(stamps.size());
  for (size_t i = 1; i < stamps.size(); ++i) {
    const double gap = static_cast<double>(stamps[i] - stamps[i - 1]) / 1e6;
    // The first gap is taken as it is; compared with the initial 0, no real gap could ever become
    // the smallest.
    f.minMs = i == 1 ? gap : std::min(f.minMs, gap);
    f.maxMs = std::max(f.maxMs, gap);
  }
  if (stamps.size() > 1) f.spanMs = static_cast<double>(stamps.back() - stamps.front()) / 1e6;
  return f;
}

void ExpectSameFigures(const Figures& got, const Figures& want, const char* who) {
  SCOPED_TRACE(who);
  EXPECT_EQ(got.count, want.count);
  // A resolution of 2^-20 s puts the tools' rounding within a microsecond of ours.
  EXPECT_NEAR(got.minMs, want.minMs, 0.002);
  // The tolerance is 0.002 ms, that is 2 microseconds. One step of 2^-20 s is about 0.95
  // microseconds, and a gap has a rounded stamp at both ends.
  EXPECT_NEAR(got.maxMs, want.maxMs, 0.002);
  EXPECT_NEAR(got.spanMs, want.spanMs, 0.002);
}

// The datagrams to port 9000, stamped, one step of gapsUs apart from from.
std::vector<Record> Steps(int link, std::int64_t from, const std::vector<int>& gapsUs) {
  // n gaps give n + 2 records, n + 1 of them to port 9000. The gaps are in microseconds, and from
  // is the function's own copy, moved on from record to record.
  std::vector<Record> records = {{from, Frame(link, Ipv4({.payload = RootPose(0)}))}};
  // One datagram elsewhere, which every reader must step over alike.
  records.push_back({from + 1000, Frame(link, Ipv4({.toPort = 53, .payload = "abcd"}))});
  for (size_t i = 0; i < gapsUs.size(); ++i)
    records.push_back({from += gapsUs[i] * std::int64_t{1000}, Frame(link, Ipv4({.payload = RootPose(i + 1.f)}))});
  return records;
}

// Makes captures in the shapes real tools produce, then compares count, smallest and largest gap
// and span with those of two independent readers. Each part starts well after the one it may be
// joined to, so the stamps still rise in a joined file.
TEST_F(Replay, everySectionAndInterfaceIsReplayedAsTcpdumpAndTsharkReadThem) {
  if (!*QOR_TCPDUMP || !*QOR_TSHARK || !*QOR_EDITCAP || !*QOR_MERGECAP)
    GTEST_SKIP() << "tcpdump, tshark, editcap and mergecap are needed (scripts/setup.sh installs them)";
  // HOME points into the test's directory, so the tools do not pick up the user's own settings,
  // which could change what they print.
  const auto tool = [&](const char* program, const std::vector<std::string>& args) {
    const ChildResult run = ChildProcess::Run(program, args, {{"HOME", dir_.string()}});
    EXPECT_EQ(run.status, 0) << program << ": " << run.err;
  };
  // Joins files byte by byte as the shell's cat would. This is valid for pcapng, where a new
  // section header may follow a finished section.
  const auto cat = [&](const std::string& to, const std::vector<std::string>& from) {
    std::string joined;
    for (const auto& f : from) joined += ReadFile(Path(f));
    ASSERT_TRUE(WriteBytes(Path(to), joined));
  };
  ASSERT_TRUE(WritePcap(Path("classic.pcap"), DLT_RAW, Steps(DLT_RAW, Start, {10'000, 25'000, 5'000})));
  // Classic seconds are unsigned: 2096 is after 2038, not before 1970.
  ASSERT_TRUE(WritePcap(Path("past-2038.pcap"), DLT_EN10MB, Steps(DLT_EN10MB, 4'000'000'000 * Second, {12'000, 7'000})));
  ASSERT_TRUE(WritePcapng(Path("eth.pcapng"), DLT_EN10MB, Steps(DLT_EN10MB, Start + 10 * Second, {30'000, 15'000})));
  ASSERT_TRUE(WritePcapng(Path("eth2.pcapng"), DLT_EN10MB, Steps(DLT_EN10MB, Start + 20 * Second, {8'000, 40'000})));
  ASSERT_TRUE(WritePcapng(Path("raw.pcapng"), DLT_RAW, Steps(DLT_RAW, Start + 30 * Second, {20'000, 20'000, 9'000})));
  tool(QOR_EDITCAP, {"-F", "pcapng", Path("classic.pcap"), Path("classic.pcapng")});
  // What cat and mergecap make: a section after a section (raw IP, then Ethernet after
  // Ethernet), and two interfaces of two links in one section.
  cat("sections-raw.pcapng", {"classic.pcapng", "raw.pcapng"});
  cat("sections-eth.pcapng", {"eth.pcapng", "eth2.pcapng"});
  // "-I none" tells mergecap not to fold interfaces together, so both links remain as separate
  // interfaces of one section.
  tool(QOR_MERGECAP, {"-I", "none", "-F", "pcapng", "-w", Path("interfaces.pcapng"), Path("classic.pcapng"), Path("eth.pcapng")});
  // Interfaces of three resolutions, one of them offset by a thousand seconds: microseconds,
  // 2^-20 s and nanoseconds, their packets in turn.
  {
    // The numbers after the link are the pcapng resolution and the offset in seconds. 6 and 9 are
    // powers of ten, and the high bit 0x80 makes the rest a power of two. With the offset of 1000,
    // the third interface's stamps are written 1000 s lower and the reader must add them back.
    Section section{{Interface{DLT_RAW, 6}, Interface{DLT_EN10MB, 0x80 | 20}, Interface{DLT_LINUX_SLL2, 9, 1000}}, {}};
    std::int64_t at = Start;
    for (int i = 0; i < 9; ++i, at += (7 + 3 * i) * std::int64_t{1'000'000} + 123'457) {
      const std::uint32_t face = static_cast<std::uint32_t>(i % 3);
      // Splitting off the seconds keeps the shift within 64 bits: the part is under 1e9, so
      // shifted by 20 it stays near 1e15, while the full stamp of 1.7e18 would overflow.
      const auto whole = static_cast<std::uint64_t>(at / Second), part = static_cast<std::uint64_t>(at % Second);
      const std::uint64_t units = face == 0   ? static_cast<std::uint64_t>(at / 1000)
                                  : face == 1 ? (whole << 20) + (part << 20) / 1'000'000'000
                                              : static_cast<std::uint64_t>(at - 1000 * Second);
      section.packets.push_back({face, units, Frame(section.interfaces[face].link, Ipv4({.payload = RootPose(i + 0.f)}))});
    }
    ASSERT_TRUE(WriteBytes(Path("resolutions.pcapng"), PcapngBytes({section})));
    // A section written on a big-endian machine, in microseconds from an offset.
    Section big{{Interface{DLT_EN10MB, 6, 86400}}, {}, true};
    // Stamps go from nanoseconds to whole microseconds, less the interface's offset of 86400 s.
    // The gaps are whole microseconds, so the division loses nothing from them.
    for (const auto& r : Steps(DLT_EN10MB, Start + 40 * Second, {13'000, 6'000, 21'000}))
      big.packets.push_back({0, static_cast<std::uint64_t>(r.stampNanos / 1000 - 86400 * std::int64_t{1'000'000}), r.bytes});
    ASSERT_TRUE(WriteBytes(Path("big-endian.pcapng"), PcapngBytes({big})));
  }

  for (const char* file : {"classic.pcap", "past-2038.pcap", "classic.pcapng", "sections-raw.pcapng",
                           "sections-eth.pcapng", "interfaces.pcapng", "resolutions.pcapng", "big-endian.pcapng"}) {
    SCOPED_TRACE(file);
    const std::string path = Path(file);
    const ChildResult run = RunVRMonitor(
        {"--replay", path, "--port", "9000", "--headless", "--watch", "Root", "--report", Path("report.json")});
    ASSERT_EQ(run.status, 0) << run.err;
    // Every file here is whole, so a "truncated" remark would mean the reader lost its place, for
    // instance at the start of a second section.
    EXPECT_EQ(run.err.find("truncated)"), std::string::npos) << run.err;
    Figures replayed;
    const json report = json::parse(ReadFile(Path("report.json")));
    for (const auto& stream : report["streams"]) {
      if (stream["name"] != "Root") continue;
      replayed.count = stream["count"].get<long>();
      replayed.minMs = stream["intervals"]["min"].get<double>();
      replayed.maxMs = stream["intervals"]["max"].get<double>();
      // The report gives a mean and no span, so the span is the mean times the number of
      // intervals, one fewer than the messages.
      replayed.spanMs = stream["intervals"]["mean"].get<double>() * static_cast<double>(replayed.count - 1);
    }
    EXPECT_EQ(ReplayCounts(run.err)["replayed"], replayed.count) << run.err;

    // The display filter leaves the same datagrams that --port 9000 selects, so the one to port 53
    // is absent on both sides.
    const ChildResult shark = ChildProcess::Run(
        QOR_TSHARK, {"-r", path, "-Y", "udp.dstport == 9000", "-T", "fields", "-e", "frame.time_epoch"},
        {{"HOME", dir_.string()}});
    ASSERT_EQ(shark.status, 0) << shark.err;
    std::vector<std::int64_t> stamps;
    for (const auto& line : Lines(shark.out)) stamps.push_back(Nanos(line));
    ExpectSameFigures(replayed, FromStamps(stamps), "tshark");

    // libpcap refuses a second interface on another link, and a second section on raw IP (it
    // takes the file's number for the link, 101, for another link than its own, 12): tcpdump
    // reads the rest. Its stamps since the first packet (-ttttt), as its -tt stops at 2038.
    const ChildResult dump = ChildProcess::Run(QOR_TCPDUMP, {"-r", path, "--nano", "-ttttt", "-nn"});
    const std::string name = file;
    // The skip needs both the exact complaint and one of the three files it is expected for. The
    // same message on another file, or another failure on these, still fails the test.
    if (dump.status != 0 && dump.err.find("different from the type of the first interface") != std::string::npos &&
        (name == "sections-raw.pcapng" || name == "interfaces.pcapng" || name == "resolutions.pcapng"))
      continue;
    ASSERT_EQ(dump.status, 0) << dump.err << dump.out;
    stamps.clear();
    for (const auto& line : Lines(dump.out)) {
      // tcpdump is given no filter, so the datagram to port 53 is in its output and is passed over
      // here.
      if (line.find(" > 127.0.0.1.9000: UDP") == std::string::npos) continue;
      int hours = 0, minutes = 0;
      char seconds[32] = {};
      ASSERT_EQ(std::sscanf(line.c_str(), " %d:%d:%31s", &hours, &minutes, seconds), 3) << line;
      // The stamps count from the first packet, which is enough because only their differences are
      // used. A line starting 00:01:05.250000000 gives 65 s and 250000000 ns.
      stamps.push_back((hours * 3600 + minutes * 60) * Second + Nanos(seconds));
    }
    ExpectSameFigures(replayed, FromStamps(stamps), "tcpdump");
  }
}

// A stamp past what 64 bits of nanoseconds hold is held at the largest, not wrapped; the
// intervals before it stay exact, in the report as on the panel (which leaves out the first).
TEST_F(Replay, aStampNearTwoToTheSixtyThreeNanosecondsSaturates) {
  constexpr std::uint64_t Top = std::numeric_limits<std::int64_t>::max();
  Section section{{Interface{DLT_RAW, 9}}, {}};
  // The first four stamps leave gaps of 10, 30 and 20 ms. The last is the largest unsigned value,
  // which a signed stamp cannot hold; held at Top it comes 30 ms after the fourth, while a wrapped
  // one would lie before it.
  for (std::uint64_t units : {Top - 90'000'000, Top - 80'000'000, Top - 50'000'000, Top - 30'000'000, ~std::uint64_t{0}})
    section.packets.push_back({0, units, Frame(DLT_RAW, Ipv4({.payload = RootPose(1)}))});
  ASSERT_TRUE(WriteBytes(Path("top.pcapng"), PcapngBytes({section})));
  const ChildResult run = RunVRMonitor({"--replay", Path("top.pcapng"), "--port", "9000", "--headless", "--watch",
                                        "Root", "--report", Path("report.json")});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(ReplayCounts(run.err)["replayed"], 5) << run.err;
  // The panel's smallest is 20 ms because it leaves out the first gap of 10; the report below
  // keeps it and gives 10.
  EXPECT_EQ(SummaryFields(run.out)["intervals"], "4, smallest 20 ms, largest 30 ms");
  const json report = json::parse(ReadFile(Path("report.json")));
  const json& root = report["streams"][0];
  ASSERT_EQ(root["name"], "Root");
  EXPECT_NEAR(root["intervals"]["min"].get<double>(), 10, 1e-6);
  EXPECT_NEAR(root["intervals"]["max"].get<double>(), 30, 1e-6);
  // The mean times the four intervals is the whole span: 10 + 30 + 20 + 30 = 90 ms.
  EXPECT_NEAR(root["intervals"]["mean"].get<double>() * 4, 90, 1e-3);
}

TEST_F(Replay, aMalformedCaptureNamesItsCauseAndOffsetAndFailsTheRun) {
  // The second record is the one to port 53. A fault in the third record therefore leaves exactly
  // one datagram replayed, and so does a fault in the second.
  const auto datagrams = Steps(DLT_RAW, Start, {10'000, 10'000, 10'000});  // 5 records, 4 to port 9000
  Section good{{Interface{DLT_RAW}}, {}};
  for (const auto& r : datagrams) good.packets.push_back({0, static_cast<std::uint64_t>(r.stampNanos), r.bytes});
  const std::string ng = PcapngBytes({good});
  // The size of a packet block: 32 bytes around the data, which is padded to a multiple of 4. 32
  // bytes of data make a block of 64, and 33 would make one of 68.
  const auto blockOf = [&](size_t i) { return 32 + ((datagrams[i].bytes.size() + 3) & ~size_t{3}); };
  // After the section header (28 bytes) and the interface (44), the third packet block is
  // where each fault is put.
  const size_t thirdAt = 28 + 44 + blockOf(0) + blockOf(1), sizeOfBlock = blockOf(2);
  // Returns a changed copy, so each case starts from the good capture and carries one fault. The
  // value is written in the machine's own byte order.
  const auto patched = [&](size_t at, std::uint32_t value) {
    std::string bytes = ng;
    std::memcpy(bytes.data() + at, &value, 4);
    return bytes;
  };
  ASSERT_TRUE(WritePcap(Path("classic.pcap"), DLT_RAW, datagrams));
  std::string classic = ReadFile(Path("classic.pcap"));
  // The second record's captured length, grown past any snap length.
  const size_t secondRecord = 24 + 16 + datagrams[0].bytes.size();
  const std::uint32_t huge = 300'000;
  // The captured length is the third 4-byte field of a record header, after the seconds and the
  // fraction, hence 8 bytes in.
  std::memcpy(classic.data() + secondRecord + 8, &huge, 4);
  const std::string at = " at byte " + std::to_string(thirdAt);

  struct Case {
    const char* name;
    std::string bytes;
    int status;
    std::string says;
    long replayed;
  };
  // In a pcapng block the length is at offset 4 and repeated in the last 4 bytes, and a packet
  // block's interface number is at offset 8. 64 << 20 is the 67108864 in its message. Only the
  // last case is a file that simply stops, so it alone ends with status 0.
  const Case cases[] = {
      {"closing-length", patched(thirdAt + sizeOfBlock - 4, 999), 1,
       ": a block whose closing length (999) does not match its opening length (" + std::to_string(sizeOfBlock) + ")" + at, 1},
      {"odd-length", patched(thirdAt + 4, 13), 1, ": a block length of 13, which no block can have" + at, 1},
      {"huge-block", patched(thirdAt + 4, 64u << 20), 1, ": a block of 67108864 bytes, over the 16777216 a block may hold" + at, 1},
      {"unknown-interface", patched(thirdAt + 8, 5), 1,
       ": a packet of interface 5, which its section does not describe (it describes 1)" + at, 1},
      {"record-over-snap-length", classic, 1,
       ": a record of 300000 bytes, over the 262144 bytes a record may hold (the snap length is 65535) at byte " +
           std::to_string(secondRecord),
       1},
      {"cut-inside-a-block", ng.substr(0, thirdAt + 20), 0, " ends inside a block" + at + " (truncated)", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = Path(std::string(c.name) + ".cap");
    ASSERT_TRUE(WriteBytes(file, c.bytes));
    const ChildResult run = RunVRMonitor({"--replay", file, "--port", "9000", "--headless", "--watch", "Root"});
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_NE(run.err.find("replay: " + file + c.says), std::string::npos) << run.err;
    if (c.status) {
      EXPECT_NE(run.err.find("the rest is not read, 1 datagrams replayed before it"), std::string::npos) << run.err;
    }
    EXPECT_EQ(ReplayCounts(run.err)["replayed"], c.replayed) << run.err;
    // Malformed and truncated are kept apart: a fault in the contents fails the run and adds
    // nothing to the truncated count, while a file that ends early counts 1 there.
    EXPECT_EQ(ReplayCounts(run.err)["truncated"], c.status ? 0 : 1) << run.err;
    // The summary is printed even when the capture turned out to be malformed, so what was
    // replayed before the fault is not lost.
    EXPECT_EQ(SummaryFields(run.out)["source"].rfind("replay of ", 0), 0u) << run.out;
  }
}

// A FIFO no one writes to yet holds neither the open nor the signals: each ends the run at
// once, with its summary.
TEST_F(Replay, aFifoWithoutAWriterIsEndedByASignalWithItsSummary) {
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(signal);
    ChildProcess child(VRMONITOR_BINARY, {"--replay", Path("fifo"), "--headless", "--watch", "Root"});
    // Waits until the run says it is waiting for the pipe, so the signal meets it in that state
    // and not while it is still starting up.
    EXPECT_NE(child.WaitForErrLine("to bring a capture", std::chrono::seconds(20)), "");
    child.Signal(signal);
    const ChildResult run = child.Wait(std::chrono::seconds(10));
    // Being ended by a signal while waiting is a normal end: status 0, zero packets and the usual
    // summary, for each of the three signals.
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("replay: the run ended while waiting for more of " + Path("fifo")), std::string::npos) << run.err;
    EXPECT_EQ(ReplayCounts(run.err)["packets"], 0) << run.err;
    EXPECT_EQ(SummaryFields(run.out)["source"], "replay of " + Path("fifo") + ", built-in VMC map") << run.out;
  }
  // Discovery reads a capture twice, which a pipe cannot give.
  const ChildResult twice = RunVRMonitor({"--replay", Path("fifo"), "--discover", "1s", "--headless"});
  // Still no writer on the pipe, so this also shows that the refusal comes before any attempt to
  // wait for data.
  EXPECT_EQ(twice.status, 2);
  EXPECT_EQ(twice.err, "vrmonitor: --discover: a pipe cannot be read twice; replay a file\n");
}

}  // namespace
