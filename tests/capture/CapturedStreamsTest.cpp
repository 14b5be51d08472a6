// Every stream's figures held against tcpdump's capture of the same traffic. A VMC performer
// (bundles with serials, bones and blend shapes, a tracker and a blend shape that start late)
// and a controller surface (plain addresses, with gaps) send while tcpdump captures on lo; the
// capture is read back with tshark's OSC dissector, not with the program's own parser, and each
// stream's count and intervals are worked out from its stamps. The program's --report must say
// the same in every mode: the built-in map, discovery, and a replay of the capture with the
// built-in map, with a device map whose types share messages, and with discovery.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "CaptureFiles.h"
#include "ChildProcess.h"
#include "OscSenders.h"
#include "RunOutput.h"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

// One message as the capture holds it: its packet's stamp, its address, and its first argument
// when that is a string (the key a map may split on).
struct CapturedMessage {
  std::int64_t stamp = 0;
  std::string address;
  std::optional<std::string> key;
};

struct Capture {
  std::int64_t datagrams = 0;
  std::vector<CapturedMessage> messages;
};

// "1798083570.868589687" to nanoseconds, exactly.
std::int64_t Nanos(const std::string& text) {
  const size_t dot = text.find('.');
  std::string fraction = dot == std::string::npos ? "" : text.substr(dot + 1);
  fraction.resize(9, '0');
  return std::stoll(text.substr(0, dot)) * 1'000'000'000 + std::stoll(fraction);
}

// tshark's JSON turns a field heard once into a value and one heard more often into an array.
const json& First(const json& field) { return field.is_array() ? field.front() : field; }

// The messages of one dissected OSC packet in order, through nested bundles.
void CollectMessages(const json& node, std::int64_t stamp, std::vector<CapturedMessage>& out) {
  if (node.is_array()) {
    for (const json& element : node) CollectMessages(element, stamp, out);
    return;
  }
  if (!node.is_object()) return;
  if (node.contains("osc.message.header")) {
    const json& header = node["osc.message.header"];
    CapturedMessage message{stamp, First(header["osc.message.header.path"]).get<std::string>(), std::nullopt};
    const std::string format = header.contains("osc.message.header.format")
                                   ? First(header["osc.message.header.format"]).get<std::string>()
                                   : std::string();
    if (format.size() > 1 && format[1] == 's' && node.contains("osc.message.string"))
      message.key = First(node["osc.message.string"]).get<std::string>();
    out.push_back(std::move(message));
    return;
  }
  for (const auto& [name, child] : node.items())
    if (name == "osc.bundle" || name == "osc.message") CollectMessages(child, stamp, out);
}

// A stream as the capture has it: every stamp of the messages it takes.
struct Truth {
  std::map<std::string, std::vector<std::int64_t>> streams;
  std::int64_t messages = 0;
  std::int64_t taken = 0;   // messages at least one type took
  std::int64_t shared = 0;  // over the messages, the types that took each beyond the first
};

// Which streams take a message: names, none for a message that no type takes.
using Takers = std::function<std::vector<std::string>(const CapturedMessage&)>;

Truth Expect(const Capture& capture, const Takers& takers) {
  Truth truth;
  for (const auto& message : capture.messages) {
    ++truth.messages;
    const auto names = takers(message);
    if (names.empty()) continue;
    ++truth.taken;
    truth.shared += static_cast<std::int64_t>(names.size()) - 1;
    for (const auto& name : names) truth.streams[name].push_back(message.stamp);
  }
  return truth;
}

// How the built-in VMC map names what the performer sends: one type per address, and where
// the first argument names a bone, a blend shape or a device, one per name.
struct VmcName {
  const char* address;
  const char* name;
  bool byKey;
};
constexpr VmcName VmcNames[] = {
    {"/VMC/Ext/OK", "OK", false},          {"/VMC/Ext/T", "Time", false},
    {"/VMC/Ext/Root/Pos", "Root", false},  {"/VMC/Ext/Bone/Pos", "Bone", true},
    {"/VMC/Ext/Blend/Val", "Blend", true}, {"/VMC/Ext/Blend/Apply", "Blend apply", false},
    {"/VMC/Ext/Cam", "Camera", false},     {"/VMC/Ext/Hmd/Pos", "Hmd", true},
    {"/VMC/Ext/Con/Pos", "Controller", true}, {"/VMC/Ext/Tra/Pos", "Tracker", true},
    {"/VMC/Ext/Tra/Pos/Local", "Local tracker", true},
};

