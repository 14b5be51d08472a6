/*
 * Generates the events of simulated devices from static tables, a seed and the times its caller
 * passes in. Start makes one stream per event type and Schedule gives a stream its next frame and
 * due time. Advance then takes the earliest due stream, fills one reused event through Sample,
 * emits it and schedules that stream again, until nothing more is due. Each stream keeps its own
 * random state, so one type's draws never shift another's. Before Start there are no streams, and
 * Advance returns 0.
 */
#include "app/SimulatedRig.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "vr/QORVRService.h"

namespace {
constexpr SimulatedRig::DriverSpec DriverTable[] = {
    {1, "Headset"},
    {2, "Left Controller"},
    {3, "Right Controller"},
    {4, "Tracker"},
};

using Motion = SimulatedRig::Motion;
// The three counts of a row must match what Sample appends for its motion: 7 doubles and 1 integer
// for Waist, 1 integer and 4 booleans for Buttons. A row's position also enters its stream's seed,
// so reordering rows changes what a given seed produces.
constexpr SimulatedRig::EventSpec EventTable[] = {
    {1, "HeadPose", 7, 0, 0, 90, Motion::Head, 0},
    {2, "LeftHandPose", 7, 0, 0, 90, Motion::Hand, -1},
    {2, "LeftButtons", 0, 1, 4, 30, Motion::Buttons, -1},
    {2, "LeftAxes", 3, 0, 0, 60, Motion::Axes, -1},
    {3, "RightHandPose", 7, 0, 0, 90, Motion::Hand, 1},
    {3, "RightButtons", 0, 1, 4, 30, Motion::Buttons, 1},
    {3, "RightAxes", 3, 0, 0, 60, Motion::Axes, 1},
    {4, "WaistPose", 7, 1, 0, 100, Motion::Waist, 0},
};

// About one dropped frame every few seconds per event type.
constexpr double DropEverySeconds = 4;

constexpr double Tau = 2 * std::numbers::pi;

double Wave(double t, double hz, double phase = 0) { return std::sin(Tau * hz * t + phase); }

// Appends position and the unit quaternion (x, y, z, w) of yaw about y, pitch about x and roll
// about z, applied in that order, as a headset reports its pose.
void AppendPose(std::vector<double>& out, double x, double y, double z, double yaw, double pitch, double roll) {
  const double cy = std::cos(yaw / 2), sy = std::sin(yaw / 2);
  const double cp = std::cos(pitch / 2), sp = std::sin(pitch / 2);
  const double cr = std::cos(roll / 2), sr = std::sin(roll / 2);
  double qx = cy * sp * cr + sy * cp * sr;
  double qy = sy * cp * cr - cy * sp * sr;
  double qz = cy * cp * sr - sy * sp * cr;
  double qw = cy * cp * cr + sy * sp * sr;
  // A product of unit quaternions already has length 1; dividing by the norm only removes rounding
  // error.
  const double norm = std::sqrt(qx * qx + qy * qy + qz * qz + qw * qw);
  qx /= norm, qy /= norm, qz /= norm, qw /= norm;
  out.insert(out.end(), {x, y, z, qx, qy, qz, qw});
}

// The thumbstick rests inside the unit circle and the trigger between 0 and 1.
void Axes(double t, int side, double* stickX, double* stickY, double* trigger) {
  const double phase = side > 0 ? 1.3 : 0;
  double x = 0.8 * Wave(t, 0.3, phase);
  double y = 0.8 * Wave(t, 0.23, phase + 0.5 * std::numbers::pi);
  // Each axis can reach 0.8 on its own, so together they could reach about 1.13; scaling both by
  // the length keeps the direction.
  const double length = std::hypot(x, y);
  if (length > 1) x /= length, y /= length;
  *stickX = x;
  *stickY = y;
  *trigger = std::clamp(0.5 + 0.6 * Wave(t, 0.4, phase), 0.0, 1.0);
}
}  // namespace

std::span<const SimulatedRig::DriverSpec> SimulatedRig::Drivers() { return DriverTable; }
std::span<const SimulatedRig::EventSpec> SimulatedRig::Events() { return EventTable; }

SimulatedRig::SimulatedRig(std::uint64_t seed) : seed_(seed) {}

