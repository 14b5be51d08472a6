// The panel's costs: opening it over catalogues of different sizes, and the per-event path
// (values, time stamp, graph) beside formatting the same seven values alone.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "qt/QORQtApplication.h"
#include "BenchPanel.h"
#include "vis/QOR2DAnnotationTextRep.h"
#include "vis/QOR2DBagRep.h"
#include "dialog/QORDialogThread.h"
#include "vis/QORManipulator.h"
#include "qt/QORScenePainter.h"
#include "QORVRMonitorPanel.h"
#include "vr/QORVRNotification.h"
#include "vr/QORVRService.h"

namespace {

constexpr double Pose[7] = {0.1234, 1.6021, -0.3377, 0.0121, 0.7071, -0.0113, 0.7069};

using bench::Declare;
using bench::OpenPanel;

// What a person waits for when the panel opens: the service's catalogue built, the panel
// made over it, and its first picture (800 by 400, as the window first paints it). Closing is
// not timed. The second argument is how many event types each driver has.
void BM_OpenPanel(benchmark::State& state) {
  const int types = static_cast<int>(state.range(0));
  const int perDriver = static_cast<int>(state.range(1));
  QImage image(800, 400, QImage::Format_ARGB32_Premultiplied);
  for (auto _ : state) {
    Declare(types, perDriver);
    auto* open = new OpenPanel;
    {
      image.fill(Qt::white);
      QPainter painter(&image);
      const QORNavigation2DViewer* viewer = open->panel->GetViewer();
      QORScenePainter::Paint(painter, viewer, QORScenePainter::InitialView(viewer, image.size()));
    }
    benchmark::DoNotOptimize(image.constBits());
    state.PauseTiming();
    delete open;
    QORVRService::Get().ResetCatalogue();  // so that the next round's Declare empties nothing
    state.ResumeTiming();
  }
}
BENCHMARK(BM_OpenPanel)
    ->Args({10, 10})
    ->Args({1000, 10})
    ->Args({10000, 10})
    ->Args({100000, 10})
    ->Args({10000, 10000})
    ->Args({100000, 100000})
    ->Unit(benchmark::kMillisecond);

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
// painting (the viewer has no front end). The intervals vary as a live device's do: 1 to 3 ms
// with sub-millisecond jitter, so the graph shifts on every event, and every 1024th a longer
// one than any before, so that the graph rescales and its labels are remade now and then.
void BM_MotionCallback(benchmark::State& state) {
  Declare(static_cast<int>(state.range(0)));
  QORTransactionTime::UseVirtualClock({1000, 0});
  OpenPanel open;
  open.Watch();
  QORVRDeviceEvent event("Event 0", 0, 0, 0);
  event.Doubles().assign(Pose, Pose + 7);
  std::vector<QORVRDeviceEvent> queued{event};
  std::int64_t n = 0;
  for (auto _ : state) {
    ++n;
    const std::int64_t step = n % 1024 == 0 ? 1000 * (4 + n / 1024) : 1000 * (1 + n % 3) + (n * 37) % 500;
    QORTransactionTime::AdvanceVirtualTime(step);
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

// Painting needs a GUI application; the offscreen platform gives one without a display.
int main(int argc, char** argv) {
  const auto application = QORQtApplication::Make(true);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
