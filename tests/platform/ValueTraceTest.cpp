// The values of the watched types over the last seconds, as they arrived: bins that keep what
// a line through every event would draw, bounded whatever the rate.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "vr/QORValueTrace.h"
#include "vr/QORVRDeviceEvent.h"

namespace {
constexpr std::int64_t Ms = 1'000'000;
constexpr std::int64_t Start = 1'000'000 * Ms;  // a time well past zero

QORVRDeviceEvent Event(std::vector<double> doubles, std::vector<int> integers = {}, std::vector<int> booleans = {}) {
  QORVRDeviceEvent event(QORString("Pose"), 0, 0, 0);
  event.Doubles() = std::move(doubles);
  event.Integers() = std::move(integers);
  event.Booleans() = std::move(booleans);
  return event;
}

int BinOf(const QORValueTrace::Window& window, std::int64_t time) {
  return static_cast<int>((time - window.firstBin) / QORValueTrace::BinNanos);
}

TEST(ValueTrace, ABinKeepsItsFirstLastSmallestAndLargestOfEachLane) {
  QORValueTrace trace;
  trace.Add(Event({1}), Start, true);  // not traced yet: nothing kept
  EXPECT_FALSE(trace.Read("Pose"));
  trace.Start("Pose");
  // Four events in one bin, one in the next, one two seconds on; a NaN says nothing.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  trace.Add(Event({5, 0}, {7}, {1}), Start, true);
  trace.Add(Event({9, nan}, {-3}, {0}), Start + 2 * Ms, true);
  trace.Add(Event({-2, 1}, {4}, {0}), Start + 4 * Ms, true);
  trace.Add(Event({3, 2}, {2}, {1}), Start + 6 * Ms, true);
  trace.Add(Event({4, 4}, {1}, {1}), Start + 10 * Ms, true);
  trace.Add(Event({6, 6}, {0}, {0}), Start + 2000 * Ms, true);
  const auto window = trace.Read("Pose");
  ASSERT_TRUE(window);
  EXPECT_EQ(window->Lanes(), 4);
  EXPECT_EQ(window->events, 6);
  EXPECT_EQ(window->newest, Start + 2000 * Ms);
  EXPECT_TRUE(window->stamped);
  const int first = BinOf(*window, Start);
  EXPECT_EQ(first, QORValueTrace::Bins - 1 - 200);
  struct Expect {
    int lane;
    std::uint32_t count;
    double first, last, min, max;
  };
  const Expect cells[] = {{0, 4, 5, 3, -2, 9}, {1, 3, 0, 2, 0, 2}, {2, 4, 7, 2, -3, 7}, {3, 4, 1, 1, 0, 1}};
  for (const Expect& e : cells) {
    SCOPED_TRACE(e.lane);
    const QORValueTrace::Cell& cell = window->At(first, e.lane);
    EXPECT_EQ(cell.count, e.count);
    EXPECT_EQ(cell.first, e.first);
    EXPECT_EQ(cell.last, e.last);
    EXPECT_EQ(cell.min, e.min);
    EXPECT_EQ(cell.max, e.max);
  }
  EXPECT_EQ(window->At(first + 1, 0).count, 1u);
  EXPECT_EQ(window->At(first + 2, 0).count, 0u);
  EXPECT_EQ(window->At(QORValueTrace::Bins - 1, 0).first, 6);

  // Ten seconds on, only the newest is left.
  trace.Add(Event({8, 8}, {0}, {0}), Start + 11'000 * Ms, true);
  const auto later = trace.Read("Pose");
  int filled = 0;
  for (int bin = 0; bin < QORValueTrace::Bins; ++bin) filled += later->At(bin, 0).count > 0;
  EXPECT_EQ(filled, 2) << "the event at 2 s and the one at 11 s";
  // Too old for what is kept: left out.
  trace.Add(Event({1, 1}, {0}, {0}), Start, true);
  EXPECT_EQ(trace.Read("Pose")->events, later->events);
}

TEST(ValueTrace, LanesGrowWithTheEventsAndAClockChangeStartsAgain) {
  QORValueTrace trace;
  trace.Start("Pose");
  trace.Add(Event({1}, {2}), Start, false);
  trace.Add(Event({3, 4}, {5}, {1}), Start + 20 * Ms, false);
  auto window = trace.Read("Pose");
  ASSERT_EQ(window->Lanes(), 4);
  EXPECT_EQ(window->doubles, 2);
  const int at = BinOf(*window, Start);
  EXPECT_EQ(window->At(at, 0).first, 1);
  EXPECT_EQ(window->At(at, 1).count, 0u);
  EXPECT_EQ(window->At(at, 2).first, 2) << "the integer keeps its lane after the doubles grew";
  EXPECT_EQ(window->At(at + 2, 3).first, 1);

  trace.Add(Event({9}), Start + 30 * Ms, true);  // now receive stamps
  window = trace.Read("Pose");
  EXPECT_EQ(window->events, 1);
  EXPECT_EQ(window->Lanes(), 1);

  // At most MaxLanes lanes, whatever an event holds.
  trace.Add(Event(std::vector<double>(100, 1.0)), Start + 40 * Ms, true);
  EXPECT_EQ(trace.Read("Pose")->Lanes(), QORValueTrace::MaxLanes);
}

TEST(ValueTrace, TheLastTraceIsKeptUntilAnotherStarts) {
  QORValueTrace trace;
  trace.Start("Pose");
  trace.Start("Pose");  // two subscriptions
  trace.Add(Event({1}), Start, true);
  trace.Stop("Pose");
  EXPECT_TRUE(trace.IsTraced("Pose"));
  trace.Stop("Pose");
  EXPECT_FALSE(trace.IsTraced("Pose"));
  trace.Add(Event({2}), Start + 20 * Ms, true);  // not traced now
  ASSERT_TRUE(trace.Read("Pose"));
  EXPECT_EQ(trace.Read("Pose")->events, 1) << "left for the run's end to draw";
  trace.Start("Other");
  EXPECT_FALSE(trace.Read("Pose"));
  EXPECT_TRUE(trace.Read("Other"));
}
}  // namespace
