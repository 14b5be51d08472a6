// The transaction clock and the framework strings.
#include <gtest/gtest.h>

#include <limits>

#include "base/QORTransactionTime.h"
#include "base/QORUnicodeString.h"

namespace {

QORTimeValue Sample() {
  QORTransactionTime::SetNewTransactionTime();
  QORTransactionTime clock;
  QORTimeValue value;
  clock.GetTransactionTime(value, nullptr);
  return value;
}

TEST(ClockTest, VirtualClockMovesOnlyWhenToldAndNeverBackwards) {
  QORTransactionTime::UseVirtualClock({1000, 0});
  QORTimeValue t = Sample();
  EXPECT_EQ(t.seconds, 1000);
  EXPECT_EQ(t.microseconds, 0);

  QORTransactionTime::AdvanceVirtualTime(1'999'999);
  t = Sample();
  EXPECT_EQ(t.seconds, 1001);
  EXPECT_EQ(t.microseconds, 999'999);

  EXPECT_FALSE(QORTransactionTime::SetVirtualTime({1001, 0}));
  EXPECT_TRUE(QORTransactionTime::SetVirtualTime({3'000'000, 5}));
  t = Sample();
  EXPECT_EQ(t.seconds, 3'000'000);
  EXPECT_EQ(t.microseconds, 5);
}

TEST(ClockTest, TheSampleStaysUntilTheNextTransaction) {
  QORTransactionTime::UseVirtualClock({10, 0});
  Sample();
  QORTransactionTime::AdvanceVirtualTime(500);
  QORTransactionTime clock;
  QORTimeValue value;
  clock.GetTransactionTime(value, nullptr);
  EXPECT_EQ(value.microseconds, 0);
  EXPECT_EQ(Sample().microseconds, 500);
}

TEST(ClockTest, MonotonicClockDoesNotGoBack) {
  QORTransactionTime::UseMonotonicClock();
  QORTimeValue a = Sample();
  QORTimeValue b = Sample();
  EXPECT_GE(b.ToNanos(), a.ToNanos());
  QORTransactionTime::UseVirtualClock({1000, 0});
}

TEST(ClockTest, VirtualClockStopsAtItsEndInsteadOfWrapping) {
  QORTransactionTime::UseVirtualClock({2'000'000'000, 0});
  QORTransactionTime::AdvanceVirtualTime(std::numeric_limits<std::int64_t>::max());
  const QORTimeValue end = Sample();
  EXPECT_EQ(end.seconds, std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(end.microseconds, 999'999);
  QORTransactionTime::UseVirtualClock({1000, 0});
}

TEST(TimeValueTest, NanosecondsBothWays) {
  constexpr std::int32_t most = std::numeric_limits<std::int32_t>::max();
  constexpr std::int32_t least = std::numeric_limits<std::int32_t>::min();
  constexpr std::int64_t Second = 1'000'000'000;
  struct Case {
    std::int64_t nanos;
    QORTimeValue value;
    bool exact;  // value.ToNanos() gives nanos back
  } cases[] = {
      {0, {0, 0}, true},
      {1'500'000'000, {1, 500'000}, true},
      {1'999, {0, 1}, false},            // down to the microsecond
      {-1, {-1, 999'999}, false},        // down means toward the past, below zero too
      {-1'000, {-1, 999'999}, true},
      {-1'001, {-1, 999'998}, false},
      {-Second, {-1, 0}, true},
      {-Second - 1, {-2, 999'999}, false},
      {std::int64_t{most} * Second + 999'999'000, {most, 999'999}, true},
      {std::int64_t{most} * Second + Second, {most, 999'999}, false},  // saturated
      {std::numeric_limits<std::int64_t>::max(), {most, 999'999}, false},
      {std::int64_t{least} * Second, {least, 0}, true},
      {std::int64_t{least} * Second - 1, {least, 0}, false},
      {std::numeric_limits<std::int64_t>::min(), {least, 0}, false},
  };
  for (const Case& c : cases) {
    const QORTimeValue got = QORTimeValue::FromNanos(c.nanos);
    EXPECT_EQ(got.seconds, c.value.seconds) << c.nanos;
    EXPECT_EQ(got.microseconds, c.value.microseconds) << c.nanos;
    if (c.exact) {
      EXPECT_EQ(c.value.ToNanos(), c.nanos) << c.nanos;
    }
  }
  // Microseconds out of their range still count as what they say.
  EXPECT_EQ((QORTimeValue{1, -250'000}.ToNanos()), 750'000'000);
  EXPECT_EQ((QORTimeValue{-1, 1'500'000}.ToNanos()), 500'000'000);
  EXPECT_EQ((QORTimeValue{least, -999'999}.ToNanos()), std::int64_t{least} * Second - 999'999'000);
}

TEST(UnicodeStringTest, AppendsChainAndLengthCountsCharacters) {
  QORUnicodeString s("PortID : ");
  QORUnicodeString n;
  s.Append(n.BuildFromNum(42, "%d")).Append(" ms");
  EXPECT_EQ(s.Utf8(), "PortID : 42 ms");
  EXPECT_EQ(s.GetLengthInChar(), 14);
  EXPECT_EQ(QORUnicodeString("Gerät").GetLengthInChar(), 5);  // five characters, six bytes
  EXPECT_EQ(QORUnicodeString("").GetLengthInChar(), 0);
}

TEST(UnicodeStringTest, BuildFromNumReplacesTheWholeContent) {
  QORUnicodeString s("old text");
  EXPECT_EQ(s.BuildFromNum(1.5, "%7.2f").Utf8(), "   1.50");
  EXPECT_EQ(s.BuildFromNum(100.0 / 3, "%g").Utf8(), "33.3333");
  EXPECT_EQ(s.BuildFromNum(-7, "%d").Utf8(), "-7");
  // Longer than any small buffer.
  EXPECT_EQ(s.BuildFromNum(1e300, "%f").Utf8().size(), 308u);
}

}  // namespace
