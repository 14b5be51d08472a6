#pragma once
#include <cstdint>

// A time stamp: whole seconds, then microseconds.
struct QORTimeValue {
  std::int32_t seconds = 0;
  std::int32_t microseconds = 0;
};
