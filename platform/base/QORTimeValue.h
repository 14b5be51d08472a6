#pragma once
#include <cstdint>
#include <limits>

// A time stamp: whole seconds, then microseconds.
//
// The rest of the program counts time in nanoseconds (receive stamps, stream figures,
// captures); ToNanos and FromNanos are the one way between the two, so that every place
// rounds alike.
// - ToNanos is exact for every value, microseconds outside 0..999999 included: {1, -250000}
//   is 750 ms.
// - FromNanos rounds down to the microsecond, toward the past (-1 ns is {-1, 999999}), so
//   that a converted time is never later than the one it came from and the order of times is
//   kept; its microseconds are always 0..999999. Past the 32 bits of the seconds it saturates
//   at the first or the last microsecond a value can hold.
struct QORTimeValue {
  std::int32_t seconds = 0;
  std::int32_t microseconds = 0;

  static constexpr std::int64_t NanosPerMicro = 1'000;
  static constexpr std::int64_t MicrosPerSecond = 1'000'000;

  constexpr std::int64_t ToNanos() const {
    return (std::int64_t{seconds} * MicrosPerSecond + microseconds) * NanosPerMicro;
  }

  static constexpr QORTimeValue FromNanos(std::int64_t nanos) {
    std::int64_t micros = nanos / NanosPerMicro;
    if (nanos % NanosPerMicro < 0) --micros;
    std::int64_t whole = micros / MicrosPerSecond;
    std::int64_t part = micros % MicrosPerSecond;
    if (part < 0) {
      part += MicrosPerSecond;
      --whole;
    }
    constexpr std::int32_t most = std::numeric_limits<std::int32_t>::max();
    constexpr std::int32_t least = std::numeric_limits<std::int32_t>::min();
    if (whole > most) return {most, static_cast<std::int32_t>(MicrosPerSecond - 1)};
    if (whole < least) return {least, 0};
    return {static_cast<std::int32_t>(whole), static_cast<std::int32_t>(part)};
  }
};