std::optional<std::string> VmcStream(const CapturedMessage& message) {
  for (const auto& row : VmcNames)
    if (message.address == row.address) {
      if (!row.byKey) return std::string(row.name);
      if (!message.key) return std::nullopt;
      return std::string(row.name) + " " + *message.key;
    }
  return std::nullopt;
}

// With the built-in map, what it does not name is not taken.
std::vector<std::string> VmcMapTakers(const CapturedMessage& message) {
  if (auto name = VmcStream(message)) return {*name};
  return {};
}

// Discovery names the rest by address (the surface sends no strings).
std::vector<std::string> DiscoveryTakers(const CapturedMessage& message) {
  if (auto name = VmcStream(message)) return {*name};
  return {message.address};
}

// A device map in which a keyless type and a keyed one share an address, and a type is never
// sent to.
struct MapType {
  const char* name;
  const char* address;
  const char* key;
};
constexpr MapType DeviceMapTypes[] = {
    {"Hips", "/VMC/Ext/Bone/Pos", "Hips"},
    {"Every bone", "/VMC/Ext/Bone/Pos", nullptr},
    {"First tracker", "/VMC/Ext/Tra/Pos", "LHR-T1"},
    {"Fader", "/1/fader1", nullptr},
    {"Accelerometer", "/accxyz", nullptr},
    {"Never sent", "/never/sent", nullptr},
};

std::vector<std::string> DeviceMapTakers(const CapturedMessage& message) {
  std::vector<std::string> names;
  for (const auto& type : DeviceMapTypes)
    if (message.address == type.address && (!type.key || message.key == type.key)) names.push_back(type.name);
  return names;
}

std::string DeviceMapJson(int port) {
  json events = json::array();
  for (const auto& type : DeviceMapTypes) {
    json event = {{"name", type.name}, {"address", type.address}};
    if (type.key) event["key"] = type.key;
    events.push_back(event);
  }
  return json{{"broker", {{"host", "127.0.0.1"}, {"port", port}}},
              {"drivers", json::array({{{"id", 1}, {"name", "Rig"}, {"events", events}}})}}
      .dump(2);
}

// Nearest-rank median and the largest of a stream's intervals, in milliseconds.
std::pair<double, double> MedianAndLargest(const std::vector<std::int64_t>& stamps) {
  std::vector<std::int64_t> intervals;
  for (size_t i = 1; i < stamps.size(); ++i) intervals.push_back(stamps[i] - stamps[i - 1]);
  std::sort(intervals.begin(), intervals.end());
  const size_t rank = (intervals.size() + 1) / 2;
  return {intervals[rank - 1] / 1e6, intervals.back() / 1e6};
}

bool Close(double shown, double truth) { return std::abs(shown - truth) <= 0.01 * truth + 0.05; }

std::string Figure(const json& value) { return value.is_null() ? "null" : value.dump(); }

