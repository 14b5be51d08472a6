// What the usual OSC tools send, as they send it: a VMC performer's bundled frames, a social-VR
// tracker sender's single messages, a controller surface's faders and accelerometer. Each frame
// function sends one frame through a Peer; callers pace them.
#pragma once
#include <lo/lo.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace oscsenders {

inline const char* const BodyBones[] = {
    "Hips",          "Spine",         "Chest",         "UpperChest", "Neck",         "Head",         "LeftShoulder",
    "LeftUpperArm",  "LeftLowerArm",  "LeftHand",      "RightShoulder", "RightUpperArm", "RightLowerArm", "RightHand",
    "LeftUpperLeg",  "LeftLowerLeg",  "LeftFoot",      "LeftToes",   "RightUpperLeg", "RightLowerLeg", "RightFoot",
    "RightToes",     "LeftEye",       "RightEye",      "Jaw"};
inline const char* const Serials[] = {"LHR-T1", "LHR-T2", "LHR-T3"};

inline std::vector<std::string> FingerBones() {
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
    if (lo_send_message(to_, path, message) >= 0) ++sent_;
    lo_message_free(message);
  }
  void Bundle(lo_bundle bundle) {
    if (lo_send_bundle(to_, bundle) >= 0) ++sent_;
    lo_bundle_free_recursive(bundle);
  }
  // Datagrams handed to the kernel so far.
  int Sent() const { return sent_; }

 private:
  lo_address to_;
  int sent_ = 0;
};

inline lo_message Pose(const std::string& name, std::initializer_list<float> values) {
  lo_message message = lo_message_new();
  lo_message_add_string(message, name.c_str());
  for (float v : values) lo_message_add_float(message, v);
  return message;
}

// A performer's frame: status, time, root (with scale and offset), every bone (each its own
// pose, so that a mixed-up key shows), blend values and apply, camera, the headset, a
// controller and three trackers with their local poses. About 85 messages, one bundle.
inline void VmcFrame(Peer& peer, int frame) {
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
inline void TrackerFrame(Peer& peer, int) {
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
inline void SurfaceFrame(Peer& peer, int frame) {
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

// Plays frame every period on a thread of its own until stopped (or for at most ten seconds).
class Player {
 public:
  template <class Frame>
  Player(int port, Frame frame, std::chrono::microseconds period)
      : thread_([this, port, frame, period] {
          Peer peer(port);
          int n = 0;
          const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
          for (auto next = std::chrono::steady_clock::now(); !stop_ && next < end; next += period) {
            std::this_thread::sleep_until(next);
            frame(peer, n++);
            sent_ = peer.Sent();
          }
        }) {}
  ~Player() { Stop(); }
  Player(const Player&) = delete;
  Player& operator=(const Player&) = delete;
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // Datagrams sent so far (all of them once stopped).
  int Sent() const { return sent_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> sent_{0};
  std::thread thread_;
};

}  // namespace oscsenders
