#pragma once
#include <cstdint>

#include "base/QORExport.h"
#include "base/QORTimeValue.h"

// The framework's transaction clock. SetNewTransactionTime samples the present time once for
// the whole process; every QORTransactionTime then reads that sample. The present time comes
// from the monotonic clock in live runs, or from a virtual clock that only scripts and tests
// move, so that their runs repeat exactly.
class QOR_FRAMEWORK_API QORTransactionTime {
 public:
  QORTransactionTime();
  ~QORTransactionTime();

  static void SetNewTransactionTime();
  // Fills value with the last sampled time. The zone argument is unused and may be null.
  void GetTransactionTime(QORTimeValue& value, int* zone) const;

  // Clock control for hosts and tests.
  static void UseMonotonicClock();
  static void UseVirtualClock(QORTimeValue start);
  // Moves the virtual clock; refuses to go backwards. Returns false when it refuses.
  static bool SetVirtualTime(QORTimeValue when);
  // The same for a time in nanoseconds, as SetVirtualTime(QORTimeValue::FromNanos(nanos))
  // would set it, without the trip through seconds and back: a replay sets it once a datagram.
  static bool SetVirtualNanos(std::int64_t nanos);
  static void AdvanceVirtualTime(std::int64_t microseconds);
  // The clock's present time, without sampling it for the transaction; safe from any thread
  // (the clock is moved and chosen on the dialog thread).
  static QORTimeValue Now();

  // Called with every new sample, on the thread that takes it (the dialog thread): how the
  // benchmarks learn the reading the panel times an event by, without reaching into it. One
  // probe at a time; null removes it.
  using Probe = void (*)(QORTimeValue sampled, void* data);
  static void SetProbe(Probe probe, void* data);

  // Called with every reading GetTransactionTime hands out on the calling thread, while set:
  // how the VR device service learns the readings a subscriber times its events by, during
  // a delivery to it. Per thread; null removes it.
  using ReadingObserver = void (*)(QORTimeValue reading, void* data);
  static void SetReadingObserver(ReadingObserver observer, void* data);
};
