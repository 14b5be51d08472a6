// The transaction clock and the framework strings.
#include <gtest/gtest.h>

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
  EXPECT_GE(static_cast<long long>(b.seconds) * 1000000 + b.microseconds,
            static_cast<long long>(a.seconds) * 1000000 + a.microseconds);
  QORTransactionTime::UseVirtualClock({1000, 0});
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
