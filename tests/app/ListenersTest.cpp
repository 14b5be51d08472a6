// The real vrmonitor on several ports at once, fed by oscsend, and sitting in line in front of
// a receiver of the test's own.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "OscTestSupport.h"
#include "RunOutput.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// A port the system just handed out, free again once the probe closed.
int FreePort() {
  osctest::Sender probe;
  return probe.Port();
}

std::string At(int port) { return "127.0.0.1:" + std::to_string(port); }

class Listeners : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vrmonitor-listeners-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  void Start(std::vector<std::string> args) {
    args.insert(args.end(), {"--headless", "--report", Path("report.json")});
    child_ = std::make_unique<ChildProcess>(VRMONITOR_BINARY, args);
    ASSERT_TRUE(child_->Started());
  }
  // The run's end, its report, and each stream of it by name.
  void Finish() {
    run_ = child_->Wait(30s);
    std::ifstream file(Path("report.json"));
    report_ = json::parse(file, nullptr, false);
    if (report_.is_object())
      for (const auto& stream : report_["streams"]) streams_[stream["name"].get<std::string>()] = stream;
  }

  fs::path dir_;
  std::unique_ptr<ChildProcess> child_;
  ChildResult run_;
  json report_;
  std::map<std::string, json> streams_;
};

TEST_F(Listeners, twoListenersAtOnceKeepWhatEachHearsApart) {
  const int first = FreePort(), second = FreePort();
  ASSERT_GT(first, 0);
  ASSERT_NE(first, second);
  const std::string log = Path("log.txt");
  Start({"--osc", At(first), "--osc", At(second), "--discover", "500ms", "--for", "2s", "--log", log});
  ASSERT_NE(child_->WaitForErrLine("waiting for the first message", 20s), "");
  // The same address on both, and one only the second hears.
  EXPECT_EQ(osctest::OscSend(first, {"/avatar/parameters/Wave", "f", "0.5"}), 0);
  EXPECT_EQ(osctest::OscSend(second, {"/avatar/parameters/Wave", "f", "0.25"}), 0);
  EXPECT_EQ(osctest::OscSend(second, {"/avatar/parameters/Wave", "f", "0.75"}), 0);
  EXPECT_EQ(osctest::OscSend(second, {"/chatbox/input", "s", "hi"}), 0);
  Finish();
  ASSERT_EQ(run_.status, 0) << run_.err;
  ASSERT_TRUE(report_.is_object()) << run_.err;

  const std::string p1 = " :" + std::to_string(first), p2 = " :" + std::to_string(second);
  const struct {
    std::string name, listener;
    int count;
  } expected[] = {
      {"/avatar/parameters/Wave" + p1, At(first), 1},
      {"/avatar/parameters/Wave" + p2, At(second), 2},
      {"/chatbox/input hi" + p2, At(second), 1},
  };
  for (const auto& e : expected) {
    ASSERT_TRUE(streams_.count(e.name)) << e.name << " in " << report_["streams"].dump();
    EXPECT_EQ(streams_[e.name]["listener"], e.listener) << e.name;
    EXPECT_EQ(streams_[e.name]["count"], e.count) << e.name;
  }
  EXPECT_EQ(streams_.size(), 3u) << report_["streams"].dump();
  // The panel's broker is the first listener; both are named where the run starts.
  const auto fields = SummaryFields(run_.out);
  EXPECT_EQ(fields.at("broker"), At(first));
  EXPECT_NE(run_.err.find("listening for OSC on " + At(second)), std::string::npos) << run_.err;
  // The summary's table names each stream's listener.
  EXPECT_NE(run_.out.find("listener"), std::string::npos) << run_.out;
  EXPECT_NE(run_.out.find("/avatar/parameters/Wave" + p2 + "  " + At(second)), std::string::npos) << run_.out;
  // The log names the listener after the sender, in the order the messages came.
  std::ifstream lines(log);
  std::vector<std::string> heard;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string time, sender, listener, address;
    fields >> time >> sender >> listener >> address;
    heard.push_back(listener + " " + address);
  }
  EXPECT_EQ(heard, (std::vector<std::string>{At(first) + " /avatar/parameters/Wave", At(second) + " /avatar/parameters/Wave",
                                             At(second) + " /avatar/parameters/Wave", At(second) + " /chatbox/input"}));
}

