// The real vrmonitor binary listening for OSC on loopback, fed by real senders: liblo's oscsend,
// bundles made with liblo, raw datagrams, and a flood.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <lo/lo.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <thread>

#include "ChildProcess.h"
#include "OscTestSupport.h"
#include "RunOutput.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr const char* TrackerPose = "   1.00,   2.00,   3.00,   0.00,   0.00,   0.00,   1.00";

using osctest::Sender;

using osctest::Serialise;

// The hips' pose: a bone, keyed by its name.
std::string HipsMessage(float x, float y = 2, float z = 3) {
  lo_message message = lo_message_new();
  lo_message_add_string(message, "Hips");
  for (float value : {x, y, z, 0.f, 0.f, 0.f, 1.f}) lo_message_add_float(message, value);
  return Serialise("/VMC/Ext/Bone/Pos", message);
}

// A headless run on a port the system picks, and what it left behind.
class OscRun : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vrmonitor-osc-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  // Starts the program (watching watch, unless empty) and waits until it says where it listens; the port then, 0 on failure.
  // What is sent from then on waits in the socket until the panel is open and watching.
  int Launch(const std::vector<std::string>& args, const std::string& watch, const std::string& runFor = "1s") {
    std::vector<std::string> full = {"--osc", "127.0.0.1:0", "--headless", "--for", runFor, "--dump", Path("scene.json")};
    if (!watch.empty()) full.insert(full.end(), {"--watch", watch});
    full.insert(full.end(), args.begin(), args.end());
    // Under AddressSanitizer freed memory is held back (256 MiB by default) to catch late
    // use, which a flood of messages turns into growth; a small hold-back keeps what the
    // memory checks see the program's own.
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string asanOptions = std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "quarantine_size_mb=4";
    child_ = std::make_unique<ChildProcess>(VRMONITOR_BINARY, full, std::map<std::string, std::string>{{"ASAN_OPTIONS", asanOptions}});
    if (!child_->Started()) return 0;
    listening_ = child_->WaitForErrLine("listening for OSC on ", 20s);
    std::smatch m;
    if (!std::regex_search(listening_, m, std::regex(R"(on 127\.0\.0\.1:(\d+) \(receive buffer (\d+) bytes)")))
      return 0;
    return std::stoi(m[1]);
  }

  // Waits for the end of the run, then reads its summary and its dump.
  void Finish() {
    run_ = child_->Wait(30s);
    fields_ = SummaryFields(run_.out);
    std::ifstream file(Path("scene.json"));
    if (file) shown_ = ShownTexts(json::parse(file, nullptr, false));
  }

  bool Shows(const std::string& text) const { return std::find(shown_.begin(), shown_.end(), text) != shown_.end(); }
  // A reference, so that a regex match can keep pointing into it.
  const std::string& Field(const std::string& key) {
    auto it = fields_.find(key);
    return it == fields_.end() ? fields_[key] = "(no " + key + ")" : it->second;
  }

  fs::path dir_;
  std::unique_ptr<ChildProcess> child_;
  std::string listening_;
  ChildResult run_;
  std::map<std::string, std::string> fields_;
  std::vector<std::string> shown_;
};

