// The panel's costs: opening it over catalogues of different sizes, and the per-event path
// (values, time stamp, graph) beside formatting the same seven values alone.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "BenchPanel.h"
#include "QOR2DAnnotationTextRep.h"
#include "QOR2DBagRep.h"
#include "QORDialogThread.h"
#include "QORManipulator.h"
#include "QORVRMonitorPanel.h"
#include "QORVRNotification.h"
#include "QORVRService.h"

namespace {

constexpr double Pose[7] = {0.1234, 1.6021, -0.3377, 0.0121, 0.7071, -0.0113, 0.7069};

using bench::Declare;
using bench::OpenPanel;

void BM_OpenPanel(benchmark::State& state) {
  Declare(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto* open = new OpenPanel;
    state.PauseTiming();
    delete open;
    state.ResumeTiming();
  }
}
BENCHMARK(BM_OpenPanel)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_ClosePanel(benchmark::State& state) {
  Declare(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    auto* open = new OpenPanel;
    state.ResumeTiming();
    delete open;
  }
}
BENCHMARK(BM_ClosePanel)->Arg(10)->Arg(10000)->Unit(benchmark::kMillisecond);

// One event of seven doubles through MotionCallback, with its interval fed to the graph; no
// painting (the viewer has no front end).
void BM_MotionCallback(benchmark::State& state) {
  Declare(static_cast<int>(state.range(0)));
  QORTransactionTime::UseVirtualClock({1000, 0});
  OpenPanel open;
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
BENCHMARK(BM_MotionCallback)->Arg(10)->Arg(10000);

// The anchor: the same seven values formatted with "%7.2f" and joined, nothing else.
void BM_FormatSevenDoubles(benchmark::State& state) {
  char line[128];
  for (auto _ : state) {
    int at = 0;
    for (int i = 0; i < 7; ++i) {
      if (i > 0) line[at++] = ',';
      at += std::snprintf(line + at, sizeof line - static_cast<size_t>(at), "%7.2f",
                          static_cast<double>(static_cast<float>(Pose[i])));
    }
    benchmark::DoNotOptimize(line);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_FormatSevenDoubles);

}  // namespace

BENCHMARK_MAIN();
