// The summary's and the status line's traffic: printed from the traffic record, every fate by
// name, and totals that add up. A cause left out of a total or of the text fails here.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>

#include "RunOutput.h"
#include "app/RunSummary.h"
#include "script/PanelScene.h"
#include "script/ScenarioRunner.h"
#include "vr/QORVRService.h"

namespace {

using Fate = QORTrafficRecord::Fate;

// Every fate a different power of two, so that any sum that leaves one out, or counts one
// twice, comes out wrong.
QORTrafficRecord DistinctRecord() {
  QORTrafficRecord traffic;
  for (int i = 0; i < QORTrafficRecord::FateCount; ++i) {
    traffic.fates[i] = std::int64_t{1} << i;
    traffic.messages += traffic.fates[i];
  }
  traffic.datagrams = 900;
  traffic.kernelDropped = 77;
  return traffic;
}

TEST(RunSummaryTraffic, theSummaryPrintsEveryFateAndTotalsThatAddUp) {
  RunSummary summary;
  summary.traffic = DistinctRecord();
  std::ostringstream out;
  summary.Write(out);
  std::map<std::string, std::string> lines;
  std::istringstream in(out.str());
  for (std::string line; std::getline(in, line);)
    if (auto colon = line.find(": "); colon != std::string::npos) lines[line.substr(0, colon)] = line.substr(colon + 2);

  // Written out, not derived: which fates are drops, their names and their order are what the
  // summary promises.
  EXPECT_EQ(lines["events"], "received 8191, delivered 1, waiting 2, not watched 4, empty bundle 8, dropped 8176");
  EXPECT_EQ(lines["dropped"],
            "not allowed 16, unknown address 32, not mapped 64, discovery full 128, malformed 256, oversized 512, "
            "queue full 1024, unsubscribed 2048, reader full 4096");
  EXPECT_EQ(lines["datagrams"], "read 900, lost in the kernel 77");
}

TEST(RunSummaryTraffic, theStatusLineNamesEveryNonzeroCause) {
  EXPECT_EQ(RunSummary::TrafficLine(DistinctRecord()),
            "received 8191, delivered 1, waiting 2, not watched 4, empty bundle 8, dropped 8176: 16 not allowed, "
            "32 unknown address, 64 not mapped, 128 discovery full, 256 malformed, 512 oversized, 1024 queue full, "
            "2048 unsubscribed, 4096 reader full; lost in the kernel 77 datagrams");

  // A quiet run names no causes.
  QORTrafficRecord quiet;
  quiet.messages = quiet[Fate::Delivered] = 3;
  EXPECT_EQ(RunSummary::TrafficLine(quiet), "received 3, delivered 3, waiting 0, not watched 0, dropped 0");
}

}  // namespace

TEST(RunSummaryCallbacks, callbacksEndedByAnExceptionAreReportedOnlyWhenThereWereAny) {
  RunSummary summary;
  std::ostringstream quiet;
  summary.Write(quiet);
  EXPECT_EQ(quiet.str().find("callbacks:"), std::string::npos) << quiet.str();
  summary.failedCallbacks = 2;
  std::ostringstream loud;
  summary.Write(loud);
  EXPECT_NE(loud.str().find("callbacks: 2 were ended by an exception\n"), std::string::npos) << loud.str();
}

// The interval line is the framework's record of the readings the panel took for the watched
// subscription, since it was made: after a change of watched line it counts the new type's
// intervals alone (two events in one delivery make an interval of 0), and its extremes read
// as the panel's two labels in the dump.
TEST(RunSummaryIntervals, theIntervalLineIsTheWatchedSubscriptionsAndReadsAsThePanelsLabels) {
  std::string script = "driver 1 D\nevent 1 A doubles=1\nevent 1 B doubles=1\nopen\nactivate A\n";
  for (int i = 0; i < 6; ++i) script += "wait 10\nsend A d=1\nidle\n";
  script += "activate B\nsend B d=1\nidle\n";
  for (int gap : {30, 20, 50}) script += "wait " + std::to_string(gap) + "\nsend B d=2\nidle\n";
  script += "wait 40\nsend B d=3\nsend B d=4\nidle\ndump\n";

  std::ostringstream out, err;
  ScenarioRunner runner(out, err);
  ASSERT_EQ(runner.RunText(script, "intervals.vrs"), ScenarioRunner::Success) << err.str();
  RunSummary summary;
  summary.Capture(QORVRService::Get(), runner.GetPanel(), "B");
  std::ostringstream written;
  summary.Write(written);
  EXPECT_EQ(SummaryFields(written.str())["intervals"], "5, smallest 0 ms, largest 50 ms") << written.str();

  std::vector<std::string> labels;
  for (const std::string& text : ShownTexts(nlohmann::json::parse(out.str())))
    if (text.size() > 3 && text.compare(text.size() - 3, 3, " ms") == 0) labels.push_back(text);
  std::sort(labels.begin(), labels.end());
  EXPECT_EQ(labels, (std::vector<std::string>{"0 ms", "50 ms"}));
}

