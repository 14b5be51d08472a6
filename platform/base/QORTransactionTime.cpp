#include "base/QORTransactionTime.h"

#include <time.h>

#include <limits>

namespace {
bool virtualClock = false;
std::int64_t virtualMicros = 0;  // the virtual clock's present time
QORTimeValue sampled{};          // the last transaction time
QORTransactionTime::Probe probe = nullptr;
void* probeData = nullptr;
thread_local QORTransactionTime::ReadingObserver readingObserver = nullptr;
thread_local void* readingObserverData = nullptr;

QORTimeValue FromMicros(std::int64_t micros) {
  std::int64_t seconds = micros / 1000000;
  if (seconds > std::numeric_limits<std::int32_t>::max()) seconds = std::numeric_limits<std::int32_t>::max();
  QORTimeValue value;
  value.seconds = static_cast<std::int32_t>(seconds);
  value.microseconds = static_cast<std::int32_t>(micros % 1000000);
  return value;
}

std::int64_t ToMicros(QORTimeValue value) {
  return static_cast<std::int64_t>(value.seconds) * 1000000 + value.microseconds;
}
}  // namespace

QORTransactionTime::QORTransactionTime() = default;
QORTransactionTime::~QORTransactionTime() = default;

QORTimeValue QORTransactionTime::Now() {
  if (virtualClock) return FromMicros(virtualMicros);
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return FromMicros(static_cast<std::int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000);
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
  virtualMicros = ToMicros(start);
  sampled = start;
}

bool QORTransactionTime::IsVirtual() { return virtualClock; }

bool QORTransactionTime::SetVirtualTime(QORTimeValue when) {
  std::int64_t micros = ToMicros(when);
  if (micros < virtualMicros) return false;
  virtualMicros = micros;
  return true;
}

void QORTransactionTime::AdvanceVirtualTime(std::int64_t microseconds) {
  if (microseconds > 0) virtualMicros += microseconds;
}