// A map's driver with a port is fed by that listener alone, one without by every listener; the
// second listener forwards what it reads, byte for byte, and the report counts it.
TEST_F(Listeners, aMapsPortPicksTheListenerAndForwardingSendsOnWhatItsListenerReads) {
  const int first = FreePort(), second = FreePort();
  ASSERT_NE(first, second);
  osctest::Sender receiver;  // a socket to receive on: the app behind vrmonitor
  ASSERT_TRUE(receiver.Ok());
  const std::string map = Path("map.json");
  std::ofstream(map) << R"({"broker": {"host": "127.0.0.1", "port": 9},
    "drivers": [{"id": 1, "name": "Motion", "port": )" << first << R"(, "events": [{"name": "Hip", "address": "/hip", "doubles": 1}]},
                {"id": 2, "name": "Any", "events": [{"name": "Wave", "address": "/wave", "doubles": 1}]}]})";
  Start({"--devices", map, "--osc", At(first), "--osc", At(second), "--forward", "127.0.0.1:" + std::to_string(receiver.Port()),
         "--for", "1s"});
  ASSERT_NE(child_->WaitForErrLine("forwarding what " + At(second) + " reads to", 20s), "") << child_->Wait(5s).err;
  const std::vector<std::string> toSecond = {osctest::Serialise("/hip", [] {
                                               lo_message m = lo_message_new();
                                               lo_message_add_float(m, 1);
                                               return m;
                                             }()),
                                             osctest::Serialise("/wave", [] {
                                               lo_message m = lo_message_new();
                                               lo_message_add_float(m, 2);
                                               return m;
                                             }())};
  EXPECT_EQ(osctest::OscSend(first, {"/hip", "f", "1"}), 0);
  EXPECT_EQ(osctest::OscSend(first, {"/wave", "f", "1"}), 0);
  for (const auto& bytes : toSecond) osctest::RawSend(second, bytes);
  Finish();
  ASSERT_EQ(run_.status, 0) << run_.err;
  ASSERT_TRUE(report_.is_object()) << run_.err;

  EXPECT_EQ(streams_["Hip"]["listener"], At(first));
  EXPECT_EQ(streams_["Hip"]["count"], 1) << "the second listener's /hip is nobody's";
  EXPECT_EQ(streams_["Wave"]["listener"], "*");
  EXPECT_EQ(streams_["Wave"]["count"], 2);
  EXPECT_EQ(report_["traffic"]["drops"]["unknownAddress"], 1);
  EXPECT_EQ(report_["forward"]["forwarded"], 2);
  EXPECT_EQ(report_["forward"]["lost"], 0);

  // What the receiver got: exactly what the second listener read, in order.
  std::vector<std::string> got;
  char buffer[2048];
  for (ssize_t n; (n = recv(receiver.Fd(), buffer, sizeof buffer, MSG_DONTWAIT)) >= 0;)
    got.emplace_back(buffer, static_cast<size_t>(n));
  EXPECT_EQ(got, toSecond);
}

TEST_F(Listeners, mistakesOfSeveralListenersAreOneLineAndStatusTwo) {
  const int first = FreePort(), second = FreePort();
  ASSERT_NE(first, second);
  const std::string map = Path("map.json");
  std::ofstream(map) << R"({"broker": {"host": "127.0.0.1", "port": 9},
    "drivers": [{"id": 1, "name": "Motion", "port": 9, "events": [{"name": "Hip", "address": "/hip"}]}]})";
  const struct {
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {{"--devices", map, "--osc", At(first)}, "driver \"Motion\" is fed by port 9, where no --osc listens"},
      // Forwarded to another listener, every datagram would be read twice (or go round for ever).
      {{"--osc", At(first), "--forward", At(second), "--osc", At(second)},
       "--forward: " + At(second) + " is another --osc of this run"},
      // A map tells listeners apart by port alone.
      {{"--osc", At(first), "--osc", "127.0.0.2:" + std::to_string(first)},
       "two listeners on port " + std::to_string(first)},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--headless", "--for", "1s"});
    const ChildResult run = RunVRMonitor(args);
    EXPECT_EQ(run.status, 2) << c.says << "\n" << run.err;
    const auto lines = Lines(run.err);
    ASSERT_EQ(lines.size(), 1u) << run.err;
    EXPECT_NE(lines[0].find(c.says), std::string::npos) << lines[0];
  }
}

}  // namespace