TEST_F(OscRun, vmcBonePoseFromOscsendShowsItsSevenDoubles) {
  const int port = Launch({"--map", "vmc"}, "Bone Hips");
  ASSERT_GT(port, 0) << listening_;
  EXPECT_EQ(osctest::OscSend(port, {"/VMC/Ext/Bone/Pos", "sfffffff", "Hips", "1", "2", "3", "0", "0", "0", "1"}), 0);
  Finish();
  ASSERT_EQ(run_.status, 0) << run_.err;
  // The one line on standard error says where; the summary on standard output stays clean.
  EXPECT_EQ(Lines(run_.err), std::vector<std::string>{listening_});
  EXPECT_EQ(listening_.rfind("vrmonitor: listening for OSC on 127.0.0.1:", 0), 0u) << listening_;

  EXPECT_TRUE(Shows("Prototype : 7D 0I 0B"));
  EXPECT_TRUE(Shows(TrackerPose));
  EXPECT_EQ(Field("source"), "OSC, built-in VMC map");
  EXPECT_EQ(Field("broker"), "127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(Field("watched"), "Bone Hips (7D 0I 0B)");
  EXPECT_EQ(Field("values"), std::string("doubles ") + TrackerPose);
  EXPECT_EQ(Field("events"), "received 1, delivered 1, waiting 0, not watched 0, dropped 0");
  EXPECT_EQ(fields_.count("dropped"), 0u) << "nothing to break down";
}

TEST_F(OscRun, deviceMapFileRoutesIntegersAndBooleans) {
  const std::string map = Path("pad.json");
  std::ofstream(map) << R"({"broker": {"host": "127.0.0.1", "port": 9}, "allow": ["10.9.9.9"],
    "drivers": [{"id": 40, "name": "Pad", "events": [
      {"name": "Button", "address": "/pad/button", "integers": 1, "booleans": 2}]}]})";
  // --osc wins over the map's broker; --allow over its list, which would refuse this sender.
  const int port = Launch({"--devices", map, "--allow", "127.0.0.1"}, "Button");
  ASSERT_GT(port, 0) << listening_;
  EXPECT_EQ(osctest::OscSend(port, {"/pad/button", "iTF", "7"}), 0);
  Finish();
  ASSERT_EQ(run_.status, 0) << run_.err;
  EXPECT_EQ(Field("source"), "OSC, device map " + map);
  EXPECT_EQ(Field("catalogue"), "1 driver");
  EXPECT_NE(run_.out.find("\n  40 Pad: Button\n"), std::string::npos) << run_.out;
  EXPECT_TRUE(Shows("Prototype : 0D 1I 2B"));
  EXPECT_TRUE(Shows("7"));
  EXPECT_TRUE(Shows("1,0"));
  EXPECT_EQ(Field("events"), "received 1, delivered 1, waiting 0, not watched 0, dropped 0");
}

// The report carries the traffic as the summary prints it, so that its reader alone sees the
// streams add up: two types on one address each take its messages (shared counts the second),
// and every datagram has a fate, an empty bundle too.
TEST_F(OscRun, theReportsTotalsAddUpToItsStreamsWithSharedMessages) {
  const std::string map = Path("pad.json"), report = Path("report.json");
  std::ofstream(map) << R"({"broker": {"host": "127.0.0.1", "port": 9},
    "drivers": [{"id": 40, "name": "Pad", "events": [
      {"name": "Fader", "address": "/pad/fader", "doubles": 1},
      {"name": "Fader copy", "address": "/pad/fader", "doubles": 1},
      {"name": "Knob", "address": "/pad/knob", "doubles": 1}]}]})";
  const int port = Launch({"--devices", map, "--report", report}, "Fader");
  ASSERT_GT(port, 0) << listening_;
  Sender sender;
  auto message = [](const char* path) {
    lo_message m = lo_message_new();
    lo_message_add_float(m, 0.5f);
    return Serialise(path, m);
  };
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(sender.Send(port, message("/pad/fader")));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(sender.Send(port, message("/pad/knob")));
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(sender.Send(port, message("/nobody")));
  ASSERT_TRUE(sender.Send(port, osctest::BundleOf({})));
  ASSERT_TRUE(sender.Send(port, std::string("/pad/fader\0\0,f\0\0", 16)));  // its float cut off
  Finish();
  ASSERT_EQ(run_.status, 0) << run_.err;
  EXPECT_EQ(Field("events"), "received 12, delivered 5, waiting 0, not watched 3, empty bundle 1, dropped 3");

  const json doc = json::parse(std::ifstream(report), nullptr, false);
  const json& traffic = doc["traffic"];
  ASSERT_TRUE(traffic.is_object()) << doc.dump();
  EXPECT_EQ(traffic["received"], 12);
  EXPECT_EQ(traffic["delivered"], 5);
  EXPECT_EQ(traffic["notWatched"], 3);
  EXPECT_EQ(traffic["emptyBundle"], 1);
  EXPECT_EQ(traffic["dropped"], 3);
  EXPECT_EQ(traffic["drops"]["unknownAddress"], 2);
  EXPECT_EQ(traffic["drops"]["malformed"], 1);
  EXPECT_EQ(traffic["datagrams"], 12);
  EXPECT_EQ(traffic["lostInTheKernel"], 0);
  EXPECT_EQ(traffic["stamps"], "receive");
  EXPECT_EQ(traffic["taken"], 8);
  EXPECT_EQ(traffic["shared"], 5);
  // What a reader of the report alone can check.
  std::int64_t fates = 0, drops = 0, counts = 0;
  for (const auto& [key, value] : traffic.items())
    if (key != "received" && key != "dropped" && key != "drops" && key != "datagrams" && key != "lostInTheKernel" &&
        key != "stamps" && key != "taken" && key != "shared")
      fates += value.get<std::int64_t>();
  for (const auto& [key, value] : traffic["drops"].items()) drops += value.get<std::int64_t>();
  for (const auto& stream : doc["streams"]) counts += stream["count"].get<std::int64_t>();
  EXPECT_EQ(drops, traffic["dropped"]);
  EXPECT_EQ(fates + drops, traffic["received"]);
  EXPECT_EQ(counts, traffic["taken"].get<std::int64_t>() + traffic["shared"].get<std::int64_t>());
}

