/*
 * Most tests here run the vrmonitor binary as a child process and judge it from outside: exit
 * status, standard output and error, the files it writes and the libraries it has mapped. A run
 * prints its summary on standard output, unless a dump to "-" takes that stream and moves the
 * summary to standard error, so each test reads the stream its options leave. Runs that need
 * outside input or inspection are first awaited by their "listening" line and then ended with
 * SIGINT. The last test calls RunMonitorCommand in process instead, because live objects can only
 * be counted there.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <QImage>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "ChildProcess.h"
#include "app/MonitorRun.h"
#include "dialog/QORDlgDialog.h"
#include "base/QORObject.h"
#include "vr/QORVRDispatcher.h"
#include "RunOutput.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {
// A fresh folder per test, removed afterwards.
class HeadlessRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs running at the same time apart, and the test's name keeps
    // the tests of one process apart.
    dir_ = fs::temp_directory_path() / ("vrmonitor-app-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  fs::path dir_;
};

// Splits at commas and converts each field with std::stod, which skips leading blanks, so "  1.50,
// 2.00" gives 1.5 and 2. Empty text gives an empty vector; a field that holds no number throws,
// which fails the test.
std::vector<double> Numbers(const std::string& text) {
  std::vector<double> numbers;
  std::stringstream stream(text);
  for (std::string field; std::getline(stream, field, ',');) numbers.push_back(std::stod(field));
  return numbers;
}

TEST_F(HeadlessRun, simulatedHeadPoseForTwoSecondsReportsTrafficIntervalsAndMovingValues) {
  const ChildResult run = RunVRMonitor({"--headless", "--watch", "HeadPose", "--for", "2s", "--dump", "-"});
  ASSERT_EQ(run.status, 0) << run.err;
  const auto lines = Lines(run.out);
  ASSERT_EQ(lines.size(), 1u) << "standard output carries the dump alone; the summary goes to standard error";

  // The dump, on one line: the panel open, HeadPose watched, its prototype shown.
  const json dump = json::parse(lines[0]);
  ASSERT_FALSE(dump["dialog"].is_null());
  EXPECT_EQ(dump["dialog"]["okTitle"], "Close");
  ASSERT_EQ(dump["vr"]["subscriptions"].size(), 1u);
  EXPECT_EQ(dump["vr"]["subscriptions"][0]["events"], json::array({"HeadPose"}));
  // Seven doubles, no integers and no booleans is the shape the values further down are held to:
  // exactly seven numbers.
  const std::vector<std::string> shown = ShownTexts(dump);
  EXPECT_NE(std::find(shown.begin(), shown.end(), "Prototype : 7D 0I 0B"), shown.end());
  EXPECT_NE(std::find(shown.begin(), shown.end(), "Right Controller"), shown.end());

  const auto fields = SummaryFields(run.err);
  EXPECT_EQ(fields.at("source"), "simulated devices");
  EXPECT_EQ(fields.at("broker"), "localhost:3883");
  EXPECT_EQ(fields.at("catalogue"), "4 drivers");
  EXPECT_NE(run.err.find("  1 Headset: HeadPose\n"), std::string::npos);
  EXPECT_NE(run.err.find("  2 Left Controller: LeftHandPose, LeftButtons, LeftAxes\n"), std::string::npos);
  EXPECT_EQ(fields.at("watched"), "HeadPose (7D 0I 0B)");

  // The latest pose: not the prototype's zeros; the head at standing height, a unit quaternion.
  const std::string values = fields.at("values");
  // Searching backwards from position 0 can only match at the very start, so this is a prefix
  // test. The prefix is eight characters long, which is why the numbers are read from substr(8).
  ASSERT_EQ(values.rfind("doubles ", 0), 0u) << values;
  const auto pose = Numbers(values.substr(8));
  ASSERT_EQ(pose.size(), 7u) << values;
  EXPECT_NEAR(pose[1], 1.65, 0.05);
  // The nested hypot is the length of the last four numbers. The tolerance leaves room for the
  // rounding of printed values: 0.71, 0, 0.71, 0 has length 1.004.
  EXPECT_NEAR(std::hypot(std::hypot(pose[3], pose[4]), std::hypot(pose[5], pose[6])), 1.0, 0.02);

  // About 90 a second; each of them an interval after the first, near 11.1 ms.
  std::smatch m;
  // Kept as a named string because the match holds iterators into it; the matched text has to
  // outlive every use of m.
  const std::string intervals = fields.at("intervals");
  ASSERT_TRUE(std::regex_match(intervals, m, std::regex(R"((\d+), smallest (\d+) ms, largest (\d+) ms)"))) << intervals;
  // Two seconds at 90 a second make about 180 poses and so 179 intervals. The lower bound lets a
  // slow run pass, the upper one catches a source that pushes too fast.
  EXPECT_GT(std::stoi(m[1]), 120);
  EXPECT_LT(std::stoi(m[1]), 200);
  const int smallest = std::stoi(m[2]), largest = std::stoi(m[3]);
  EXPECT_GE(smallest, 0);
  // The smallest interval cannot exceed the mean nor the largest fall below it, so with a mean
  // near 11.1 ms, shown in whole milliseconds, 11 bounds both.
  EXPECT_LE(smallest, 11);
  EXPECT_GE(largest, 11);
  EXPECT_LE(largest, 40);

  const std::string events = fields.at("events");
  // The pattern spells out "waiting 0": a run that ends with events still queued does not match at
  // all. From here on m holds the event figures, no longer those of the intervals.
  ASSERT_TRUE(std::regex_match(
      events, m, std::regex(R"(received (\d+), delivered (\d+), waiting 0, not watched (\d+), dropped (\d+))")))
      << events;
  // Every device pushes, watched or not: well over the head's 180, and what is not watched
  // is all the rest.
  EXPECT_GT(std::stoi(m[1]), 800);
  // The first delivery has no predecessor, so 180 deliveries leave 179 intervals. The interval
  // count is cut out of its text again, up to the first comma, since m has been overwritten.
  EXPECT_EQ(std::stoi(m[2]), std::stoi(fields.at("intervals").substr(0, intervals.find(','))) + 1);
  // With nothing waiting and nothing dropped, every received event was either delivered or not
  // watched, so the two must add up to the total.
  EXPECT_EQ(std::stoi(m[1]), std::stoi(m[2]) + std::stoi(m[3]));
  EXPECT_EQ(std::stoi(m[4]), 0);
}

TEST_F(HeadlessRun, twoWatchedRunsShowDifferentValues) {
  // The same event type at two moments of the simulated motion: the thumbstick has moved.
  const ChildResult early = RunVRMonitor({"--headless", "--watch", "LeftAxes", "--for", "300ms"});
  const ChildResult late = RunVRMonitor({"--headless", "--watch", "LeftAxes", "--for", "1500ms"});
  ASSERT_EQ(early.status, 0) << early.err;
  ASSERT_EQ(late.status, 0) << late.err;
  // No dump is asked for in these runs, so the summary is read from standard output. A missing
  // "values" line makes at() throw and fails the test.
  const auto a = SummaryFields(early.out).at("values"), b = SummaryFields(late.out).at("values");
  EXPECT_EQ(a.rfind("doubles ", 0), 0u);
  EXPECT_NE(a, b);
}

TEST_F(HeadlessRun, snapshotWritesTheViewerAsAPictureOfItsSize) {
  const std::string png = Path("panel.png"), svg = Path("panel.svg");
  const ChildResult run = RunVRMonitor({"--headless", "--watch", "HeadPose", "--for", "500ms", "--snapshot", png});
  ASSERT_EQ(run.status, 0) << run.err;
  // The image is null when the file is missing or cannot be decoded, so that is checked before its
  // size.
  QImage image(QString::fromStdString(png));
  ASSERT_FALSE(image.isNull());
  EXPECT_EQ(image.width(), 800);
  EXPECT_EQ(image.height(), 400);

  // The same option with a name ending in .svg has to give SVG text, here with nothing watched.
  ASSERT_EQ(RunVRMonitor({"--headless", "--for", "100ms", "--snapshot", svg}).status, 0);
  std::ifstream file(svg);
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("<svg"), std::string::npos);
}

// What a running program has mapped: the Qt libraries and the front end's module, or neither.
struct QtMapped {
  bool qt = false;
  bool module = false;
  bool oscquery = false;  // OSCQuery's module, or the HTTP and TLS libraries it brings
};
// Reads /proc/<pid>/maps, where each mapped library appears with its path. The slash before each
// name ties the match to the start of a file name, in whatever folder it lies. A process that has
// ended yields no lines and leaves all three flags false, so call this while the child is still
// running.
QtMapped MappedQt(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  QtMapped mapped;
  for (std::string line; std::getline(maps, line);) {
    mapped.qt |= line.find("/libQt6") != std::string::npos;
    mapped.module |= line.find("/libvrmonitor_qt.so") != std::string::npos;
    mapped.oscquery |= line.find("/libvrmonitor_oscquery") != std::string::npos ||
                       line.find("/libcpp-httplib") != std::string::npos || line.find("/libssl") != std::string::npos;
  }
  return mapped;
}

// Qt is mapped when a run asks for a window or a picture, and not otherwise (OSCQuery's libraries
// never without --oscquery); by the time the
// source listens, the front end has been loaded if it ever will be.
TEST_F(HeadlessRun, qtIsLoadedOnlyForAPictureOrAWindow) {
  struct Case {
    std::vector<std::string> options;
    bool qt;
  };
  // The flag stands for Qt and for the front end's module alike: the two are expected to be loaded
  // together or not at all.
  const Case cases[] = {
      {{"--headless"}, false},
      {{"--headless", "--dump", Path("scene.json"), "--report", Path("report.json")}, false},
      {{"--headless", "--snapshot", Path("panel.png")}, true},
      {{"--headless", "--histogram", Path("histogram.svg")}, true},
      {{"--window"}, true},
  };
  for (const Case& c : cases) {
    // Port 0 lets the system choose a free port. No --for is given, so the child stays up for its
    // maps to be read until the signal below ends it.
    std::vector<std::string> args{"--osc", "127.0.0.1:0", "--map", "vmc"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    // Qt's offscreen platform lets the window and picture cases run on a machine without a
    // display.
    ChildProcess child(VRMONITOR_BINARY, args, {{"QT_QPA_PLATFORM", "offscreen"}});
    ASSERT_TRUE(child.Started());
    ASSERT_NE(child.WaitForErrLine("listening for OSC on ", std::chrono::seconds(20)), "") << c.options[0];
    const QtMapped mapped = MappedQt(child.Pid());
    EXPECT_EQ(mapped.qt, c.qt) << c.options.back();
    EXPECT_EQ(mapped.module, c.qt) << c.options.back();
    EXPECT_FALSE(mapped.oscquery) << "without --oscquery: " << c.options.back();
    child.Signal(SIGINT);
    const ChildResult run = child.Wait(std::chrono::seconds(20));
    EXPECT_EQ(run.status, 0) << c.options.back() << ": " << run.err;
  }
}

// A program whose Qt front end is not installed still runs headless; asking it for a picture
// or a window is refused before the run, in one line.
TEST_F(HeadlessRun, withoutItsQtFrontEndAPictureOrAWindowIsRefusedInOneLine) {
  fs::create_directories(Path("bin"));
  const std::string alone = Path("bin/vrmonitor");
  // Only the program is copied, so its Qt module is not beside it. The copy keeps the file's
  // permissions and can be executed; the folder has to exist first.
  fs::copy_file(VRMONITOR_BINARY, alone);
  const ChildResult plain = ChildProcess::Run(alone, {"--headless", "--for", "100ms", "--dump", Path("scene.json")});
  EXPECT_EQ(plain.status, 0) << plain.err;
  EXPECT_TRUE(fs::exists(Path("scene.json")));

  const std::vector<std::vector<std::string>> asks = {
      {"--headless", "--snapshot", Path("panel.png")}, {"--headless", "--histogram", Path("h.png")}, {"--window"}};
  for (const auto& ask : asks) {
    std::vector<std::string> args = ask;
    if (ask[0] == "--headless") args.insert(args.end(), {"--for", "100ms"});
    const ChildResult run = ChildProcess::Run(alone, args, {{"QT_QPA_PLATFORM", "offscreen"}});
    EXPECT_EQ(run.status, 2) << ask.back() << ": " << run.err;
    ASSERT_EQ(Lines(run.err).size(), 1u) << run.err;
    // The error names what was asked for: "vrmonitor: --snapshot: " for the first case,
    // "vrmonitor: the window: " for the one that has a single argument.
    const std::string option = ask.size() > 1 ? ask[1] : "the window";
    EXPECT_EQ(run.err.rfind("vrmonitor: " + option + ": ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find("libvrmonitor_qt.so"), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
  }
  EXPECT_FALSE(fs::exists(Path("panel.png")));
}

TEST_F(HeadlessRun, outputInAFolderThatIsNotThereIsRefusedBeforeTheRun) {
  // None of these folders is created, and the trailing slash lets the file names be appended
  // directly.
  const std::string missing = Path("no/such/folder/");
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--dump", missing + "scene.json"}, {"--snapshot", missing + "panel.png"}}) {
    std::vector<std::string> full = {"--headless", "--for", "100ms"};
    full.insert(full.end(), args.begin(), args.end());
    const ChildResult run = RunVRMonitor(full);
    EXPECT_EQ(run.status, 2) << args[0];
    const auto errors = Lines(run.err);
    ASSERT_EQ(errors.size(), 1u) << run.err;
    EXPECT_NE(errors[0].find(args[0]), std::string::npos) << errors[0];
    EXPECT_NE(errors[0].find("does not exist"), std::string::npos) << errors[0];
    EXPECT_EQ(run.out, "") << "nothing ran";
  }
}

TEST_F(HeadlessRun, interruptEndsTheRunWithItsSummary) {
  // Two minutes is far longer than the 20 seconds Wait allows below, so only the signal can end
  // this run in time.
  ChildProcess child(VRMONITOR_BINARY,
                     {"--osc", "127.0.0.1:0", "--map", "vmc", "--headless", "--watch", "Root", "--for", "2m"});
  ASSERT_TRUE(child.Started());
  // The run listens with its handler in place; what it has read before the signal is in its summary.
  std::smatch port;
  const std::string listening = child.WaitForErrLine("listening for OSC on ", std::chrono::seconds(20));
  ASSERT_TRUE(std::regex_search(listening, port, std::regex(R"(127\.0\.0\.1:(\d+))"))) << listening;
  // One string and seven floats: the name, the position 1.5, 2, 3 and the rotation 0, 0, 0, 1. The
  // port comes from the listening line, as the system chose it.
  ASSERT_EQ(ChildProcess::Run(QOR_OSCSEND, {"localhost", port[1], "/VMC/Ext/Root/Pos", "sfffffff", "root", "1.5", "2",
                                            "3", "0", "0", "0", "1"})
                .status,
            0);
  // The signal must not overtake the message. oscsend has finished by now, so once no bytes wait
  // on the port the program has read the datagram and has to count it.
  ASSERT_TRUE(WaitUntil([&] { return UdpBytesWaiting(std::stoi(port[1])) == 0; }));
  child.Signal(SIGINT);
  const ChildResult run = child.Wait(std::chrono::seconds(20));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("watched: Root (7D 0I 0B)"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("values: doubles    1.50,   2.00,   3.00"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("events: received 1, delivered 1,"), std::string::npos) << run.out;
}

// In-process, so that what the run leaves alive can be counted.
TEST(HeadlessRunInProcess, leavesNoFrameworkObjectBehind) {
  // Compared with the count at the start, not with zero, so objects that were alive before this
  // test do not matter.
  const long before = QORObject::AliveCount();
  std::ostringstream out, err;
  EXPECT_EQ(RunMonitorCommand({"--headless", "--watch", "RightButtons", "--for", "300ms"}, out, err), 0) << err.str();
  EXPECT_NE(out.str().find("values: booleans "), std::string::npos) << out.str();
  // An event type that is not in the catalogue is refused with status 2, and this early way out
  // must leave nothing behind either.
  EXPECT_EQ(RunMonitorCommand({"--headless", "--watch", "Nothing", "--for", "300ms"}, out, err), 2);
  EXPECT_EQ(QORObject::AliveCount(), before);
  EXPECT_TRUE(QORDlgDialog::Instances().empty());
  EXPECT_EQ(QORVRDispatcher::LiveCount(), 0);
}
}  // namespace
