#include "base/QORTransactionTime.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <limits>

namespace {
// Read from any thread (a replay's window reads "last seen" on the capture's clock while the
// dialog thread moves it), written on the dialog thread.
std::atomic<bool> virtualClock{false};
std::atomic<std::int64_t> virtualNanos{0};  // the virtual clock's present time
QORTimeValue sampled{};         // the last transaction time
QORTransactionTime::Probe probe = nullptr;
void* probeData = nullptr;
thread_local QORTransactionTime::ReadingObserver readingObserver = nullptr;
thread_local void* readingObserverData = nullptr;
}  // namespace

QORTransactionTime::QORTransactionTime() = default;
QORTransactionTime::~QORTransactionTime() = default;

QORTimeValue QORTransactionTime::Now() {
  if (virtualClock) return QORTimeValue::FromNanos(virtualNanos.load(std::memory_order_acquire));
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return QORTimeValue::FromNanos(static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec);
}

void QORTransactionTime::SetNewTransactionTime() {
  sampled = Now();
  if (probe) probe(sampled, probeData);
}

void QORTransactionTime::SetProbe(Probe newProbe, void* data) {
  probe = newProbe;
  probeData = data;
}

void QORTransactionTime::GetTransactionTime(QORTimeValue& value, int* /*zone*/) const {
  value = sampled;
  if (readingObserver) readingObserver(value, readingObserverData);
}

void QORTransactionTime::SetReadingObserver(ReadingObserver observer, void* data) {
  readingObserver = observer;
  readingObserverData = data;
}

void QORTransactionTime::UseMonotonicClock() { virtualClock = false; }

void QORTransactionTime::UseVirtualClock(QORTimeValue start) {
  virtualClock = true;
  virtualNanos = start.ToNanos();
  sampled = start;
}

bool QORTransactionTime::SetVirtualTime(QORTimeValue when) {
  const std::int64_t nanos = when.ToNanos();
  // Only the thread that moves the clock writes it: a release store is all its readers need,
  // and it costs a replay far less, which sets it once a datagram, than a full fence.
  if (nanos < virtualNanos.load(std::memory_order_relaxed)) return false;
  virtualNanos.store(nanos, std::memory_order_release);
  return true;
}

bool QORTransactionTime::SetVirtualNanos(std::int64_t nanos) {
  // Within the seconds' range the time is rounded down to its microsecond, toward the past, as
  // FromNanos rounds it; beyond it FromNanos saturates, and is left to do so.
  constexpr std::int64_t perSecond = QORTimeValue::MicrosPerSecond * QORTimeValue::NanosPerMicro;
  constexpr std::int64_t lowest = std::int64_t{std::numeric_limits<std::int32_t>::min()} * perSecond;
  constexpr std::int64_t highest = (std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1) * perSecond - 1;
  if (nanos < lowest || nanos > highest) return SetVirtualTime(QORTimeValue::FromNanos(nanos));
  std::int64_t below = nanos % QORTimeValue::NanosPerMicro;
  if (below < 0) below += QORTimeValue::NanosPerMicro;
  const std::int64_t micro = nanos - below;
  if (micro < virtualNanos.load(std::memory_order_relaxed)) return false;
  virtualNanos.store(micro, std::memory_order_release);
  return true;
}

void QORTransactionTime::AdvanceVirtualTime(std::int64_t microseconds) {
  if (microseconds <= 0) return;
  // Stops at the end of the count rather than wrapping round to the past.
  constexpr std::int64_t most = std::numeric_limits<std::int64_t>::max();
  const std::int64_t now = virtualNanos;
  const std::int64_t room = (most - std::max<std::int64_t>(now, 0)) / QORTimeValue::NanosPerMicro;
  virtualNanos = microseconds >= room ? most : now + microseconds * QORTimeValue::NanosPerMicro;
}
