// The summary's and the status line's traffic: printed from the traffic record, every fate by
// name, and totals that add up. A cause left out of a total or of the text fails here.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>

#include "RunOutput.h"
#include "app/RunSummary.h"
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
  EXPECT_EQ(lines["events"], "received 4095, delivered 1, waiting 2, not watched 4, empty bundle 8, dropped 4080");
  EXPECT_EQ(lines["dropped"],
            "not allowed 16, unknown address 32, not mapped 64, discovery full 128, malformed 256, oversized 512, "
            "queue full 1024, unsubscribed 2048");
  EXPECT_EQ(lines["datagrams"], "read 900, lost in the kernel 77");
}

TEST(RunSummaryTraffic, theStatusLineNamesEveryNonzeroCause) {
  EXPECT_EQ(RunSummary::TrafficLine(DistinctRecord()),
            "received 4095, delivered 1, waiting 2, not watched 4, empty bundle 8, dropped 4080: 16 not allowed, "
            "32 unknown address, 64 not mapped, 128 discovery full, 256 malformed, 512 oversized, 1024 queue full, "
            "2048 unsubscribed; lost in the kernel 77 datagrams");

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