namespace {
// The summary a scenario leaves, captured as a headless run captures it (the watched line
// asked of the panel), and its "values:" lines.
struct SummaryAfter {
  std::string watched;
  std::vector<std::string> values;
  std::string written;
};
SummaryAfter Summarise(const std::string& script) {
  std::ostringstream out, err;
  ScenarioRunner runner(out, err);
  SummaryAfter after;
  if (runner.RunText(script, "values.vrs") != ScenarioRunner::Success) {
    ADD_FAILURE() << err.str();
    return after;
  }
  RunSummary summary;
  summary.Capture(QORVRService::Get(), runner.GetPanel(), PanelScene(runner.GetPanel()).Watched());
  std::ostringstream written;
  summary.Write(written);
  after.written = written.str();
  after.watched = SummaryFields(after.written)["watched"];
  for (const std::string& line : Lines(after.written))
    if (line.rfind("values: ", 0) == 0) after.values.push_back(line.substr(8));
  return after;
}
}  // namespace

// The values are the newest event the watched subscription was handed, written as the panel
// writes its value lines: single precision, tiny magnitudes as 0, beyond the float range an
// infinity of its sign, one line per kind it carries.
TEST(RunSummaryValues, theValuesAreTheNewestDeliveredEventWrittenAsThePanelWritesThem) {
  struct Case {
    std::string prototype;
    std::string sends;  // "send T ..." lines before one idle
    std::vector<std::string> values;
  };
  const Case cases[] = {
      {"doubles=2 integers=1", "send T d=1.5,-0.000000000000001 i=7\n", {"doubles    1.50,   0.00", "integers 7"}},
      {"booleans=2", "send T b=1,0\n", {"booleans 1,0"}},
      {"doubles=4", "send T d=1e300,-1e300,nan,inf\n", {"doubles     inf,   -inf,    nan,    inf"}},
      {"doubles=2", "send T d=-1e-15,-1e-14\n", {"doubles    0.00,  -0.00"}},
      {"integers=2 booleans=1", "send T i=-2147483648,2147483647 b=1\n",
       {"integers -2147483648,2147483647", "booleans 1"}},
      {"doubles=2", "send T d=12345.678\n", {"doubles 12345.68"}},
      {"doubles=2", "send T\n", {"none received"}},
      // Three events in one delivery: the newest stays, as it does on the panel.
      {"doubles=1 integers=1", "send T d=1 i=1\nsend T d=2 i=2\nsend T d=3\n", {"doubles    3.00"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sends);
    const SummaryAfter after =
        Summarise("driver 1 D\nevent 1 T " + c.prototype + "\nopen\nactivate T\n" + c.sends + "idle\n");
    EXPECT_EQ(after.values, c.values) << after.written;
  }
}

// After a change of watched line the values are the new line's alone: none until it receives,
// even when the line watched again had values before.
TEST(RunSummaryValues, theValuesAndWatchedLineFollowAChangeOfWatchedLine) {
  const std::string declared = "driver 1 D\nevent 1 A doubles=1\nevent 1 B integers=2\nopen\n";
  const std::string aHeard = declared + "activate A\nsend A d=4\nidle\n";
  struct Case {
    const char* what;
    std::string script;
    std::string watched;
    std::vector<std::string> values;
  };
  const Case cases[] = {
      {"A heard", aHeard, "A (1D 0I 0B)", {"doubles    4.00"}},
      {"B watched, not yet heard", aHeard + "activate B\nsend A d=5\nidle\n", "B (0D 2I 0B)", {"none received"}},
      {"B heard", aHeard + "activate B\nsend B i=8,9\nidle\nsend A d=5\nidle\n", "B (0D 2I 0B)", {"integers 8,9"}},
      {"A again", aHeard + "activate B\nsend B i=8,9\nidle\nactivate A\nidle\n", "A (1D 0I 0B)", {"none received"}},
      {"A again, heard", aHeard + "activate B\nactivate A\nsend B i=1,1\nsend A d=6\nidle\n", "A (1D 0I 0B)",
       {"doubles    6.00"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const SummaryAfter after = Summarise(c.script);
    EXPECT_EQ(after.watched, c.watched) << after.written;
    EXPECT_EQ(after.values, c.values) << after.written;
  }
}
