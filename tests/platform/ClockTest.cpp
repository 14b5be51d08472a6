// The transaction clock and the framework strings.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>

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

TEST(ClockTest, SetVirtualNanosSetsWhatSetVirtualTimeOfItsMicrosecondSets) {
  constexpr std::int64_t most = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t least = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t lastSecond = (std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1) * 1'000'000'000;
  constexpr std::int64_t firstSecond = std::int64_t{std::numeric_limits<std::int32_t>::min()} * 1'000'000'000;
  const std::int64_t times[] = {0,          1,           999,           1000,           1001,      -1,
                                -999,       -1000,       -1001,         1'700'000'000'123'456'789,
                                lastSecond - 1, lastSecond, lastSecond + 1, firstSecond, firstSecond - 1,
                                firstSecond + 1, most, least};
  const QORTimeValue start{std::numeric_limits<std::int32_t>::min(), 0};
  for (std::int64_t nanos : times) {
    QORTransactionTime::UseVirtualClock(start);
    const bool movedByTime = QORTransactionTime::SetVirtualTime(QORTimeValue::FromNanos(nanos));
    const QORTimeValue byTime = QORTransactionTime::Now();
    QORTransactionTime::UseVirtualClock(start);
    EXPECT_EQ(QORTransactionTime::SetVirtualNanos(nanos), movedByTime) << nanos;
    const QORTimeValue byNanos = QORTransactionTime::Now();
    EXPECT_EQ(byNanos.seconds, byTime.seconds) << nanos;
    EXPECT_EQ(byNanos.microseconds, byTime.microseconds) << nanos;
  }
  // Neither goes back, to the nanosecond within the same microsecond or before it.
  QORTransactionTime::UseVirtualClock({1000, 0});
  EXPECT_TRUE(QORTransactionTime::SetVirtualNanos(2'000'000'000'500));
  EXPECT_TRUE(QORTransactionTime::SetVirtualNanos(2'000'000'000'000));  // the same microsecond
  EXPECT_FALSE(QORTransactionTime::SetVirtualNanos(1'999'999'999'999));
  EXPECT_EQ(QORTransactionTime::Now().seconds, 2000);
  QORTransactionTime::UseVirtualClock({1000, 0});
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

// What the C library writes for the same format: BuildFromNum's text must be that, byte for
// byte, whichever way it gets there.
template <typename T>
std::string Printed(const char* format, T value) {
  char text[512];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  std::snprintf(text, sizeof text, format, value);
#pragma GCC diagnostic pop
  return text;
}

TEST(UnicodeStringTest, AppendsChainAndLengthCountsCharacters) {
  QORUnicodeString s("PortID : ");
  QORUnicodeString n;
  s.Append(n.BuildFromNum(42, "%d")).Append(" ms");
  EXPECT_EQ(s.Utf8(), "PortID : 42 ms");
  EXPECT_EQ(s.GetLengthInChar(), 14);
  EXPECT_EQ(QORUnicodeString("Gerät").GetLengthInChar(), 5);  // five characters, six bytes
  // Longer than a word, with sequences of two, three and four bytes across words' edges.
  EXPECT_EQ(QORUnicodeString("Tracker Gerät Größe 温度計 🎧 x").GetLengthInChar(), 27);
  EXPECT_EQ(QORUnicodeString("").GetLengthInChar(), 0);
  // Grown past its inline room and past its first room of its own, a piece at a time.
  QORUnicodeString row;
  std::string expected;
  for (int i = 0; i < 20; ++i) {
    row.Append(i > 0 ? "," : "").Append(n.BuildFromNum(i * 1.25, "%7.2f"));
    expected += (i > 0 ? "," : "") + Printed("%7.2f", i * 1.25);
  }
  EXPECT_EQ(row.Utf8(), expected);
}

TEST(UnicodeStringTest, BuildFromNumReplacesTheWholeContent) {
  QORUnicodeString s("old text");
  EXPECT_EQ(s.BuildFromNum(1.5, "%7.2f").Utf8(), "   1.50");
  EXPECT_EQ(s.BuildFromNum(100.0 / 3, "%g").Utf8(), "33.3333");
  EXPECT_EQ(s.BuildFromNum(-7, "%d").Utf8(), "-7");
  // Longer than any small buffer.
  EXPECT_EQ(s.BuildFromNum(1e300, "%f").Utf8().size(), 308u);
}

TEST(UnicodeStringTest, BuildFromNumWritesWhatPrintfWrites) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  const double doubles[] = {
      0.0, -0.0, 1.0, -1.0, 1.5, 2.5, 3.5, -2.5,  // ties of "%.0f"
      0.125, 0.375, -0.125, 0.625, 1.125,         // exact ties of two decimals, both ways
      0.005, 0.015, 0.025, 1.005, 2.675, -2.675,  // near ties, the binary value above or below
      9.995, 99.995, 999999.995, 0.995, -0.995,   // rounding that carries into a new digit
      0.001, 0.0049999, 1e-14, -1e-14, 1e-300, 5e-324, std::numeric_limits<double>::min(),
      123456.789, 1e15, 1e20, -1e22, 9007199254740993.0, 1.7976931348623157e308,
      static_cast<double>(std::numeric_limits<float>::max()), static_cast<double>(3.14159f),
      static_cast<double>(-0.1f), static_cast<double>(1e-7f), 1e300, -1e300, inf, -inf,
      std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::quiet_NaN()};
  // The plain shapes written without printf, and others that must still reach it.
  const char* doubleFormats[] = {"%7.2f", "%.2f", "%f", "%.0f", "%1.1f", "%12.6f", "%.17f", "%99.3f", "%g",
                                 "%-7.2f", "%07.2f", "%+.2f", "% .1f", "%e", "x%.2f", "%.2f ms", "%%"};
  QORUnicodeString s;
  for (const char* format : doubleFormats)
    for (double value : doubles) EXPECT_EQ(s.BuildFromNum(value, format).Utf8(), Printed(format, value)) << format << " " << value;

  const int ints[] = {0, 1, -1, 9, 10, -10, 99999, 123456789, std::numeric_limits<int>::max(),
                      std::numeric_limits<int>::min()};
  const char* intFormats[] = {"%d", "%5d", "%1d", "%12d", "%.3d", "%-5d", "%05d", "%+d", "%x", "n=%d"};
  for (const char* format : intFormats)
    for (int value : ints) EXPECT_EQ(s.BuildFromNum(value, format).Utf8(), Printed(format, value)) << format << " " << value;

  // A sweep of the values a panel shows: singles widened to double, over every exponent a
  // "%7.2f" field meets, and doubles of every bit pattern's kind.
  std::mt19937_64 random(20261225);
  for (int i = 0; i < 5000; ++i) {
    const std::uint64_t bits = random();
    float single;
    const auto low = static_cast<std::uint32_t>(bits);
    std::memcpy(&single, &low, sizeof single);
    double wide;
    std::memcpy(&wide, &bits, sizeof wide);
    const double scaled = std::ldexp(static_cast<double>(bits >> 11) / 9007199254740992.0, static_cast<int>(bits % 80) - 40);
    // Every value also once rounded to a few decimals, so that ties and near ties come up.
    for (double value : {static_cast<double>(single), wide, scaled, std::round(scaled * 1000) / 1000,
                         std::round(scaled * 8) / 8}) {
      for (const char* format : {"%7.2f", "%.0f", "%.3f", "%.17f"})
        ASSERT_EQ(s.BuildFromNum(value, format).Utf8(), Printed(format, value)) << format << " " << value;
    }
    const int integer = static_cast<int>(bits >> 32);
    ASSERT_EQ(s.BuildFromNum(integer, "%d").Utf8(), Printed("%d", integer)) << integer;
  }
}

}  // namespace