TEST_F(OscRun, aDeviceMapAloneListensOnItsBrokersPort) {
  int free = 0;
  {
    Sender probe;  // a port the system just handed out, free again once closed
    free = probe.Port();
  }
  ASSERT_GT(free, 0);
  const std::string map = Path("pad.json");
  std::ofstream(map) << R"({"broker": {"host": "127.0.0.1", "port": )" << free << R"(},
    "drivers": [{"id": 40, "name": "Pad", "events": [{"name": "Button", "address": "/pad/button", "integers": 1}]}]})";
  child_ = std::make_unique<ChildProcess>(VRMONITOR_BINARY, std::vector<std::string>{"--devices", map, "--headless", "--for",
                                                                                     "1s", "--watch", "Button"});
  listening_ = child_->WaitForErrLine("listening for OSC on ", 20s);
  EXPECT_NE(listening_.find("127.0.0.1:" + std::to_string(free) + " "), std::string::npos) << listening_;
  EXPECT_EQ(osctest::OscSend(free, {"/pad/button", "i", "7"}), 0);
  Finish();
  ASSERT_EQ(run_.status, 0) << run_.err;
  EXPECT_EQ(Field("broker"), "127.0.0.1:" + std::to_string(free));
  EXPECT_EQ(Field("values"), "integers 7");
}

TEST_F(OscRun, bundleDeliversEveryMessageAndShowsTheLast) {
  const int port = Launch({"--map", "vmc"}, "Bone Hips");
  ASSERT_GT(port, 0) << listening_;
  lo_bundle bundle = lo_bundle_new(LO_TT_IMMEDIATE);
  for (float x : {7.f, 8.f, 1.f}) {
    lo_message message = lo_message_new();
    lo_message_add_string(message, "Hips");
    for (float value : {x, 2.f, 3.f, 0.f, 0.f, 0.f, 1.f}) lo_message_add_float(message, value);
    lo_bundle_add_message(bundle, "/VMC/Ext/Bone/Pos", message);
  }
  lo_address to = lo_address_new("127.0.0.1", std::to_string(port).c_str());
  EXPECT_GT(lo_send_bundle(to, bundle), 0) << lo_address_errstr(to);
  lo_address_free(to);
  lo_bundle_free_recursive(bundle);
  Finish();
  ASSERT_EQ(run_.status, 0) << run_.err;
  EXPECT_TRUE(Shows(TrackerPose));
  EXPECT_EQ(Field("events"), "received 3, delivered 3, waiting 0, not watched 0, dropped 0");
}

TEST_F(OscRun, keyedBoneReachesOnlyTheTypeOfItsKey) {
  const int port = Launch({"--map", "vmc"}, "Bone Hips");
  ASSERT_GT(port, 0) << listening_;
  // Hips first: were the key ignored, Spine's values would be the last shown.
  for (const char* bone : {"Hips", "Spine", "Tail"}) {
    const std::string x = std::string(bone) == "Hips" ? "1" : "9";
    EXPECT_EQ(osctest::OscSend(port, {"/VMC/Ext/Bone/Pos", "sfffffff", bone, x, "2", "3", "0", "0", "0", "1"}), 0);
  }
  Finish();
  ASSERT_EQ(run_.status, 0) << run_.err;
  EXPECT_EQ(Field("values"), std::string("doubles ") + TrackerPose);
  // Spine went to its own type, which nobody watches; no type takes the Tail, though its
  // address is known.
  EXPECT_EQ(Field("events"), "received 3, delivered 1, waiting 0, not watched 1, dropped 1");
  EXPECT_EQ(Field("dropped"), "not allowed 0, unknown address 0, not mapped 1, discovery full 0, malformed 0, oversized 0, queue full 0, unsubscribed 0, reader full 0");
}

