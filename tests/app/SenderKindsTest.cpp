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
#include "RunOutput.h"

using namespace std::chrono_literals;

namespace {

const char* const BodyBones[] = {
    "Hips",          "Spine",         "Chest",         "UpperChest", "Neck",         "Head",         "LeftShoulder",
    "LeftUpperArm",  "LeftLowerArm",  "LeftHand",      "RightShoulder", "RightUpperArm", "RightLowerArm", "RightHand",
    "LeftUpperLeg",  "LeftLowerLeg",  "LeftFoot",      "LeftToes",   "RightUpperLeg", "RightLowerLeg", "RightFoot",
    "RightToes",     "LeftEye",       "RightEye",      "Jaw"};
const char* const Serials[] = {"LHR-T1", "LHR-T2", "LHR-T3"};

std::vector<std::string> FingerBones() {
  std::vector<std::string> bones;
  for (const char* side : {"Left", "Right"})
    for (const char* finger : {"Thumb", "Index", "Middle", "Ring", "Little"})
      for (const char* joint : {"Proximal", "Intermediate", "Distal"}) bones.push_back(std::string(side) + finger + joint);
  return bones;
}

// One sender's socket, sending to the program on loopback.
class Peer {
 public:
  explicit Peer(int port) : to_(lo_address_new("127.0.0.1", std::to_string(port).c_str())) {}
  ~Peer() { lo_address_free(to_); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  void Message(const char* path, lo_message message) {
    lo_send_message(to_, path, message);
    lo_message_free(message);
  }
  void Bundle(lo_bundle bundle) {
    lo_send_bundle(to_, bundle);
    lo_bundle_free_recursive(bundle);
  }

 private:
  lo_address to_;
};

lo_message Pose(const std::string& name, std::initializer_list<float> values) {
  lo_message message = lo_message_new();
  lo_message_add_string(message, name.c_str());
  for (float v : values) lo_message_add_float(message, v);
  return message;
}

// A performer's frame: status, time, root (with scale and offset), every bone (each its own
// pose, so that a mixed-up key shows), blend values and apply, camera, the headset, a
// controller and three trackers with their local poses. About 85 messages, one bundle.
void VmcFrame(Peer& peer, int frame) {
  lo_bundle bundle = lo_bundle_new(LO_TT_IMMEDIATE);
  auto add = [&](const char* path, lo_message m) { lo_bundle_add_message(bundle, path, m); };
  lo_message ok = lo_message_new();
  for (int v : {1, 3, 1, 1}) lo_message_add_int32(ok, v);
  add("/VMC/Ext/OK", ok);
  lo_message time = lo_message_new();
  lo_message_add_float(time, static_cast<float>(frame) / 60.f);
  add("/VMC/Ext/T", time);
  add("/VMC/Ext/Root/Pos", Pose("root", {0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 0, 0, 0}));
  float index = 0;
  for (const char* bone : BodyBones) add("/VMC/Ext/Bone/Pos", Pose(bone, {++index, 0, 0, 0, 0, 0, 1}));
  for (const std::string& bone : FingerBones())
    add("/VMC/Ext/Bone/Pos", bone == "LeftIndexDistal" ? Pose(bone, {0.25f, 0.5f, 0.75f, 0, 0, 0, 1})
                                                       : Pose(bone, {++index, 0, 0, 0, 0, 0, 1}));
  for (const char* blend : {"Joy", "A", "MyShape"}) {
    lo_message m = lo_message_new();
    lo_message_add_string(m, blend);
    lo_message_add_float(m, 0.5f);
    add("/VMC/Ext/Blend/Val", m);
  }
  add("/VMC/Ext/Blend/Apply", lo_message_new());
  lo_message cam = Pose("Camera", {0, 1, -2, 0, 0, 0, 1});
  lo_message_add_float(cam, 60.f);
  add("/VMC/Ext/Cam", cam);
  add("/VMC/Ext/Hmd/Pos", Pose("HMD-0", {0, 1.6f, 0, 0, 0, 0, 1}));
  add("/VMC/Ext/Con/Pos", Pose("LHR-C1", {0.3f, 1, 0.2f, 0, 0, 0, 1}));
  for (int n = 1; n <= 3; ++n)
    add("/VMC/Ext/Tra/Pos", Pose(Serials[n - 1], {static_cast<float>(n), 10.f * n, 0, 0, 0, 0, 1}));
  for (int n = 1; n <= 3; ++n)
    add("/VMC/Ext/Tra/Pos/Local", Pose(Serials[n - 1], {-static_cast<float>(n), 0, 0, 0, 0, 0, 1}));
  peer.Bundle(bundle);
}

// A social-VR tracker sender: head and three trackers, position and rotation, one datagram each.
void TrackerFrame(Peer& peer, int) {
  auto send = [&](const std::string& path, float x, float y, float z) {
    lo_message m = lo_message_new();
    for (float v : {x, y, z}) lo_message_add_float(m, v);
    peer.Message(path.c_str(), m);
  };
  send("/tracking/trackers/head/position", 0, 1.7f, 0);
  for (int n = 1; n <= 3; ++n) {
    send("/tracking/trackers/" + std::to_string(n) + "/position", static_cast<float>(n), 1.5f, 0.5f);
    send("/tracking/trackers/" + std::to_string(n) + "/rotation", 0, 90.f * n, 0);
  }
}

// A controller surface: a fader that comes to rest, a toggle, the accelerometer.
void SurfaceFrame(Peer& peer, int frame) {
  lo_message fader = lo_message_new();
  lo_message_add_float(fader, frame < 20 ? 0.05f * frame : 0.75f);
  peer.Message("/1/fader1", fader);
  lo_message toggle = lo_message_new();
  lo_message_add_float(toggle, static_cast<float>(frame % 2));
  peer.Message("/1/toggle1", toggle);
  lo_message acc = lo_message_new();
  for (float v : {0.f, 0.f, -1.f}) lo_message_add_float(acc, v);
  peer.Message("/accxyz", acc);
}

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

  std::atomic<bool> stop{false};
  std::thread sender([&] {
    Peer peer(port);
    int frame = 0;
    const auto end = std::chrono::steady_clock::now() + 5s;
    for (auto next = std::chrono::steady_clock::now(); !stop && next < end; next += kind.period) {
      std::this_thread::sleep_until(next);
      kind.frame(peer, frame++);
    }
  });
  const ChildResult run = child.Wait(30s);
  stop = true;
  sender.join();

  ASSERT_EQ(run.status, 0) << run.err;
  auto fields = SummaryFields(run.out);
  EXPECT_EQ(fields["source"], "OSC, catalogue from the traffic");
  for (const auto& line : kind.catalogue) EXPECT_NE(run.out.find("\n" + line + "\n"), std::string::npos) << line << "\n" << run.out;
  EXPECT_EQ(fields["values"], kind.values) << run.out;
  std::smatch counts;
  const std::string events = fields["events"];
  ASSERT_TRUE(std::regex_match(events, counts, std::regex(R"(received (\d+), delivered (\d+), dropped (\d+))"))) << events;
  EXPECT_GT(std::stol(counts[2]), 10) << events;
  // Nothing dropped, no "unknown address": what was heard while listening, even an address's
  // first message, was heard, not lost.
  EXPECT_EQ(counts[3], "0") << run.out;
  EXPECT_EQ(fields.count("not mapped"), 0u) << run.out;
}

INSTANTIATE_TEST_SUITE_P(Senders, SenderKinds, ::testing::Range(0, 4));

}  // namespace
