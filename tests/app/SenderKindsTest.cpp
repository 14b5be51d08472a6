// What the usual OSC tools send, played over real loopback UDP to the real program with no map:
// a VMC performer (bundled frames with every bone and three tracker serials), a social-VR
// tracker sender at 90 Hz, and a controller surface. The catalogue comes from the traffic; the
// checks are what a person looks for: the lines they expect, one stream per serial, nothing
// counted as unknown in a normal session, and the values of the line they watch.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <lo/lo.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <regex>
#include <thread>

#include "ChildProcess.h"
#include "OscSenders.h"
#include "RunOutput.h"

using namespace std::chrono_literals;

namespace {

using namespace oscsenders;

struct Kind {
  const char* label;
  std::function<void(Peer&, int)> frame;
  std::chrono::microseconds period;
  std::string watch;
  std::string values;                  // the watched line's values, as the summary shows them
  std::vector<std::string> catalogue;  // lines the summary's catalogue must hold
};

class SenderKinds : public ::testing::TestWithParam<int> {};

std::vector<Kind> Kinds() {
  std::string body = "  2 Bones:";
  for (size_t i = 0; i < std::size(BodyBones); ++i) body += std::string(i ? ", " : " ") + "Bone " + BodyBones[i];
  std::string fingers = "  3 Fingers:";
  const auto fingerBones = FingerBones();
  for (size_t i = 0; i < fingerBones.size(); ++i) fingers += std::string(i ? ", " : " ") + "Bone " + fingerBones[i];
  const std::vector<std::string> vmc = {
      "  1 Root: Root",
      body,
      fingers,
      "  4 Blend shapes: Blend A, Blend Joy, Blend apply, Blend MyShape",
      "  5 Camera: Camera",
      "  6 Status: OK, Time",
      "  7 HMD: Hmd HMD-0",
      "  8 Controllers: Controller LHR-C1",
      "  9 Trackers: Tracker LHR-T1, Tracker LHR-T2, Tracker LHR-T3, Local tracker LHR-T1, Local tracker LHR-T2, "
      "Local tracker LHR-T3",
  };
  return {
      {"a VMC performer, watching a finger", VmcFrame, 16667us, "Bone LeftIndexDistal",
       "doubles    0.25,   0.50,   0.75,   0.00,   0.00,   0.00,   1.00", vmc},
      {"a VMC performer, watching one tracker serial", VmcFrame, 16667us, "Tracker LHR-T2",
       "doubles    2.00,  20.00,   0.00,   0.00,   0.00,   0.00,   1.00", vmc},
      {"a tracker sender at 90 Hz", TrackerFrame, 11111us, "Tracker 2 position", "doubles    2.00,   1.50,   0.50",
       {"  12 Head: Head position",
        "  13 Trackers: Tracker 1 position, Tracker 1 rotation, Tracker 2 position, Tracker 2 rotation, "
        "Tracker 3 position, Tracker 3 rotation"}},
      {"a controller surface", SurfaceFrame, 33333us, "/1/fader1", "doubles    0.75",
       {"  14 /1: /1/fader1, /1/toggle1", "  15 /: /accxyz"}},
  };
}

TEST_P(SenderKinds, catalogueFromTheTrafficShowsTheWatchedValues) {
  const Kind kind = Kinds()[static_cast<size_t>(GetParam())];
  SCOPED_TRACE(kind.label);
  ChildProcess child(VRMONITOR_BINARY, {"--osc", "127.0.0.1:0", "--headless", "--for", "3s", "--discover", "600ms",
                                        "--watch", kind.watch});
  ASSERT_TRUE(child.Started());
  const std::string listening = child.WaitForErrLine("listening for OSC on ", 20s);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(listening, m, std::regex(R"(on 127\.0\.0\.1:(\d+) )"))) << listening;
  const int port = std::stoi(m[1]);

  Player sender(port, kind.frame, kind.period);
  const ChildResult run = child.Wait(30s);
  sender.Stop();

  ASSERT_EQ(run.status, 0) << run.err;
  auto fields = SummaryFields(run.out);
  EXPECT_EQ(fields["source"], "OSC, catalogue from the traffic");
  for (const auto& line : kind.catalogue) EXPECT_NE(run.out.find("\n" + line + "\n"), std::string::npos) << line << "\n" << run.out;
  EXPECT_EQ(fields["values"], kind.values) << run.out;
  std::smatch counts;
  const std::string events = fields["events"];
  ASSERT_TRUE(std::regex_match(events, counts, std::regex(R"(received (\d+), delivered (\d+), waiting \d+, not watched \d+, dropped (\d+))"))) << events;
  EXPECT_GT(std::stol(counts[2]), 10) << events;
  // Nothing dropped, no "unknown address": what was heard while listening, even an address's
  // first message, was heard, not lost.
  EXPECT_EQ(counts[3], "0") << run.out;
  EXPECT_EQ(fields.count("not mapped"), 0u) << run.out;
}

INSTANTIATE_TEST_SUITE_P(Senders, SenderKinds, ::testing::Range(0, 4));

}  // namespace
