/*
 * Checks the simulated rig without waiting in real time: the tests hand it the clock, in
 * microseconds. RunFor starts a rig at zero, advances it step by step and records each event with
 * the time of the step that delivered it. The tests then hold these records against the static
 * Events() and Drivers() tables for rate, shape, smoothness and repeatability. The catalogue test
 * goes through the shared QORVRService instead, so it resets the catalogue before and after
 * itself.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>

#include "vr/QORVRService.h"
#include "app/SimulatedRig.h"

namespace {
struct Emitted {
  // The time of the Advance call, not when the event was due, so it is a multiple of the step and
  // events from one call share it.
  std::int64_t at;
  QORVRDeviceEvent event;
};

// Runs the rig on a virtual time base, stepping like a 1 ms timer that sometimes fires late.
std::vector<double> Values(const QORVRDeviceEvent& e) {
  // The two pointers select the vector's range constructor, so the doubles are copied and ==
  // compares them one by one. Integers and booleans are left out.
  return {e.GetDoubleValue(), e.GetDoubleValue() + e.GetDoubleSize()};
}

std::vector<Emitted> RunFor(SimulatedRig& rig, std::int64_t micros, std::int64_t step = 1000) {
  std::vector<Emitted> out;
  rig.Start(0);
  // The end is included: 1'000'000 with the default step makes 1001 calls, the first at time 0.
  for (std::int64_t now = 0; now <= micros; now += step)
    rig.Advance(now, [&](const QORVRDeviceEvent& e) { out.push_back({now, e}); });
  return out;
}

TEST(SimulatedRig, catalogueHasUniqueNamesAndDeclaresOnce) {
  std::set<std::string> names;
  for (const auto& spec : SimulatedRig::Events()) {
    EXPECT_TRUE(names.insert(spec.name).second) << spec.name;
    bool driverKnown = false;
    for (const auto& d : SimulatedRig::Drivers()) driverKnown |= d.id == spec.driver;
    EXPECT_TRUE(driverKnown) << spec.name;
  }

  QORVRService& service = QORVRService::Get();
  // Declare fails on types that are already there, as the second call below shows, so leftovers
  // from another test must go first.
  service.ResetCatalogue();
  std::string error;
  ASSERT_TRUE(SimulatedRig::Declare(service, &error)) << error;
  EXPECT_EQ(service.GetDrivers().size(), SimulatedRig::Drivers().size());
  EXPECT_EQ(service.GetBrokerHost().Utf8(), "localhost");
  EXPECT_EQ(service.GetBrokerPort(), 3883);
  const QORVRDeviceEvent* head = service.FindEventType("HeadPose");
  ASSERT_NE(head, nullptr);
  EXPECT_EQ(head->GetDoubleSize(), 7);
  EXPECT_FALSE(SimulatedRig::Declare(service, &error));
  EXPECT_NE(error.find("already declared"), std::string::npos);
  service.ResetCatalogue();
}

TEST(SimulatedRig, keepsEachRateWithJitterAndOccasionalDroppedFrames) {
  SimulatedRig rig(7);
  const std::int64_t seconds = 20;
  const auto events = RunFor(rig, seconds * 1'000'000);

  std::map<std::string, std::vector<std::int64_t>> times;
  for (const auto& e : events) times[e.event.GetEventName().Str()].push_back(e.at);
  std::int64_t gaps = 0;
  for (const auto& spec : SimulatedRig::Events()) {
    const auto& t = times[spec.name];
    const double expected = spec.rateHz * seconds;
    // At 90 Hz, 20 seconds give 1800 events, and 3% allows 54 either way for dropped frames.
    EXPECT_NEAR(static_cast<double>(t.size()), expected, expected * 0.03) << spec.name;
    const double period = 1e6 / spec.rateHz;
    for (size_t i = 1; i < t.size(); ++i) {
      const auto interval = static_cast<double>(t[i] - t[i - 1]);
      // One period give or take the jitter and the 1 ms step; a dropped frame makes two.
      EXPECT_GT(interval, period - 2000) << spec.name << " #" << i;
      EXPECT_LT(interval, 3 * period + 2000) << spec.name << " #" << i;
      // Halfway between one period and two: at 90 Hz the period is 11111 us, the limit 16667 us,
      // and one dropped frame gives about 22222 us.
      if (interval > 1.5 * period) ++gaps;
    }
  }
  EXPECT_GT(gaps, 5);
  // Two frames dropped in a row make one gap.
  EXPECT_GE(rig.Skipped(), gaps);
  // Matches the interval limit above, which leaves room for two dropped frames in a gap but not
  // three.
  EXPECT_LE(rig.Skipped(), 2 * gaps);
  EXPECT_EQ(rig.Produced(), static_cast<std::int64_t>(events.size()));
}

TEST(SimulatedRig, eventsMatchTheirPrototypesAndMoveSmoothly) {
  SimulatedRig rig;
  const auto events = RunFor(rig, 3'000'000);
  std::map<std::string, const SimulatedRig::EventSpec*> specs;
  for (const auto& spec : SimulatedRig::Events()) specs[spec.name] = &spec;

  std::map<std::string, std::vector<double>> previous;
  std::map<std::string, double> travelled;
  for (const auto& [at, event] : events) {
    // An event whose name is not in the table makes at() throw, which fails the test.
    const auto* spec = specs.at(event.GetEventName().Str());
    ASSERT_EQ(event.GetDoubleSize(), spec->doubles) << spec->name;
    ASSERT_EQ(event.GetIntegerSize(), spec->integers) << spec->name;
    ASSERT_EQ(event.GetBooleanSize(), spec->booleans) << spec->name;
    std::vector<double> values(event.GetDoubleValue(), event.GetDoubleValue() + event.GetDoubleSize());
    for (double v : values) ASSERT_TRUE(std::isfinite(v)) << spec->name;
    // Seven doubles are taken as a pose whose values 3 to 6 are a rotation quaternion, which must
    // have unit length.
    if (spec->doubles == 7) {
      const double norm = std::sqrt(values[3] * values[3] + values[4] * values[4] + values[5] * values[5] + values[6] * values[6]);
      EXPECT_NEAR(norm, 1.0, 1e-9) << spec->name;
    }
    if (spec->motion == SimulatedRig::Motion::Axes) {
      EXPECT_LE(std::hypot(values[0], values[1]), 1.0 + 1e-9);
      EXPECT_GE(values[2], 0.0);
      EXPECT_LE(values[2], 1.0);
    }
    for (int b = 0; b < event.GetBooleanSize(); ++b) EXPECT_TRUE(event.GetBooleanValue()[b] == 0 || event.GetBooleanValue()[b] == 1);
    // Empty until the type's first event, which therefore has nothing to be compared with.
    auto& last = previous[spec->name];
    if (!last.empty()) {
      // Smooth: no jump of more than 5 cm (or 0.05 of a unit) from one event to the next.
      for (size_t i = 0; i < values.size(); ++i) {
        EXPECT_LT(std::fabs(values[i] - last[i]), 0.05) << spec->name << " value " << i;
        // Adds up absolute steps, so a motion that swings back to its start still counts as
        // movement.
        travelled[spec->name] += std::fabs(values[i] - last[i]);
      }
    }
    last = values;
  }
  for (const auto& spec : SimulatedRig::Events())
    if (spec.doubles > 0) {
      EXPECT_GT(travelled[spec.name], 0.05) << spec.name << " does not move";
    }
}

TEST(SimulatedRig, sameSeedSameRunAndAStallSkipsInsteadOfFlooding) {
  SimulatedRig a(3), b(3), c(4);
  const auto first = RunFor(a, 1'000'000), second = RunFor(b, 1'000'000), other = RunFor(c, 1'000'000);
  ASSERT_EQ(first.size(), second.size());
  for (size_t i = 0; i < first.size(); ++i) {
    EXPECT_EQ(first[i].at, second[i].at);
    EXPECT_EQ(Values(first[i].event), Values(second[i].event));
  }
  bool differs = first.size() != other.size();
  // Reached only when both runs have the same length, so indexing the other run stays in range.
  for (size_t i = 0; !differs && i < first.size(); ++i) differs = Values(first[i].event) != Values(other[i].event);
  EXPECT_TRUE(differs);

  // A host asleep for ten seconds gets at most the last second's worth of events.
  SimulatedRig sleeper;
  sleeper.Start(0);
  int perSecond = 0;
  for (const auto& spec : SimulatedRig::Events()) perSecond += static_cast<int>(spec.rateHz);
  const int burst = sleeper.Advance(10'000'000, nullptr);
  EXPECT_LE(burst, perSecond + 20);
  // Nine of the ten seconds should be skipped; asking for more than eight leaves a margin for
  // jitter and rounding.
  EXPECT_GT(sleeper.Skipped(), 8 * perSecond);
  // And the rates hold afterwards.
  EXPECT_NEAR(sleeper.Advance(11'000'000, nullptr), perSecond, perSecond * 0.05);
}
}  // namespace