bool SimulatedRig::Declare(QORVRService& service, std::string* error) {
  // Drivers go in before the event types that refer to them by id. The first refusal returns at
  // once, with the earlier entries still declared and the broker not set.
  for (const auto& driver : DriverTable) {
    if (!service.AddDriver(driver.id, driver.name)) {
      if (error) *error = "driver " + std::to_string(driver.id) + " is already declared";
      return false;
    }
  }
  for (const auto& spec : EventTable) {
    if (!service.AddEventType(spec.driver, QORVRDeviceEvent(spec.name, spec.doubles, spec.integers, spec.booleans))) {
      if (error) *error = std::string("event type ") + spec.name + " is already declared";
      return false;
    }
  }
  service.SetBroker(BrokerHost, BrokerPort);
  return true;
}

double SimulatedRig::NextUnit(Stream& stream) {
  // splitmix64: tiny, and the same numbers on every platform, unlike the standard
  // distributions.
  std::uint64_t z = (stream.random += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  z ^= z >> 31;
  // Keeps the top 53 bits, as many as a double holds exactly, so the largest result is 1 - 2^-53
  // and never 1.
  return static_cast<double>(z >> 11) * 0x1.0p-53;
}

void SimulatedRig::Schedule(Stream& stream) {
  const double rate = stream.spec->rateHz;
  // Scaled by the rate so that drops are as frequent in time for every type: at 90 Hz the chance
  // is 1/360 a frame. Rates must stay above 0.25 Hz, since a chance of 1 or more would keep the
  // loop below from ending.
  const double dropChance = 1 / (rate * DropEverySeconds);
  while (NextUnit(stream) < dropChance) {
    ++stream.frame;
    ++skipped_;
  }
  // Counted from the start, not from the previous due time, so rounding and jitter never add up:
  // frame 90 at 90 Hz is nominally 1,000,000 microseconds after the start.
  const auto nominal = start_ + static_cast<std::int64_t>(std::llround(static_cast<double>(stream.frame) * 1e6 / rate));
  // Maps [0, 1) to -500..+500 microseconds; a draw of 0.75 gives +250. Even at 100 Hz frames are
  // 10,000 apart, so a stream's due times still rise.
  const auto jitter = static_cast<std::int64_t>(std::llround((NextUnit(stream) * 2 - 1) * JitterMicros));
  stream.due = nominal + jitter;
}

void SimulatedRig::Start(std::int64_t nowMicros) {
  start_ = nowMicros;
  // A second Start repeats the same draws from the same seed, while the produced and skipped
  // totals carry on.
  streams_.clear();
  std::uint64_t index = 0;
  for (const auto& spec : EventTable) {
    // Frame 0 would be due before the start once jittered; the first one is frame 1.
    Stream stream{&spec, seed_ * 0x100000001b3ULL + ++index * 0x9e3779b97f4a7c15ULL, 1, 0};
    Schedule(stream);
    streams_.push_back(stream);
  }
}

int SimulatedRig::Advance(std::int64_t nowMicros, const std::function<void(const QORVRDeviceEvent&)>& emit) {
  // Long stalls are settled before anything is emitted. With a 90 Hz stream waiting at frame 91
  // and 10 s gone since the start, caughtUp is 900: 809 frames count as skipped, and frame 900
  // falls due about now.
  for (auto& stream : streams_) {
    if (nowMicros - stream.due <= MaxBacklogMicros) continue;
    const double rate = stream.spec->rateHz;
    const auto caughtUp = static_cast<std::int64_t>(static_cast<double>(nowMicros - start_) * rate / 1e6);
    if (caughtUp > stream.frame) {
      skipped_ += caughtUp - stream.frame;
      stream.frame = caughtUp;
    }
    Schedule(stream);
  }

  int count = 0;
  QORVRDeviceEvent event;
  for (;;) {
    // Searching again after every event keeps the order right across types, since a rescheduled
    // stream may be due again within this call. On a tie the earlier table row wins.
    Stream* next = nullptr;
    for (auto& stream : streams_)
      if (stream.due <= nowMicros && (!next || stream.due < next->due)) next = &stream;
    if (!next) break;
    // Motion follows the frame's nominal time, not the jittered due time, so jitter moves the
    // delivery but not the values.
    const double t = static_cast<double>(next->frame) / next->spec->rateHz;
    event.SetEventName(next->spec->name);
    Sample(*next->spec, t, event);
    // Sensor noise of a tenth of a millimetre on positions, so that no two poses are exactly
    // alike; orientations stay unit quaternions.
    if (next->spec->motion == Motion::Head || next->spec->motion == Motion::Hand || next->spec->motion == Motion::Waist)
      for (int i = 0; i < 3; ++i) event.Doubles()[static_cast<size_t>(i)] += (NextUnit(*next) - 0.5) * 2e-4;
    // The event is overwritten on the next pass, so a receiver that needs it later must copy it.
    // It must not call Start on this rig either: that clears streams_ while next points into it.
    if (emit) emit(event);
    ++count;
    ++produced_;
    ++next->frame;
    Schedule(*next);
  }
  return count;
}

void SimulatedRig::Sample(const EventSpec& spec, double t, QORVRDeviceEvent& event) {
  auto& doubles = event.Doubles();
  auto& integers = event.Integers();
  auto& booleans = event.Booleans();
  // Advance passes the same event for every type, so values of the previous one must go first. The
  // name is left to the caller.
  doubles.clear();
  integers.clear();
  booleans.clear();
  const double side = spec.side;
  switch (spec.motion) {
    case Motion::Head:
      AppendPose(doubles, 0.03 * Wave(t, 0.25), 1.65 + 0.01 * Wave(t, 0.5), 0.02 * Wave(t, 0.17),
                 0.35 * Wave(t, 0.1), 0.1 * Wave(t, 0.23), 0.05 * Wave(t, 0.31));
      break;
    case Motion::Hand: {
      // Each hand draws a circle of 10 cm in front of its shoulder, the two half a turn apart.
      const double angle = Tau * 0.5 * t + (side > 0 ? std::numbers::pi : 0);
      AppendPose(doubles, side * 0.25 + 0.1 * std::cos(angle), 1.2 + 0.1 * std::sin(angle), -0.35 + 0.03 * Wave(t, 0.2),
                 side * 0.3 + 0.2 * Wave(t, 0.5), 0.3 * Wave(t, 0.35), side * 0.2 * Wave(t, 0.25));
      break;
    }
    case Motion::Axes: {
      double x, y, trigger;
      Axes(t, spec.side, &x, &y, &trigger);
      doubles.insert(doubles.end(), {x, y, trigger});
      break;
    }
    case Motion::Buttons: {
      double x, y, trigger;
      // Recomputes the side's axes, so the pulled button agrees with the trigger value of an Axes
      // sample at the same t.
      Axes(t, spec.side, &x, &y, &trigger);
      const double phase = side > 0 ? 2.1 : 0;
      const int pulled = trigger > 0.6;
      const int grip = Wave(t, 0.2, phase) > 0.7;
      // Held for 0.2 s in every 7; the right side is shifted by half a period, so left presses at
      // 0 s and right at 3.5 s.
      const int menu = std::fmod(t + (side > 0 ? 3.5 : 0), 7.0) < 0.2;
      const int click = std::fmod(t + (side > 0 ? 2.5 : 0), 5.0) < 0.3;
      booleans.insert(booleans.end(), {pulled, grip, menu, click});
      // The same four states as the booleans, packed with the first in the lowest bit: pulled and
      // menu together give 1 | 4 = 5.
      integers.push_back(pulled | grip << 1 | menu << 2 | click << 3);
      break;
    }
    // Position shares the head's frequencies at smaller amplitudes, 0.4 rad apart in phase. The
    // integer starts at 87 and reaches its floor of 5 after 82 minutes.
    case Motion::Waist:
      AppendPose(doubles, 0.02 * Wave(t, 0.25, 0.4), 1.0 + 0.005 * Wave(t, 0.5, 0.4), 0.015 * Wave(t, 0.17, 0.4),
                 0.2 * Wave(t, 0.1, 0.4), 0.03 * Wave(t, 0.23), 0.02 * Wave(t, 0.31));
      // Percent, a point every minute, never flat.
      integers.push_back(std::max(5, 87 - static_cast<int>(t / 60)));
      break;
  }
}
