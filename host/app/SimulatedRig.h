#pragma once
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "vr/QORVRDeviceEvent.h"

class QORVRService;

// The built-in simulated devices: a headset, two controllers and a waist tracker, described by
// one static table of drivers and event types with their rates. The rig knows nothing of
// clocks or loops: Advance is told the present time and hands over every event due by then,
// in time order, so that a live run drives it from the monotonic clock and a test from a
// number it moves by hand. Everything it does follows from the seed.
//
// Each event type runs at its nominal rate with up to half a millisecond of jitter on every
// event, and now and then drops a frame, as real tracking does when a sample is late. Values
// follow smooth, plausible motion: the head sways, the hands circle, orientations are unit
// quaternions (x, y, z, w), buttons press and release, a battery drains.
class SimulatedRig {
 public:
  enum class Motion { Head, Hand, Buttons, Axes, Waist };

  struct DriverSpec {
    int id;
    const char* name;
  };
  struct EventSpec {
    int driver;
    const char* name;
    int doubles;
    int integers;
    int booleans;
    double rateHz;
    Motion motion;
    int side;  // -1 left, +1 right, 0 neither
  };

  static constexpr const char* BrokerHost = "localhost";
  static constexpr int BrokerPort = 3883;
  static constexpr std::int64_t JitterMicros = 500;
  // A host that stalls longer than this (a suspended laptop) does not get a flood of stale
  // events when it wakes: the frames it missed count as dropped.
  static constexpr std::int64_t MaxBacklogMicros = 1'000'000;

  static std::span<const DriverSpec> Drivers();
  static std::span<const EventSpec> Events();

  explicit SimulatedRig(std::uint64_t seed = 1);

  // Declares the drivers, their event types and the broker. False, with the reason, when the
  // service already holds one of them.
  static bool Declare(QORVRService& service, std::string* error);

  // Sets the rig's time origin; the first event of every type is due shortly after it.
  void Start(std::int64_t nowMicros);
  // Calls emit for every event due at or before now, oldest first; returns how many.
  int Advance(std::int64_t nowMicros, const std::function<void(const QORVRDeviceEvent&)>& emit);

  std::int64_t Produced() const { return produced_; }
  // Frames left out: the occasional dropped frame, and what a stall skipped.
  std::int64_t Skipped() const { return skipped_; }

  // The values of one event type at t seconds after Start; exposed for tests.
  static void Sample(const EventSpec& spec, double t, QORVRDeviceEvent& event);

 private:
  struct Stream {
    const EventSpec* spec;
    std::uint64_t random;
    std::int64_t frame;   // index of the next frame
    std::int64_t due;     // when it is emitted, jitter included
  };
  double NextUnit(Stream& stream);  // uniform in [0, 1)
  void Schedule(Stream& stream);     // picks the next frame that is not dropped and its time

  std::uint64_t seed_;
  std::int64_t start_ = 0;
  std::vector<Stream> streams_;
  std::int64_t produced_ = 0;
  std::int64_t skipped_ = 0;
};
