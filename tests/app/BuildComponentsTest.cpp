// What a build says of the components it was made with and without: a headless run works in
// every build, and an option whose component the build lacks is a mistake on the command
// line that names what is missing, before any source starts.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "app/MonitorRun.h"

namespace {

struct Outcome {
  int status;
  std::string out, err;
};

Outcome RunProgram(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  const int status = RunMonitorCommand(args, out, err);
  return {status, out.str(), err.str()};
}

TEST(BuildComponents, AHeadlessRunOnTheSimulatedDevicesWorksInEveryBuild) {
  const Outcome run = RunProgram({"--headless", "--for", "300ms", "--watch", "HeadPose"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("watched: HeadPose (7D 0I 0B)"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("\n  * HeadPose "), std::string::npos) << run.out;
}

TEST(BuildComponents, AnOptionOfAComponentLeftOutSaysTheBuildLacksIt) {
  struct Case {
    std::vector<std::string> args;
    std::string expected;  // the one line's start
  };
  // Only the components this build lacks: the others' options are their own suites' business.
  const std::vector<Case> cases = {
#ifndef VRMONITOR_WITH_PCAP
      {{"--osc", "0", "--record", "x.pcap"}, "vrmonitor: --record: this build has no captures"},
      {{"--replay", "show.pcap"}, "vrmonitor: --replay: this build has no captures"},
      {{"--capture", "lo"}, "vrmonitor: --capture: this build has no live capture"},
#endif
#ifndef HAVE_OSCQUERY
      {{"--oscquery"}, "vrmonitor: --oscquery: this build has no OSCQuery"},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    const Outcome run = RunProgram(c.args);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err.rfind(c.expected, 0), 0u) << run.err;
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "one line: " << run.err;
    EXPECT_TRUE(run.out.empty()) << run.out;
  }
}

// Pictures need the Qt front end; a build without Qt refuses them before the run, and a build
// with it would load the module, which the full build's own tests cover.
TEST(BuildComponents, WithoutQtAPictureOrTheWindowIsRefusedBeforeTheRun) {
  if (VRMONITOR_TESTS_WITH_QT) GTEST_SKIP() << "this build has Qt: its pictures are tested by the qt and app suites";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--headless", "--for", "1s", "--snapshot", "x.png"},
        std::vector<std::string>{"--headless", "--for", "1s", "--histogram", "x.svg"},
        std::vector<std::string>{"--window"}}) {
    SCOPED_TRACE(args[args.size() - 1]);
    const Outcome run = RunProgram(args);
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("this build has no pictures and no window"), std::string::npos) << run.err;
    EXPECT_TRUE(run.out.empty()) << run.out;
  }
}

}  // namespace
