#pragma once
#include <cstddef>

// What the program holds is bounded by these figures, not by the size of what it reads. A
// catalogue holds at most MaxEventTypes event types, whichever way it is made: a device map, a
// script's "event" lines, discovery's addresses. Each is counted while its input is read, so
// that an input over the limit is refused before anything is built from it. The memory each
// type may cost while it is read, and what the benchmarks hold it to, is BytesPerEventType;
// bench/README.md gives the figures.
struct QORBudget {
  static constexpr std::size_t MaxEventTypes = 100'000;
  static constexpr std::size_t BytesPerEventType = 4096;
  // A script runs its commands from a list made as it is read: at most this many, each costing
  // at most BytesPerCommand besides the text it came from.
  static constexpr std::size_t MaxScriptCommands = 500'000;
  static constexpr std::size_t BytesPerCommand = 1024;
};
