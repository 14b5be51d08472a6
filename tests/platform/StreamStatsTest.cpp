// The service's stream figures: counts, interval distribution, stalls, rates and silence, on
// the virtual clock so that every figure is known in advance.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "dialog/QORDialogThread.h"
#include "vr/QORIntervalHistogram.h"
#include "vr/QORListValQORVRDeviceEvent.h"
#include "vr/QORStreamStats.h"
#include "base/QORTransactionTime.h"
#include "vr/QORVRDispatcherOnIdle.h"
#include "vr/QORVRService.h"

namespace {
// Feeds device events to the stream statistics at chosen moments and compares the figures with
// values worked out beforehand. The fixture puts the process on a virtual clock, so time moves
// just when a test advances it and an interval is exactly what was asked for. Most tests record
// into the fixture's own statistics and read a snapshot back by stream name; the last one pushes
// through the shared service to check the counting of queue drops. Times here are in nanoseconds,
// except that the clock is advanced in microseconds.
constexpr std::int64_t Ms = 1'000'000;  // nanoseconds
constexpr std::int64_t Us = 1'000;

// Has seven doubles, no integers and no booleans, and no receive time, so it is timed by the
// virtual clock.
QORVRDeviceEvent Pose(const char* name) {
  QORVRDeviceEvent event(name, 7, 0, 0);
  event.Doubles()[1] = 1.6;
  return event;
}

// For percentiles, which are read from buckets and can be off by the histogram's stated relative
// error. The allowance grows with the expected value, so an expected 0 would permit nothing but 0.
void ExpectWithinError(std::int64_t actual, std::int64_t expected, const char* what) {
  EXPECT_LE(std::abs(static_cast<double>(actual - expected)),
            QORIntervalHistogram::RelativeError * static_cast<double>(expected))
      << what << ": " << actual << " ns, expected " << expected << " ns";
}

class StreamStatsTest : public ::testing::Test {
 protected:
  void SetUp() override { QORTransactionTime::UseVirtualClock({1000, 0}); }
  // The clock is shared by the whole process, and later tests would stand still in time without
  // this.
  void TearDown() override { QORTransactionTime::UseMonotonicClock(); }

  // The first event at the present time, then one after each interval.
  void Feed(const char* name, const std::vector<std::int64_t>& intervals) {
    const QORVRDeviceEvent event = Pose(name);
    // On a new stream this gives no interval, so n intervals make n + 1 events. On a stream that
    // already has events it does close an interval, which lets an empty list mean "one more event
    // now".
    stats.Record(event);
    for (std::int64_t interval : intervals) {
      // Converts to microseconds, so 10 ms goes in as 10,000. A part below one microsecond would
      // be cut off; intervals should be whole microseconds.
      QORTransactionTime::AdvanceVirtualTime(interval / Us);
      stats.Record(event);
    }
  }
  QORStreamStats::Snapshot Get(const char* name) {
    auto snapshot = stats.Find(name);
    EXPECT_TRUE(snapshot.has_value()) << name;
    // A missing stream has already failed the test above; the empty snapshot lets the remaining
    // checks run instead of reading an empty optional.
    return snapshot.value_or(QORStreamStats::Snapshot{});
  }