// Every way the report departs from the capture, one line each; empty when it agrees.
std::vector<std::string> Disagreements(const json& report, const Truth& truth) {
  std::vector<std::string> found;
  std::map<std::string, const json*> shown;
  std::int64_t counted = 0;
  for (const json& stream : report["streams"]) {
    const std::string name = stream["name"];
    if (!shown.emplace(name, &stream).second) found.push_back(name + ": listed twice");
    counted += stream["count"].get<std::int64_t>();
  }
  for (const auto& [name, stamps] : truth.streams) {
    const auto at = shown.find(name);
    const std::int64_t count = static_cast<std::int64_t>(stamps.size());
    if (at == shown.end()) {
      found.push_back(name + ": missing, the capture has " + std::to_string(count));
      continue;
    }
    const json& stream = *at->second;
    std::ostringstream line;
    if (stream["count"] != count) line << " count " << stream["count"] << " for " << count << ";";
    if (count >= 2) {
      const auto [median, largest] = MedianAndLargest(stamps);
      const json& intervals = stream["intervals"];
      if (intervals["count"] != count - 1) line << " intervals " << intervals["count"] << " for " << count - 1 << ";";
      if (!intervals["p50"].is_number() || !Close(intervals["p50"], median))
        line << " median " << Figure(intervals["p50"]) << " ms for " << median << ";";
      if (!intervals["max"].is_number() || !Close(intervals["max"], largest))
        line << " largest " << Figure(intervals["max"]) << " ms for " << largest << ";";
    }
    if (stream["outOfOrder"] != 0) line << " out of order " << stream["outOfOrder"] << ";";
    if (!line.str().empty()) found.push_back(name + ":" + line.str());
  }
  for (const auto& [name, stream] : shown)
    if (!truth.streams.count(name) && (*stream)["count"] != 0)
      found.push_back(name + ": count " + (*stream)["count"].dump() + ", the capture has none");
  if (counted != truth.taken + truth.shared)
    found.push_back("the streams add up to " + std::to_string(counted) + " for " + std::to_string(truth.taken) +
                    " messages taken and " + std::to_string(truth.shared) + " shared");
  return found;
}

// Every fate of the report's traffic, those that make no event (an empty bundle counts as one
// message) apart.
constexpr const char* TakenFates[] = {"delivered", "waiting", "notWatched", "queueFull", "unsubscribed"};
constexpr const char* UntakenFates[] = {"emptyBundle", "notAllowed", "unknownAddress", "notMapped",
                                        "discoveryFull", "malformed", "oversized"};

// The report's traffic totals against the capture's, and against its own streams: every
// message read once and in one fate, and the streams' counts adding up to the messages taken
// plus those shared.
std::vector<std::string> TotalsDisagreements(const json& report, const Capture& capture, const Truth& truth) {
  if (!report.contains("traffic") || !report["traffic"].is_object()) return {"the report has no traffic totals"};
  const json& traffic = report["traffic"];
  std::vector<std::string> found;
  // A figure at the top of the record, or among its drops.
  auto figure = [&](const std::string& key) -> std::optional<std::int64_t> {
    const json& drops = traffic.contains("drops") ? traffic["drops"] : json::object();
    const json& value = traffic.contains(key) ? traffic[key] : drops.contains(key) ? drops[key] : json();
    if (!value.is_number_integer()) {
      found.push_back("traffic: no '" + key + "'");
      return std::nullopt;
    }
    return value.get<std::int64_t>();
  };
  auto check = [&](const std::string& key, std::int64_t expected) {
    const auto value = figure(key);
    if (value && *value != expected)
      found.push_back("traffic: " + key + " " + std::to_string(*value) + " for " + std::to_string(expected));
    return value;
  };
  check("datagrams", capture.datagrams);
  const auto received = check("received", truth.messages);
  const auto taken = check("taken", truth.taken);
  const auto shared = check("shared", truth.shared);
  std::int64_t inFates = 0, untaken = 0;
  for (const char* fate : TakenFates) inFates += figure(fate).value_or(0);
  for (const char* fate : UntakenFates) untaken += figure(fate).value_or(0);
  inFates += untaken;
  if (!received || !taken || !shared) return found;
  if (inFates != *received)
    found.push_back("traffic: the fates add up to " + std::to_string(inFates) + " for " + std::to_string(*received) +
                    " received");
  if (*taken != *received - untaken)
    found.push_back("traffic: taken " + std::to_string(*taken) + ", its fates say " + std::to_string(*received - untaken));
  std::int64_t counted = 0;
  for (const json& stream : report["streams"]) counted += stream["count"].get<std::int64_t>();
  if (counted != *taken + *shared)
    found.push_back("the report's streams add up to " + std::to_string(counted) + ", its totals to " +
                    std::to_string(*taken) + " taken and " + std::to_string(*shared) + " shared");
  return found;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += "\n  " + line;
  return text;
}

