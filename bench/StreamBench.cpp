// The stream figures' costs: what recording one pushed event adds, beside the panel's own
// per-event path (the same one panel_bench measures), and what a stream's record weighs.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "BenchPanel.h"
#include "vr/QORStreamStats.h"
#include "base/QORTransactionTime.h"
#include "vr/QORVRNotification.h"

// Every allocation of the process is counted, so that a benchmark can say how many its loop made.
// GCC sees the replaced pair as malloc meeting delete once they are inlined; they are a pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
std::atomic<long> allocations{0};
}
void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

constexpr double Pose[7] = {0.1234, 1.6021, -0.3377, 0.0121, 0.7071, -0.0113, 0.7069};

std::vector<QORVRDeviceEvent> Events(int types) {
  std::vector<QORVRDeviceEvent> events;
  for (int t = 0; t < types; ++t) {
    QORVRDeviceEvent event(("Event " + std::to_string(t)).c_str(), 0, 0, 0);
    event.Doubles().assign(Pose, Pose + 7);
    events.push_back(std::move(event));
  }
  return events;
}

// The anchor: one seven-double event through the panel's MotionCallback, as in panel_bench.
void BM_MotionCallback(benchmark::State& state) {
  bench::Declare(10);
  QORTransactionTime::UseVirtualClock({1000, 0});
  bench::OpenPanel open;
  open.Watch();
  QORVRDeviceEvent event("Event 0", 0, 0, 0);
  event.Doubles().assign(Pose, Pose + 7);
  std::vector<QORVRDeviceEvent> queued{event};
  for (auto _ : state) {
    QORTransactionTime::AdvanceVirtualTime(1000 + (queued[0].Doubles()[0] > 0 ? 0 : 1));
    QORVRNotification notification(&queued);
    open.panel->MotionCallback(nullptr, nullptr, &notification, nullptr, 1);
  }
}
BENCHMARK(BM_MotionCallback);

// One pushed event's figures, events going round the types in turn, every type already heard
// (its record made), the clock moving 100 µs an event. Reports the allocations the loop made.
void BM_StreamRecord(benchmark::State& state) {
  QORTransactionTime::UseVirtualClock({1000, 0});
  QORStreamStats stats;
  const std::vector<QORVRDeviceEvent> events = Events(static_cast<int>(state.range(0)));
  for (const auto& event : events) stats.Record(event);
  size_t next = 0;
  const long before = allocations.load();
  for (auto _ : state) {
    QORTransactionTime::AdvanceVirtualTime(100);
    stats.Record(events[next]);
    if (++next == events.size()) next = 0;
  }
  state.counters["allocs_per_event"] =
      benchmark::Counter(static_cast<double>(allocations.load() - before) / static_cast<double>(state.iterations()));
  QORTransactionTime::UseMonotonicClock();
}
BENCHMARK(BM_StreamRecord)->Arg(10)->Arg(10000);

// A stream's weight: the heap the records of 10,000 types take once each was heard, per type
// (the record, its histogram, its latest values, the index's node and name, malloc's own
// bookkeeping); and what declaring 10,000 types in the service adds to its figures: no record
// until a type is heard (the catalogue's own cost of a type is reported beside, for scale).
void BM_StreamMemory(benchmark::State& state) {
  constexpr int Types = 10000;
  QORTransactionTime::UseVirtualClock({1000, 0});
  const std::vector<QORVRDeviceEvent> events = Events(Types);
  double perHeard = 0, perDeclared = 0;
  size_t recordsAfterDeclaring = 0;
  for (auto _ : state) {
    auto* stats = new QORStreamStats;
    const size_t empty = mallinfo2().uordblks;
    for (const auto& event : events) stats->Record(event);
    perHeard = static_cast<double>(mallinfo2().uordblks - empty) / Types;
    delete stats;

    QORVRService::Get().ResetCatalogue();
    const size_t bare = mallinfo2().uordblks;
    bench::Declare(Types);
    perDeclared = static_cast<double>(mallinfo2().uordblks - bare) / Types;
    recordsAfterDeclaring = QORVRService::Get().GetStreams().Size();
    QORVRService::Get().ResetCatalogue();
  }
  state.counters["bytes_per_heard_type"] = perHeard;
  state.counters["records_per_unheard_type"] = static_cast<double>(recordsAfterDeclaring) / Types;
  state.counters["catalogue_bytes_per_type"] = perDeclared;
  QORTransactionTime::UseMonotonicClock();
}
BENCHMARK(BM_StreamMemory)->Iterations(3)->Unit(benchmark::kMillisecond);

// Reading every figure of 10,000 streams, as a summary or a list does.
void BM_StreamSnapshotAll(benchmark::State& state) {
  QORTransactionTime::UseVirtualClock({1000, 0});
  QORStreamStats stats;
  const std::vector<QORVRDeviceEvent> events = Events(static_cast<int>(state.range(0)));
  for (int round = 0; round < 3; ++round)
    for (const auto& event : events) {
      QORTransactionTime::AdvanceVirtualTime(100);
      stats.Record(event);
    }
  for (auto _ : state) benchmark::DoNotOptimize(stats.All());
  QORTransactionTime::UseMonotonicClock();
}
BENCHMARK(BM_StreamSnapshotAll)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