  QORStreamStats stats;
};

// The parentheses matter: in braces the two numbers would become a list of two elements.
std::vector<std::int64_t> Repeat(std::int64_t interval, int times) { return std::vector<std::int64_t>(times, interval); }
std::vector<std::int64_t> Join(std::vector<std::int64_t> a, const std::vector<std::int64_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(IntervalHistogram, everyValueFromTheLowestToTheHighestLiesInItsBucketWithinTheStatedError) {
  // Pins the layout, so a change to the range or the resolution has to be made knowingly.
  EXPECT_EQ(QORIntervalHistogram::BucketCount, 779);
  // Steps by a constant factor, which samples small and large values equally densely in relative
  // terms; the extra nanosecond tried at each step catches values next to a rounding edge.
  for (double v = QORIntervalHistogram::Lowest; v < QORIntervalHistogram::Highest; v *= 1.0007) {
    for (std::int64_t nanos : {static_cast<std::int64_t>(v), static_cast<std::int64_t>(v) + 1}) {
      const int i = QORIntervalHistogram::IndexOf(nanos);
      ASSERT_LE(QORIntervalHistogram::Lower(i), nanos) << i;
      // Buckets include their lower bound and exclude the next one's, so a value belongs to
      // exactly one.
      ASSERT_LT(nanos, QORIntervalHistogram::Lower(i + 1)) << i;
      const double representative = static_cast<double>(QORIntervalHistogram::Representative(i));
      ASSERT_LE(std::abs(representative - static_cast<double>(nanos)) / static_cast<double>(nanos),
                QORIntervalHistogram::RelativeError)
          << nanos;
    }
  }
  // Every bound is the start of its own bucket, all the way up.
  for (int i = 0; i < QORIntervalHistogram::BucketCount; ++i) {
    // Also asks for the bound one past the last bucket, so Lower has to accept BucketCount itself.
    ASSERT_LT(QORIntervalHistogram::Lower(i), QORIntervalHistogram::Lower(i + 1)) << i;
    // A logarithm rounded slightly down would put a bound into the bucket below it; the round trip
    // shows that.
    ASSERT_EQ(QORIntervalHistogram::IndexOf(QORIntervalHistogram::Lower(i)), i);
  }
  // Values outside the range are not rejected but counted in the first or the last bucket.
  EXPECT_EQ(QORIntervalHistogram::IndexOf(-5), 0);
  EXPECT_EQ(QORIntervalHistogram::IndexOf(QORIntervalHistogram::Highest * 10), QORIntervalHistogram::BucketCount - 1);
}

struct Sequence {
  const char* name;
  std::vector<std::int64_t> intervals;
  std::int64_t p50, p95, p99, max;
  std::int64_t stalls;
};

TEST_F(StreamStatsTest, knownIntervalSequencesGiveTheirCountsPercentilesAndStalls) {
  std::vector<std::int64_t> ramp;  // 1 ms to 100 ms
  // One hundred intervals of 1 to 100 ms make the percentiles easy to read off: the 95th smallest
  // is 95 ms.
  for (int i = 1; i <= 100; ++i) ramp.push_back(i * Ms);
  const Sequence table[] = {
      {"steady 100 Hz", Repeat(10 * Ms, 300), 10 * Ms, 10 * Ms, 10 * Ms, 10 * Ms, 0},
      {"90 Hz with a 200 ms gap", Join(Join(Repeat(11'111 * Us, 100), {200 * Ms}), Repeat(11'111 * Us, 100)),
       11'111 * Us, 11'111 * Us, 11'111 * Us, 200 * Ms, 1},
      {"one in ten at a fifth of the rate", Join(Repeat(10 * Ms, 90), Repeat(50 * Ms, 10)), 10 * Ms, 50 * Ms, 50 * Ms,
       50 * Ms, 10},
      {"even spread", ramp, 50 * Ms, 95 * Ms, 99 * Ms, 100 * Ms, 0},
      // A stall is longer than three times the median: twice and a half is none.
      {"just under and over the stall bound", Join(Repeat(10 * Ms, 96), {25 * Ms, 28 * Ms, 33 * Ms, 35 * Ms}), 10 * Ms,
       10 * Ms, 33 * Ms, 35 * Ms, 2},
      {"sub-millisecond", Join(Repeat(250 * Us, 98), {400 * Us, 900 * Us}), 250 * Us, 250 * Us, 400 * Us, 900 * Us, 1},
      {"a minute and a half of silence", Join(Repeat(1000 * Ms, 10), {90'000 * Ms}), 1000 * Ms, 90'000 * Ms,
       90'000 * Ms, 90'000 * Ms, 1},
  };
  // All rows go into the same statistics, each under a name of its own, so the names must differ;
  // the size check at the end relies on that too.
  for (const Sequence& sequence : table) {
    SCOPED_TRACE(sequence.name);
    Feed(sequence.name, sequence.intervals);
    const auto s = Get(sequence.name);
    const auto n = static_cast<std::int64_t>(sequence.intervals.size());
    EXPECT_EQ(s.count, n + 1);
    EXPECT_EQ(s.intervals, n);
    ExpectWithinError(s.p50, sequence.p50, "p50");
    ExpectWithinError(s.p95, sequence.p95, "p95");
    ExpectWithinError(s.p99, sequence.p99, "p99");
    // Exact, unlike the percentiles: the longest interval may not be rounded to a bucket.
    EXPECT_EQ(s.max, sequence.max);
    // For the row around the bound the median is 10 ms and the limit 30 ms, so 25 and 28 ms pass
    // while 33 and 35 ms count, giving 2.
    EXPECT_EQ(s.stalls, sequence.stalls);

    // Works out mean and deviation afresh from the list, in two passes, to compare with the
    // figures the statistics report.
    double sum = 0, squares = 0;
    std::int64_t min = sequence.intervals.front();
    for (std::int64_t v : sequence.intervals) {
      sum += static_cast<double>(v);
      min = std::min(min, v);
    }
    const double mean = sum / static_cast<double>(n);
    for (std::int64_t v : sequence.intervals) squares += (static_cast<double>(v) - mean) * (static_cast<double>(v) - mean);
    EXPECT_EQ(s.min, min);
    EXPECT_NEAR(s.mean, mean, mean * 1e-9);
    // Divides by n - 1, the sample deviation; with n the ten-interval rows would differ by far
    // more than the tolerance.
    EXPECT_NEAR(s.stddev, std::sqrt(squares / static_cast<double>(n - 1)), mean * 1e-6);
    EXPECT_NEAR(s.hzRun, 1e9 / mean, 1e-6);
    // The clock has not moved since the last event was recorded.
    EXPECT_EQ(s.sinceLast, 0);
    EXPECT_FALSE(s.stamped);
  }
  EXPECT_EQ(stats.Size(), std::size(table));
}

TEST_F(StreamStatsTest, rateOverTheLastSecondFallsToZeroAsTheStreamGoesSilent) {
  Feed("Head", Repeat(10 * Ms, 300));  // 3 s at 100 Hz
  QORTransactionTime::AdvanceVirtualTime(5'000);
  auto s = Get("Head");
  // A silence of 5 ms, shorter than the stream's own interval, must not lower the rate.
  EXPECT_DOUBLE_EQ(s.hzLastSecond, 100.0);
  EXPECT_EQ(s.sinceLast, 5 * Ms);

  QORTransactionTime::AdvanceVirtualTime(500'000);  // half of the last second heard nothing
  s = Get("Head");
  // The last 505 ms heard nothing, so about half of 100 events remain in the second. The margin of
  // 1 allows for where the window's edge falls.
  EXPECT_NEAR(s.hzLastSecond, 50.0, 1.0);
  EXPECT_EQ(s.sinceLast, 505 * Ms);

  QORTransactionTime::AdvanceVirtualTime(1'500'000);
  s = Get("Head");
  EXPECT_EQ(s.hzLastSecond, 0.0);
  EXPECT_EQ(s.sinceLast, 2005 * Ms);
  EXPECT_DOUBLE_EQ(s.hzRun, 100.0) << "the run's rate does not forget";

  // A stream younger than two bins has no complete second yet: its rate so far stands in.
  Feed("Young", Repeat(20 * Ms, 4));
  // Four intervals of 20 ms cover just 80 ms; counting events over a full second would give about
  // 5 Hz instead of 50.
  EXPECT_DOUBLE_EQ(Get("Young").hzLastSecond, 50.0);
  // And one that has spoken once has neither a rate nor intervals, but a silence.
  Feed("Once", {});
  QORTransactionTime::AdvanceVirtualTime(300'000);
  s = Get("Once");
  EXPECT_EQ(s.count, 1);
  EXPECT_EQ(s.intervals, 0);
  EXPECT_EQ(s.hzLastSecond, 0.0);
  EXPECT_EQ(s.sinceLast, 300 * Ms);
  EXPECT_FALSE(stats.Find("Never").has_value());
}

TEST_F(StreamStatsTest, changedSinceGivesWhatMovedAndLeavesStreamsAtRest) {
  // Sorts the names, so the comparisons do not depend on the order in which streams are returned.
  auto names = [](const QORStreamStats::Changes& changes) {
    std::vector<std::string> out;
    for (const auto& s : changes.streams) out.push_back(s.name);
    std::sort(out.begin(), out.end());
    return out;
  };
  Feed("Rest", Repeat(10 * Ms, 10));
  Feed("Busy", Repeat(10 * Ms, 10));
  // A default mark stands for a reader that has seen nothing, and gets every stream with all set.
  QORStreamStats::Changes first = stats.ChangedSince({});
  EXPECT_TRUE(first.all);
  EXPECT_EQ(names(first), (std::vector<std::string>{"Busy", "Rest"}));

  // Both still moving at the first read: both read again, Rest's rate falling with time.
  QORTransactionTime::AdvanceVirtualTime(2'000'000);
  Feed("Busy", {});
  // Rest received no event in between, but at the first read it had been silent for just 100 ms,
  // so its rate has fallen since and must be sent again.
  QORStreamStats::Changes second = stats.ChangedSince(first.mark);
  EXPECT_FALSE(second.all);
  EXPECT_EQ(names(second), (std::vector<std::string>{"Busy", "Rest"}));

  // Rest was silent for a whole second at the second read: only its age moves now, and that
  // the marks' clocks tell.
  QORTransactionTime::AdvanceVirtualTime(5'000);
  Feed("Busy", {});
  QORStreamStats::Changes third = stats.ChangedSince(second.mark);
  EXPECT_EQ(names(third), std::vector<std::string>{"Busy"});
  const auto rest = std::find_if(second.streams.begin(), second.streams.end(), [](auto& s) { return s.name == "Rest"; });
  ASSERT_NE(rest, second.streams.end());
  // A reader can bring the age of a stream at rest up to date by itself: Rest was 2,100 ms old at
  // the second read, the marks lie 5 ms apart, and that makes the 2,105 ms a fresh snapshot gives.
  EXPECT_EQ(*rest->sinceLast + (third.mark.sourceNow - second.mark.sourceNow), *Get("Rest").sinceLast);

  // A drop or a reset is a change; clearing the records makes the next read a whole one.
  stats.RecordSourceDrops("Rest", 2);
  // Busy appears without a new event because it was still within its last active second at the
  // third mark; Rest appears because of the drops.
  EXPECT_EQ(names(stats.ChangedSince(third.mark)), (std::vector<std::string>{"Busy", "Rest"}));
  QORStreamStats::Changes fourth = stats.ChangedSince(third.mark);
  stats.Reset("Rest");
  EXPECT_EQ(names(stats.ChangedSince(fourth.mark)), (std::vector<std::string>{"Busy", "Rest"}));
  stats.Clear();
  const QORStreamStats::Changes cleared = stats.ChangedSince(fourth.mark);
  // An old mark is answered with a whole read even though no stream is left, which tells the
  // reader to discard what it holds.
  EXPECT_TRUE(cleared.all);
  EXPECT_TRUE(cleared.streams.empty());
}

TEST_F(StreamStatsTest, receiveStampsTimeTheStreamAndAChangeOfClockStartsItsChainAgain) {
  QORVRDeviceEvent event = Pose("Tracker");
  const std::int64_t epoch = 1'790'000'000LL * 1'000'000'000LL;
  for (int i = 0; i < 5; ++i) {
    // Five stamps 5 ms apart give four intervals of 5 ms. Had the virtual clock been used, they
    // would all be 0.
    event.SetReceiveTime(epoch + i * 5 * Ms);  // the virtual clock stands still meanwhile
    stats.Record(event);
  }
  auto s = Get("Tracker");
  EXPECT_TRUE(s.stamped);
  EXPECT_EQ(s.intervals, 4);
  EXPECT_EQ(s.min, 5 * Ms);
  EXPECT_EQ(s.max, 5 * Ms);

  // An older stamp than the latest is no interval.
  event.SetReceiveTime(epoch + 2 * Ms);
  stats.Record(event);
  EXPECT_EQ(Get("Tracker").outOfOrder, 1);

  // Zero means no stamp, so timing falls back to the virtual clock. The first such event has no
  // earlier time on that clock to measure from; the next, 7 ms later, gives the fifth interval.
  event.SetReceiveTime(0);
  stats.Record(event);
  QORTransactionTime::AdvanceVirtualTime(7'000);
  stats.Record(event);
  s = Get("Tracker");
  EXPECT_FALSE(s.stamped);
  // Five stamped in order, one out of order and two without a stamp.
  EXPECT_EQ(s.count, 8);
  EXPECT_EQ(s.intervals, 5) << "the switch itself is no interval";
  EXPECT_EQ(s.max, 7 * Ms);
}

TEST_F(StreamStatsTest, theLatestEventsSizesAndValuesAreKeptAsTheyArrived) {
  stats.Record(Pose("Tracker"));
  // Same name but another shape: the seven doubles of the first event must be gone afterwards, not
  // left beside the integers.
  QORVRDeviceEvent integers("Tracker", 0, 3, 1);
  integers.Integers() = {4, 5, 6};
  integers.Booleans() = {1};
  stats.Record(integers);
  const auto s = Get("Tracker");
  EXPECT_EQ(s.doubles, 0);
  EXPECT_EQ(s.integers, 3);
  EXPECT_EQ(s.booleans, 1);
  EXPECT_TRUE(s.lastDoubles.empty());
  EXPECT_EQ(s.lastIntegers, (std::vector<int>{4, 5, 6}));
  EXPECT_EQ(s.lastBooleans, std::vector<int>{1});
  // The summary of all streams carries sizes but no values.
  const auto all = stats.All();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].integers, 3);
  EXPECT_TRUE(all[0].lastIntegers.empty());
  EXPECT_TRUE(all[0].buckets.empty());
}

TEST_F(StreamStatsTest, resetForgetsOneStreamAndItsNextEventStartsAfresh) {
  Feed("A", Repeat(10 * Ms, 20));
  Feed("B", Repeat(10 * Ms, 20));
  stats.RecordSourceDrops("A", 3);
  stats.Reset("A");
  auto a = Get("A");
  // A reset stream can still be found, with its figures at zero and no time since its last event,
  // unlike one that was never recorded.
  EXPECT_EQ(a.count, 0);
  EXPECT_EQ(a.drops.source, 0);
  EXPECT_FALSE(a.sinceLast.has_value());
  EXPECT_TRUE(a.buckets.empty());
  EXPECT_EQ(Get("B").count, 21);

  Feed("A", Repeat(4 * Ms, 2));
  a = Get("A");
  EXPECT_EQ(a.count, 3);
  EXPECT_EQ(a.intervals, 2);
  // Feeding B took 200 ms after A's last event. If the reset had kept A's old time, that gap would
  // appear here as the longest interval.
  EXPECT_EQ(a.max, 4 * Ms);
  ASSERT_EQ(a.buckets.size(), 1u);
  EXPECT_EQ(a.buckets[0].count, 2);
  // Both intervals are 4 ms and share one bucket, which includes its lower bound and excludes its
  // upper one.
  EXPECT_LE(a.buckets[0].from, 4 * Ms);
  EXPECT_GT(a.buckets[0].to, 4 * Ms);
}

TEST_F(StreamStatsTest, pushesFromManyThreadsAreAllCounted) {
  constexpr int Threads = 4, Each = 5000;
  std::vector<std::thread> threads;
  for (int t = 0; t < Threads; ++t)
    threads.emplace_back([this, t] {
      const QORVRDeviceEvent own = Pose(("Own" + std::to_string(t)).c_str()), shared = Pose("Shared");
      // Threads compete for one stream and also write to one of their own, so lost updates would
      // show in Shared and mixed-up records in the others.
      for (int i = 0; i < Each; ++i) {
        stats.Record(own);
        stats.Record(shared);
        // Reads all streams while the other threads may be writing; the result is not needed, just
        // the overlap.
        if (i % 500 == 0) (void)stats.All();
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(Get("Shared").count, Threads * Each);
  for (int t = 0; t < Threads; ++t) EXPECT_EQ(Get(("Own" + std::to_string(t)).c_str()).count, Each);
}

// Through the service: every pushed type is counted, watched or not, and a full queue's
// drops are charged to the type that was dropped.
class Sink : public QORCommand {
 public:
  Sink() : QORCommand(nullptr, "Sink") {}
  // One call may bring several events, so the count is added up instead of the calls.
  void OnEvents(char*, void*, QORNotification*, void*, int count) { delivered += count; }
  int delivered = 0;
};

TEST_F(StreamStatsTest, theServiceCountsEveryPushAndChargesQueueDropsToTheirType) {
  QORVRService& service = QORVRService::Get();
  // The service is shared by the whole program, so streams and types from earlier tests are
  // cleared first.
  service.ResetCatalogue();
  service.SetQueueLimit(2);
  auto* dispatcher = new QORVRDispatcherOnIdle;
  auto* sink = new Sink;
  QORListValQORVRDeviceEvent list;
  // Registers with sizes of 0 while the pushed events carry seven doubles; they are delivered all
  // the same.
  list.Append(QORVRDeviceEvent("Watched", 0, 0, 0));
  ASSERT_GT(dispatcher->AddDeviceCallback(sink, &list, &Sink::OnEvents, nullptr), 0);

  // The dialog thread does not run during these pushes, so the queue fills at 2 and the other
  // three events of Watched are dropped, though all five are counted. Other has no receiver and is
  // counted with no queue drops.
  for (int i = 0; i < 5; ++i) {
    service.Push(Pose("Watched"));
    service.Push(Pose("Other"));
    QORTransactionTime::AdvanceVirtualTime(10'000);
  }
  QORDialogThread::Get().RunUntilIdle();
  EXPECT_EQ(sink->delivered, 2);
  const auto watched = service.GetStreams().Find("Watched");
  const auto other = service.GetStreams().Find("Other");
  ASSERT_TRUE(watched && other);
  EXPECT_EQ(watched->count, 5);
  EXPECT_EQ(watched->drops.queueFull, 3);
  EXPECT_EQ(other->count, 5);
  EXPECT_EQ(other->drops.queueFull, 0);
  EXPECT_EQ(other->p50, 10 * Ms);

  service.ResetCatalogue();
  EXPECT_EQ(service.GetStreams().Size(), 0u) << "a new run starts with no streams";
  // The limit stays with the shared service, so leaving it at 2 would make later tests lose
  // events.
  service.SetQueueLimit(QORVRService::DefaultQueueLimit);
  // The dispatcher goes before the sink it delivers to, and the run until idle completes the
  // sink's destruction.
  dispatcher->Release();
  sink->RequestDelayedDestruction();
  QORDialogThread::Get().RunUntilIdle();
}

}  // namespace