// Each serial and each blend shape is a stream of its own, from its first message; the
// types that take every key stay in the catalogue and get none of them.
TEST_F(OscRun, vmcMapGivesEachSerialAndBlendShapeItsOwnStreamAndCountsEveryMessageOnce) {
  const int port = Launch({"--map", "vmc", "--report", Path("report.json")}, "Blend Blink");
  ASSERT_GT(port, 0) << listening_;
  Sender sender;
  for (int i = 0; i < 30; ++i) {
    lo_bundle bundle = lo_bundle_new(LO_TT_IMMEDIATE);
    for (const char* serial : {"LHR-1", "LHR-2"}) {
      lo_message pose = lo_message_new();
      lo_message_add_string(pose, serial);
      for (float value : {1.f, 2.f, 3.f, 0.f, 0.f, 0.f, 1.f}) lo_message_add_float(pose, value);
      lo_bundle_add_message(bundle, "/VMC/Ext/Tra/Pos", pose);
    }
    for (const char* shape : {"Blink", "MyShape"}) {
      lo_message value = lo_message_new();
      lo_message_add_string(value, shape);
      lo_message_add_float(value, 0.5f);
      lo_bundle_add_message(bundle, "/VMC/Ext/Blend/Val", value);
    }
    size_t size = 0;
    void* bytes = lo_bundle_serialise(bundle, nullptr, &size);
    EXPECT_TRUE(sender.Send(port, std::string(static_cast<char*>(bytes), size)));
    free(bytes);
    lo_bundle_free_recursive(bundle);
    std::this_thread::sleep_for(5ms);
  }
  Finish();
  ASSERT_EQ(run_.status, 0) << run_.err;
  std::ifstream file(Path("report.json"));
  const json report = json::parse(file);
  std::map<std::string, std::int64_t> counts;
  std::int64_t total = 0;
  for (const auto& stream : report["streams"]) {
    counts[stream["name"].get<std::string>()] = stream["count"].get<std::int64_t>();
    total += stream["count"].get<std::int64_t>();
  }
  for (const auto& [name, count] : std::map<std::string, std::int64_t>{
           {"Tracker LHR-1", 30}, {"Tracker LHR-2", 30}, {"Tracker", 0}, {"Blend Blink", 30}, {"Blend MyShape", 30}, {"Blend", 0}})
    EXPECT_EQ(counts[name], count) << name;
  EXPECT_EQ(total, 120) << "the streams add up to the messages";
  EXPECT_EQ(Field("events"), "received 120, delivered 30, waiting 0, not watched 90, dropped 0");
  // The panel's catalogue was built before they were heard; the service's has them now.
  EXPECT_NE(run_.out.find(", Tracker LHR-1, Tracker LHR-2\n"), std::string::npos) << run_.out;
}