// The receive queue of the UDP socket bound to port on loopback, from the kernel's table.
std::optional<long> ReceiveQueue(int port) {
  std::ifstream table("/proc/net/udp");
  std::string line;
  std::getline(table, line);
  char local[16];
  std::snprintf(local, sizeof local, "0100007F:%04X", port);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, address, remote, state, queues;
    fields >> slot >> address >> remote >> state >> queues;
    if (address == local) return std::stol(queues.substr(queues.find(':') + 1), nullptr, 16);
  }
  return std::nullopt;
}

// The event types of the summary's catalogue ("  4 Blend shapes: Blend, Blend Neutral, ...").
std::vector<std::string> CatalogueNames(const std::string& summary) {
  std::vector<std::string> names;
  bool inside = false;
  for (const auto& line : Lines(summary)) {
    if (line.rfind("catalogue: ", 0) == 0) {
      inside = true;
      continue;
    }
    if (!inside) continue;
    const size_t colon = line.find(": ");
    if (line.rfind("  ", 0) != 0 || colon == std::string::npos) break;
    std::istringstream events(line.substr(colon + 2));
    for (std::string name; std::getline(events, name, ',');) names.push_back(name.substr(name[0] == ' ' ? 1 : 0));
  }
  return names;
}

class CapturedStreams : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!*QOR_TCPDUMP || !*QOR_TSHARK) GTEST_SKIP() << "tcpdump and tshark are needed (scripts/setup.sh installs them)";
    dir_ = fs::temp_directory_path() / ("vrmonitor-captured-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  // Runs the program headless on a port of its own with the arguments, tcpdump capturing what
  // is sent to it, while the performer and the surface send for about two and a half seconds.
  // The late tracker and blend shape start once the panel is open: at the line that ends
  // discovery when discovering, else a second in. Sets port_, capture_ and report_; skips
  // where capturing is not permitted. tcpdump itself may lose packets on a loaded machine (its
  // own count says so): such a capture measures nothing, and the run is made again, up to three
  // times.
  void LiveRun(const std::vector<std::string>& args, bool discovering) {
    std::string lost;
    for (int attempt = 0; attempt < 3; ++attempt) {
      bool complete = false;
      ASSERT_NO_FATAL_FAILURE(LiveRunOnce(args, discovering, &complete, &lost));
      if (complete || IsSkipped()) return;
    }
    FAIL() << "tcpdump lost packets in three runs:\n" << lost;
  }

  void LiveRunOnce(const std::vector<std::string>& args, bool discovering, bool* complete, std::string* lost) {
    std::vector<std::string> full = {"--osc", "127.0.0.1:0", "--headless", "--for", "60s", "--report", Path("live.json")};
    full.insert(full.end(), args.begin(), args.end());
    ChildProcess program(VRMONITOR_BINARY, full);
    std::smatch m;
    const std::string listening = program.WaitForErrLine("listening for OSC on ", 20s);
    ASSERT_TRUE(std::regex_search(listening, m, std::regex(R"(127\.0\.0\.1:(\d+))"))) << program.Wait(5s).err;
    port_ = std::stoi(m[1]);

    // Immediate mode: where the kernel's packet ring never times a block out (some virtual
    // machines), buffered capture would hand over nothing.
    ChildProcess tcpdump(QOR_TCPDUMP, {"-i", "lo", "--immediate-mode", "--time-stamp-precision", "nano", "-B", "65536",
                                       "-U", "-w", Path("capture.pcap"), "udp", "and", "dst", "port",
                                       std::to_string(port_)});
    if (tcpdump.WaitForErrLine("listening on", 10s).empty()) {
      const ChildResult failed = tcpdump.Wait(5s);
      program.Signal(SIGTERM);
      program.Wait(10s);
      GTEST_SKIP() << "capturing on lo is not permitted here: " << failed.err;
    }

    size_t sent = 0;
    {
      using namespace oscsenders;
      Player performer(port_, [](Peer& peer, int frame) { VmcFrame(peer, frame); }, 16667us);
      // A surface that goes quiet for 210 ms after every 18 frames.
      Player surface(port_, [](Peer& peer, int frame) {
        if (frame % 25 < 18) SurfaceFrame(peer, frame);
      }, 30ms);
      const auto start = std::chrono::steady_clock::now();
      if (discovering) {
        ASSERT_FALSE(program.WaitForErrLine("heard ", 20s).empty()) << program.Wait(5s).err;
      } else {
        std::this_thread::sleep_for(1s);
      }
      Player late(port_, [](Peer& peer, int) {
        lo_bundle bundle = lo_bundle_new(LO_TT_IMMEDIATE);
        lo_bundle_add_message(bundle, "/VMC/Ext/Tra/Pos", Pose("LHR-T4", {4, 40, 0, 0, 0, 0, 1}));
        lo_message blend = lo_message_new();
        lo_message_add_string(blend, "Surprised");
        lo_message_add_float(blend, 0.25f);
        lo_bundle_add_message(bundle, "/VMC/Ext/Blend/Val", blend);
        peer.Bundle(bundle);
      }, 25ms);
      std::this_thread::sleep_until(std::max(start + 2500ms, std::chrono::steady_clock::now() + 1s));
      for (Player* player : {&performer, &surface, &late}) player->Stop();
      sent = static_cast<size_t>(performer.Sent() + surface.Sent() + late.Sent());
    }
    // Everything sent has been read once the program's receive queue is empty, and captured once
    // tcpdump's file holds every datagram (its packet socket is served apart from the program's).
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while ((ReceiveQueue(port_).value_or(0) != 0 || capturetest::PcapPacketsSoFar(Path("capture.pcap")) < sent) &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    tcpdump.Signal(SIGINT);
    const ChildResult dumped = tcpdump.Wait(10s);
    program.Signal(SIGINT);
    const ChildResult run = program.Wait(30s);
    ASSERT_EQ(run.status, 0) << run.err;
    summary_ = run.out;
    // tcpdump's own count of what the kernel held back from it: a capture with holes is no
    // measure of anything.
    if (("\n" + dumped.err).find("\n0 packets dropped by kernel") == std::string::npos) {
      *lost = dumped.err;
      return;
    }
    ReadCapture(Path("capture.pcap"));
    report_ = ReadReport(Path("live.json"));
    *complete = true;
  }

  // tshark's reading of the capture, with its OSC dissector.
  void ReadCapture(const std::string& file) {
    const ChildResult run = ChildProcess::Run(QOR_TSHARK, {"-r", file, "--enable-heuristic", "osc_udp", "-T", "json",
                                                           "--no-duplicate-keys", "-J", "frame osc"},
                                              {{"HOME", dir_.string()}});
    ASSERT_EQ(run.status, 0) << run.err;
    capture_ = {};
    for (const json& packet : json::parse(run.out)) {
      const json& layers = packet["_source"]["layers"];
      ++capture_.datagrams;
      ASSERT_TRUE(layers.contains("osc")) << "tshark read packet " << capture_.datagrams << " as no OSC";
      CollectMessages(layers["osc"], Nanos(First(layers["frame"]["frame.time_epoch"])), capture_.messages);
    }
    ASSERT_GT(capture_.datagrams, 100);
  }

  json ReadReport(const std::string& path) {
    std::ifstream file(path);
    EXPECT_TRUE(file) << path;
    return file ? json::parse(file) : json();
  }

  // Replays the live run's capture with the arguments and returns its report.
  json Replay(const std::vector<std::string>& args) {
    std::vector<std::string> full = {"--replay", Path("capture.pcap"), "--port", std::to_string(port_), "--headless",
                                     "--report", Path("replay.json")};
    full.insert(full.end(), args.begin(), args.end());
    const ChildResult run = RunVRMonitor(full);
    EXPECT_EQ(run.status, 0) << run.err;
    summary_ = run.out;
    return ReadReport(Path("replay.json"));
  }

  void ExpectTheCapture(const std::string& mode, const json& report, const Takers& takers,
                        const std::vector<std::string>& unheard = {}) {
    // The traffic holds what the comparison is about, or it shows nothing.
    ASSERT_GT(std::count_if(capture_.messages.begin(), capture_.messages.end(),
                            [](const CapturedMessage& m) { return m.key == "LHR-T4"; }),
              10);
    const Truth truth = Expect(capture_, takers);
    const auto streams = Disagreements(report, truth);
    EXPECT_TRUE(streams.empty()) << mode << ": " << streams.size() << " streams disagree with the capture:" << Joined(streams)
                                 << "\nsummary:\n" << summary_;
    auto totals = TotalsDisagreements(report, capture_, truth);
    const std::string events = SummaryFields(summary_)["events"];
    if (events.rfind("received " + std::to_string(truth.messages) + ",", 0) != 0)
      totals.push_back("summary: " + events + " for " + std::to_string(truth.messages) + " messages");
    EXPECT_TRUE(totals.empty()) << mode << ": the totals disagree with the capture:" << Joined(totals);
    // Every type of the catalogue is listed, those the traffic never had at 0.
    const auto& listed = report["streams"];
    auto find = [&](const std::string& name) {
      return std::find_if(listed.begin(), listed.end(), [&](const json& s) { return s["name"] == name; });
    };
    const auto catalogue = CatalogueNames(summary_);
    EXPECT_GE(catalogue.size(), 6u) << summary_;
    for (const auto& name : catalogue)
      EXPECT_NE(find(name), listed.end()) << mode << ": " << name << " is in the catalogue but not in the report";
    for (const auto& name : unheard) {
      const auto at = find(name);
      EXPECT_TRUE(at != listed.end() && (*at)["count"] == 0) << mode << ": " << name << " is not listed with count 0";
    }
  }

  fs::path dir_;
  int port_ = 0;
  Capture capture_;
  json report_;
  std::string summary_;
};

// The built-in map's generic lines, and types the performer never sends.
const std::vector<std::string> VmcUnheard = {"Tracker", "Blend", "Hmd", "Blend Neutral", "Key", "Local hmd"};

TEST_F(CapturedStreams, aRunOnTheVmcMapCountsWhatTheCaptureHolds) {
  ASSERT_NO_FATAL_FAILURE(LiveRun({"--map", "vmc"}, false));
  if (IsSkipped()) return;
  ExpectTheCapture("--map vmc", report_, VmcMapTakers, VmcUnheard);
}

TEST_F(CapturedStreams, aDiscoveringRunCountsWhatTheCaptureHolds) {
  ASSERT_NO_FATAL_FAILURE(LiveRun({"--discover", "1s"}, true));
  if (IsSkipped()) return;
  ExpectTheCapture("discovery", report_, DiscoveryTakers);
}

// The replays read the capture that tcpdump took of a run on the built-in map.
TEST_F(CapturedStreams, replaysOfTheCaptureCountWhatItHolds) {
  ASSERT_NO_FATAL_FAILURE(LiveRun({"--map", "vmc"}, false));
  if (IsSkipped()) return;
  { std::ofstream(Path("rig.json")) << DeviceMapJson(port_); }
  struct Mode {
    const char* name;
    std::vector<std::string> args;
    Takers takers;
    std::vector<std::string> unheard;
  };
  const Mode modes[] = {
      {"the built-in map", {}, VmcMapTakers, VmcUnheard},
      {"a device map", {"--devices", Path("rig.json")}, DeviceMapTakers, {"Never sent"}},
      // Shorter than the second before the late keys start, so that they come after it.
      {"discovery", {"--discover", "500ms"}, DiscoveryTakers, {}},
  };
  for (const Mode& mode : modes) {
    ExpectTheCapture(std::string("replay with ") + mode.name, Replay(mode.args), mode.takers, mode.unheard);
  }
}

}  // namespace
