#include <algorithm>

#include "ScriptFixture.h"

namespace {
using Lines = std::vector<std::pair<std::string, float>>;  // text, y

// The event block's lines below its title (and the broker lines, if any), as text and y.
Lines Readout(const json& dump) {
  Lines lines;
  for (const json& t : Texts(EventBlock(dump))) {
    const float y = F(t.at("at").at(1));
    if (y <= -85) lines.emplace_back(t.at("text"), y);
    EXPECT_EQ(F(t.at("at").at(0)), 95.0f);
  }
  return lines;
}

int PrototypeLines(const json& dump) {
  const std::vector<json> texts = Texts(EventBlock(dump));
  return static_cast<int>(std::count_if(texts.begin(), texts.end(), [](const json& t) {
    return t.at("text").get<std::string>().rfind("Prototype : ", 0) == 0;
  }));
}
}  // namespace

// The first event after a subscription shows its prototype and values and feeds nothing to
// the graph. Doubles go through single precision: below 1e-14 they read 0, beyond the float
// range they read as an infinity of their sign, NaN as nan.
TEST_F(ScriptTest, FirstEventShowsPrototypeAndValues) {
  struct Case {
    std::string prototype;
    std::string values;
    Lines lines;
  };
  const Case cases[] = {
      {"doubles=2 integers=1", "d=1.5,-0.000000000000001 i=7",
       {{"Prototype : 2D 1I 0B", -85}, {"   1.50,   0.00", -90}, {"7", -95}}},
      {"booleans=2", "b=1,0", {{"Prototype : 0D 0I 2B", -85}, {"1,0", -90}}},
      {"doubles=4", "d=1e300,-1e300,nan,inf", {{"Prototype : 4D 0I 0B", -85}, {"    inf,   -inf,    nan,    inf", -90}}},
      {"doubles=2", "d=-1e-15,-1e-14", {{"Prototype : 2D 0I 0B", -85}, {"   0.00,  -0.00", -90}}},
      {"integers=2 booleans=1", "i=-2147483648,2147483647 b=1",
       {{"Prototype : 0D 2I 1B", -85}, {"-2147483648,2147483647", -90}, {"1", -95}}},
      // The prototype line tells what the event carries, not what was declared.
      {"doubles=2", "d=12345.678", {{"Prototype : 1D 0I 0B", -85}, {"12345.68", -90}}},
      {"doubles=2", "", {{"Prototype : 0D 0I 0B", -85}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.values);
    const ScriptRun run =
        Run("driver 1 D\nevent 1 T " + c.prototype + "\nopen\nactivate T\nsend T " + c.values + "\nidle\ndump\n");
    ASSERT_EQ(run.status, 0) << run.err;
    const json& dump = run.dumps.at(0);
    EXPECT_EQ(Readout(dump), c.lines);
    for (float y : CurveYs(dump)) EXPECT_EQ(y, -50.0f);
    EXPECT_TRUE(ExtremeLabels(dump).empty());
  }
}

// Intervals are whole milliseconds between the stamps the panel takes as it processes the
// events, read through the extreme labels: the first two set the extremes, the later ones
// widen them. An interval that does not fit in an int is clamped instead of wrapping round.
TEST_F(ScriptTest, IntervalsAreTimedOnTheVirtualClock) {
  struct Case {
    std::string name;
    std::vector<std::string> steps;  // run after each event is queued
    std::vector<std::string> labels;
  };
  const Case cases[] = {
      {"waits", {"idle", "wait 40", "wait 20", "wait 5"}, {"5 ms", "40 ms"}},
      {"second boundary",
       {"idle", "wait 40", "wait 20", "clock 1010 999900\nidle", "clock 1011 100\nidle"},
       {"1 ms", "10939 ms"}},
      {"clock jump past 24 days", {"idle", "wait 40", "wait 20", "clock 2161001 0\nidle"}, {"20 ms", "2.14748e+09 ms"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string script = kRig + "activate A\n";
    for (const std::string& step : c.steps) script += "send A d=1,2 i=3\n" + step + "\n";
    const ScriptRun run = Run(script + "dump\n");
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(ExtremeLabels(run.dumps.at(0)), c.labels);
  }
}

// Three events in one delivery: the value lines show the last, and the two later events are
// timed against the one walked just before them: 0 ms each.
TEST_F(ScriptTest, QueuedEventsAreWalkedOldestFirstInOneDelivery) {
  const ScriptRun run = Run(kRig +
                            "activate A\n"
                            "send A d=1 i=1\nsend A d=2 i=2\nsend A d=3 i=3\ndump\nidle\ndump\n"
                            "send A d=4 i=4\nwait 40\ndump\n");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.dumps.at(0).at("vr").at("queued"), 3);
  EXPECT_TRUE(Readout(run.dumps.at(0)).empty());

  const json& delivered = run.dumps.at(1);
  EXPECT_EQ(delivered.at("vr").at("queued"), 0);
  EXPECT_EQ(Readout(delivered), (Lines{{"Prototype : 1D 1I 0B", -85}, {"   3.00", -90}, {"3", -95}}));
  EXPECT_TRUE(ExtremeLabels(delivered).empty());

  EXPECT_EQ(ExtremeLabels(run.dumps.at(2)), (std::vector<std::string>{"0 ms", "40 ms"}));
  EXPECT_EQ(CurveYs(run.dumps.at(2)).back(), 0.0f);
}

// The prototype line is drawn from the first delivery after the event block was drawn, and not
// again until the block is drawn anew; value lines of kinds an event lacks disappear.
TEST_F(ScriptTest, PrototypeIsWrittenOncePerEventBlock) {
  const ScriptRun run = Run(kRig +
                            "activate A\nsend A d=1,2 i=3\nidle\nsend A d=5\nwait 40\ndump\n"
                            "activate A\nactivate A\nsend A d=6\nidle\nsend A i=8\nidle\ndump\n");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(Readout(run.dumps.at(0)), (Lines{{"Prototype : 2D 1I 0B", -85}, {"   5.00", -90}}));
  EXPECT_EQ(PrototypeLines(run.dumps.at(0)), 1);
  EXPECT_EQ(Readout(run.dumps.at(1)), (Lines{{"Prototype : 1D 0I 0B", -85}, {"8", -90}}));
  EXPECT_EQ(PrototypeLines(run.dumps.at(1)), 1);
}