// A serial not heard yet has no line: an error that says how to give it one.
TEST_F(OscRun, watchingASerialNotHeardYetIsAnErrorThatSuggestsDiscovery) {
  const ChildResult run =
      RunVRMonitor({"--osc", "127.0.0.1:0", "--map", "vmc", "--headless", "--for", "100ms", "--watch", "Tracker LHR-9"});
  EXPECT_EQ(run.status, 2) << run.err;
  EXPECT_NE(run.err.find("no event line 'Tracker LHR-9'"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("listen first with --discover"), std::string::npos) << run.err;
}

TEST_F(OscRun, badInputIsCountedByCauseAndAGoodMessageAfterItStillShows) {
  Sender allowed("127.0.0.2");
  ASSERT_TRUE(allowed.Ok()) << "cannot bind 127.0.0.2";
  const int port = Launch({"--map", "vmc", "--allow", "127.0.0.2"}, "Bone Hips");
  ASSERT_GT(port, 0) << listening_;

  std::mt19937 random(7);
  std::string noise(200, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  const std::string pose = HipsMessage(5);
  std::string wrongTag = pose;
  wrongTag[wrongTag.find(",sfffffff") + 3] = 'X';
  lo_message big = lo_message_new();
  for (int i = 0; i < 100; ++i) lo_message_add_float(big, static_cast<float>(i));
  lo_message stranger = lo_message_new();
  lo_message_add_int32(stranger, 1);
  for (const std::string& bad : {noise, pose.substr(0, 30), wrongTag, Serialise("/VMC/Ext/Bone/Pos", big),
                                 Serialise("/no/such/address", stranger)})
    EXPECT_TRUE(allowed.Send(port, bad));
  // A good message from a sender the list leaves out.
  EXPECT_EQ(osctest::OscSend(port, {"/VMC/Ext/Bone/Pos", "sfffffff", "Hips", "5", "5", "5", "0", "0", "0", "1"}), 0);
  EXPECT_TRUE(allowed.Send(port, HipsMessage(1)));
  Finish();

  ASSERT_EQ(run_.status, 0) << run_.err;
  EXPECT_EQ(Field("values"), std::string("doubles ") + TrackerPose);
  EXPECT_EQ(Field("events"), "received 7, delivered 1, waiting 0, not watched 0, dropped 6");
  EXPECT_EQ(Field("dropped"), "not allowed 1, unknown address 1, not mapped 0, discovery full 0, malformed 3, oversized 1, queue full 0, unsubscribed 0, reader full 0");
  EXPECT_EQ(Field("datagrams"), "read 7, lost in the kernel 0");
}

// The peak resident memory of a running process, in kilobytes; 0 when it cannot be read.
long PeakResidentKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

TEST_F(OscRun, floodOnOtherAddressesLeavesTheWatchedTypeFlowingInBoundedMemory) {
  const int port = Launch({"--map", "vmc"}, "Bone Hips", "2s");
  ASSERT_GT(port, 0) << listening_;
  const long before = PeakResidentKb(child_->Pid());

  // Flat out on an address no type takes, bounded in count and in time.
  std::atomic<long> flooded{0};
  std::thread flood([&] {
    Sender sender;
    lo_message message = lo_message_new();
    lo_message_add_float(message, 0.5f);
    const std::string bytes = Serialise("/flood/noise", message);
    const auto end = std::chrono::steady_clock::now() + 1500ms;
    long sent = 0;
    while (sent < 5'000'000 && std::chrono::steady_clock::now() < end) {
      for (int i = 0; i < 256; ++i) sent += sender.Send(port, bytes) ? 1 : 0;
    }
    flooded = sent;
  });
  // The watched type at about 100 Hz, counting up in x, for as long as the flood and a little.
  Sender sender;
  int paced = 0;
  const auto end = std::chrono::steady_clock::now() + 1700ms;
  for (auto next = std::chrono::steady_clock::now(); next < end; next += 10ms) {
    std::this_thread::sleep_until(next);
    sender.Send(port, HipsMessage(static_cast<float>(++paced)));
  }
  flood.join();
  const long peak = PeakResidentKb(child_->Pid());
  Finish();

  ASSERT_EQ(run_.status, 0) << run_.err;
  std::smatch m;
  const std::string events = Field("events");
  ASSERT_TRUE(std::regex_match(events, m, std::regex(R"(received (\d+), delivered (\d+), waiting 0, not watched 0, dropped (\d+))")))
      << events;
  const long received = std::stol(m[1]), delivered = std::stol(m[2]), dropped = std::stol(m[3]);
  // The kernel may lose some of the paced ones in the flood, but most come through, and the last.
  EXPECT_GT(delivered, paced / 2) << events << ", paced " << paced;
  EXPECT_LE(delivered, paced);
  EXPECT_EQ(Field("values").rfind("doubles  " + std::to_string(paced) + ".00,", 0), 0u) << Field("values");
  // No pause of the loop long enough to notice while the flood lasted. The panel shows its
  // labels only once an interval falls outside the first two it saw; when none did (the
  // steady 10 ms of the pacing), there is no largest to check.
  ASSERT_TRUE(std::regex_match(Field("intervals"), m, std::regex(R"(\d+, smallest (\d+ ms|-), largest ((\d+) ms|-))")))
      << Field("intervals");
  if (m[3].matched) {
    EXPECT_LT(std::stoi(m[3]), 250);
  }

  // Every flood datagram is counted: read and dropped as unknown, or lost in the kernel and
  // counted there, apart.
  ASSERT_TRUE(std::regex_match(Field("dropped"), m,
                               std::regex(R"(not allowed 0, unknown address (\d+), not mapped 0, discovery full 0, malformed 0, )"
                                          R"(oversized 0, queue full 0, unsubscribed 0, reader full 0)")))
      << Field("dropped");
  const long unknown = std::stol(m[1]);
  EXPECT_GT(unknown, 1000);
  EXPECT_EQ(dropped, unknown);
  EXPECT_EQ(received, unknown + delivered);
  ASSERT_TRUE(std::regex_match(Field("datagrams"), m, std::regex(R"(read (\d+), lost in the kernel (\d+))")))
      << Field("datagrams");
  const long read = std::stol(m[1]), kernel = std::stol(m[2]);
  EXPECT_EQ(read, received);
  EXPECT_EQ(read + kernel, flooded + paced);

  // Nothing piles up in the program: its peak stays near where it started.
  ASSERT_GT(before, 0);
  EXPECT_LT(peak - before, 64 * 1024) << "peak " << peak << " kB, at start " << before << " kB";
}

TEST_F(OscRun, withoutAMapTheTrafficMakesTheCatalogueAndALateSerialIsAStreamOfItsOwn) {
  const int port = Launch({"--discover", "600ms"}, "/pad/knob", "2500ms");
  ASSERT_GT(port, 0) << listening_;
  // Heard during the discovery, and afterwards watched.
  Sender sender;
  std::atomic<bool> done{false};
  std::thread talk([&] {
    lo_message key = lo_message_new();
    lo_message_add_string(key, "Tail");
    lo_message_add_float(key, 1.f);
    const std::string keyed = Serialise("/VMC/Ext/Bone/Pos", key);
    for (int i = 0; i < 200 && !done; ++i) {
      lo_message knob = lo_message_new();
      lo_message_add_float(knob, static_cast<float>(i));
      sender.Send(port, Serialise("/pad/knob", knob));
      sender.Send(port, keyed);
      std::this_thread::sleep_for(20ms);
    }
  });
  // Once the catalogue is fixed, a new serial is a stream of its own at once: declared, counted.
  const std::string heard = child_->WaitForErrLine("vrmonitor: heard ", 20s);
  lo_message late = lo_message_new();
  lo_message_add_string(late, "Tracker1");
  for (float value : {1.f, 2.f, 3.f, 0.f, 0.f, 0.f, 1.f}) lo_message_add_float(late, value);
  EXPECT_TRUE(sender.Send(port, Serialise("/VMC/Ext/Tra/Pos", late)));
  Finish();
  done = true;
  talk.join();

  ASSERT_EQ(run_.status, 0) << run_.err;
  EXPECT_EQ(Field("source"), "OSC, catalogue from the traffic");
  EXPECT_EQ(Field("catalogue"), "3 drivers");
  EXPECT_NE(run_.out.find("\n  14 /pad: /pad/knob\n  15 /VMC/Ext/Bone: /VMC/Ext/Bone/Pos Tail\n  9 Trackers: Tracker Tracker1\n"),
            std::string::npos)
      << run_.out;
  EXPECT_EQ(Field("watched"), "/pad/knob (1D 0I 0B)");
  EXPECT_EQ(Field("values").rfind("doubles ", 0), 0u) << Field("values");
  EXPECT_EQ(Field("events").find("delivered 0,"), std::string::npos) << Field("events");
  EXPECT_EQ(fields_.count("not mapped"), 0u) << run_.out;
  EXPECT_TRUE(std::regex_search(run_.out, std::regex(R"(\n    Tracker Tracker1 +1 )"))) << run_.out;

  // Standard error: where it listens, that it waits, a few lines of progress, what it heard.
  const auto lines = Lines(run_.err);
  ASSERT_GE(lines.size(), 4u) << run_.err;
  EXPECT_EQ(lines[0], listening_);
  EXPECT_EQ(lines[1].rfind("vrmonitor: waiting for the first message", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2].rfind("vrmonitor: listening: ", 0), 0u) << lines[2];
  EXPECT_LE(lines.size(), 6u) << run_.err;
  EXPECT_EQ(lines.back(), heard);
  EXPECT_TRUE(std::regex_match(heard, std::regex(R"(vrmonitor: heard 2 addresses in \d+ messages: 2 event types)")))
      << heard;
}

// Every message heard while listening counts in its stream, the first of each included, and
// none is lost or counted twice as the listening hands over to the panel.
TEST_F(OscRun, discoveryHandsOverWithoutLosingOrDoublingAMessage) {
  const int port = Launch({"--discover", "500ms", "--report", Path("report.json")}, "", "2500ms");
  ASSERT_GT(port, 0) << listening_;
  Sender sender;
  constexpr int Rounds = 60;
  auto next = std::chrono::steady_clock::now();
  for (int i = 0; i < Rounds; ++i, next += 20ms) {
    std::this_thread::sleep_until(next);
    for (const char* serial : {"LHR-1", "LHR-2"}) {
      lo_message pose = lo_message_new();
      lo_message_add_string(pose, serial);
      for (float value : {1.f, 2.f, 3.f, 0.f, 0.f, 0.f, 1.f}) lo_message_add_float(pose, value);
      EXPECT_TRUE(sender.Send(port, Serialise("/VMC/Ext/Tra/Pos", pose)));
    }
    lo_message knob = lo_message_new();
    lo_message_add_float(knob, static_cast<float>(i));
    EXPECT_TRUE(sender.Send(port, Serialise("/pad/knob", knob)));
  }
  Finish();
  ASSERT_EQ(run_.status, 0) << run_.err;
  ASSERT_EQ(Field("datagrams"), "read 180, lost in the kernel 0");
  std::ifstream file(Path("report.json"));
  const json report = json::parse(file);
  std::map<std::string, json> streams;
  for (const auto& stream : report["streams"]) streams[stream["name"].get<std::string>()] = stream;
  EXPECT_EQ(streams.count("Tracker"), 0u) << "no line that takes every serial";
  for (const char* name : {"Tracker LHR-1", "Tracker LHR-2", "/pad/knob"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(streams.count(name), 1u);
    const json& stream = streams[name];
    EXPECT_EQ(stream["count"], Rounds);
    EXPECT_EQ(stream["outOfOrder"], 0);
    EXPECT_EQ(stream["intervals"]["count"], Rounds - 1);
    EXPECT_NEAR(stream["intervals"]["p50"].get<double>(), 20.0, 5.0) << "the sender's pace";
  }
}

// Spoofed one-off addresses from many sources fill the discovery; a device that sends all
// along keeps its stream, what was left out is "discovery full", and the memory stays within
// the budget bench/README.md states per type.
TEST_F(OscRun, aFloodOfOneOffAddressesCannotKeepADeviceOutOfDiscovery) {
  struct Case {
    std::vector<std::string> args;
    int spoofed;
    int max;
  };
  const Case cases[] = {{{}, 10'000, 4096}, {{"--discover-max", "64"}, 300, 64}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.max);
    std::vector<std::string> args = {"--discover", "1500ms", "--report", Path("report.json")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const int port = Launch(args, "", "3s");
    ASSERT_GT(port, 0) << listening_;
    const long before = PeakResidentKb(child_->Pid());
    // The flood first, from a hundred sources, in bursts the loop keeps up with.
    std::vector<std::unique_ptr<Sender>> sources;
    for (int i = 0; i < 100; ++i) sources.push_back(std::make_unique<Sender>(("127.0.1." + std::to_string(i + 1)).c_str()));
    ASSERT_TRUE(sources.back()->Ok());
    for (int i = 0; i < c.spoofed; ++i) {
      lo_message m = lo_message_new();
      lo_message_add_float(m, 1.f);
      sources[static_cast<size_t>(i) % sources.size()]->Send(port, Serialise(("/spoof/" + std::to_string(i)).c_str(), m));
      if (i % 200 == 199) std::this_thread::sleep_for(2ms);
    }
    // Then the device, at 50 Hz, through the listening and after it.
    Sender device;
    int sent = 0;
    const auto end = std::chrono::steady_clock::now() + 2s;
    for (auto next = std::chrono::steady_clock::now(); next < end; next += 20ms) {
      std::this_thread::sleep_until(next);
      lo_message m = lo_message_new();
      lo_message_add_float(m, static_cast<float>(++sent));
      device.Send(port, Serialise("/device/level", m));
    }
    const long peak = PeakResidentKb(child_->Pid());
    Finish();
    ASSERT_EQ(run_.status, 0) << run_.err;
    EXPECT_NE(run_.err.find("; discovery is full (" + std::to_string(c.max) + " new types), "), std::string::npos) << run_.err;
    EXPECT_NE(run_.err.find(" left out: --discover-max raises the cap"), std::string::npos) << run_.err;

    std::ifstream file(Path("report.json"));
    const json report = json::parse(file);
    std::int64_t counted = 0, streams = 0, deviceCount = -1;
    for (const auto& stream : report["streams"]) {
      counted += stream["count"].get<std::int64_t>();
      streams += stream["count"].get<std::int64_t>() > 0;
      if (stream["name"] == "/device/level") deviceCount = stream["count"];
    }
    // The device lost at most the message that made it a candidate, and one to the kernel.
    EXPECT_GE(deviceCount, sent - 2);
    EXPECT_LE(streams, c.max);
    std::smatch m;
    const std::string events = Field("events");
    ASSERT_TRUE(std::regex_search(events, m, std::regex(R"(received (\d+),)"))) << events;
    const std::int64_t received = std::stoll(m[1]);
    ASSERT_TRUE(std::regex_search(Field("dropped"), m, std::regex(R"(discovery full (\d+),)"))) << Field("dropped");
    const std::int64_t full = std::stoll(m[1]);
    EXPECT_GE(full, c.spoofed - c.max - 10);
    EXPECT_EQ(counted + full, received) << "every message in its stream once, or left out";
    // The budget per type, with room for the program's own growth. ThreadSanitizer's shadow
    // multiplies every allocation several times over: the budget is the program's, not its.
    ASSERT_GT(before, 0);
#ifndef __SANITIZE_THREAD__
    EXPECT_LT(peak - before, c.max * 8 + 32 * 1024) << "peak " << peak << " kB, at start " << before << " kB";
#else
    (void)peak;
#endif
  }
}

// Nobody sends: the run still ends when --for says, with an empty catalogue.
TEST_F(OscRun, forBoundsTheWaitForAFirstMessage) {
  const auto began = std::chrono::steady_clock::now();
  const ChildResult run = RunVRMonitor({"--osc", "127.0.0.1:0", "--headless", "--for", "400ms"});
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("vrmonitor: waiting for the first message"), std::string::npos) << run.err;
  EXPECT_EQ(SummaryFields(run.out)["catalogue"], "0 drivers") << run.out;
}

// A listening address that cannot be had, or a device map that cannot be read, is the person's
// mistake: one line naming it, status 2, no summary.
TEST_F(OscRun, listeningAndMapMistakesExitWithStatusTwoAndOneLine) {
  Sender taken;
  ASSERT_TRUE(taken.Ok());
  const std::string badMap = Path("bad.json");
  std::ofstream(badMap) << "{\"broker\": {\"host\": \"\", \"port\": 1},\n \"drivers\": [}";
  struct Case {
    std::vector<std::string> args;
    std::string named;
  };
  const Case cases[] = {
      {{"--osc", "127.0.0.1:" + std::to_string(taken.Port())}, "in use"},
      // A documentation address: no interface here has it, and nothing is sent anywhere.
      {{"--osc", "192.0.2.1:9000"}, "192.0.2.1:9000"},
      {{"--osc", "127.0.0.1:0", "--devices", Path("missing.json")}, Path("missing.json")},
      {{"--osc", "127.0.0.1:0", "--devices", badMap}, badMap + ":2:"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--headless", "--for", "100ms"});
    const ChildResult run = RunVRMonitor(args);
    EXPECT_EQ(run.status, 2) << c.named << "\n" << run.err;
    EXPECT_EQ(run.out, "") << c.named;
    const auto lines = Lines(run.err);
    ASSERT_EQ(lines.size(), 1u) << run.err;
    EXPECT_EQ(lines[0].rfind("vrmonitor: ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(c.named), std::string::npos) << lines[0];
  }
}

}  // namespace
