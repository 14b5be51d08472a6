// Painting the panel's scene: a full repaint with a small and a 10,000-line catalogue, and how
// many repaints the window makes while the watched type arrives at 1 kHz.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>
#include <QTimer>
#include <optional>
#include <string>

#include "BenchPanel.h"
#include "QOR2DAnnotationTextRep.h"
#include "QOR2DBagRep.h"
#include "QORDialogThread.h"
#include "QORManipulator.h"
#include "QORQtLoop.h"
#include "QORScenePainter.h"
#include "QORTimeValue.h"
#include "QORTransactionTime.h"
#include "QORVRMonitorPanel.h"
#include "QORVRService.h"
#include "QORViewerWidget.h"

namespace {

using bench::Declare;
using bench::OpenPanel;

QORVRDeviceEvent Pose(int i) {
  QORVRDeviceEvent event("Event 0", 0, 0, 0);
  for (int k = 0; k < 7; ++k) event.Doubles().push_back(0.001 * i + k);
  return event;
}

// The texts of the tree, and how many of them land in the picture (the ones a paint draws).
void CountTexts(const QORRep* rep, const QORSceneView& view, int& all, int& shown) {
  if (const auto* bag = dynamic_cast<const QOR2DBagRep*>(rep)) {
    for (const QORRep* child : bag->GetChildren()) CountTexts(child, view, all, shown);
  } else if (const auto* text = dynamic_cast<const QOR2DAnnotationTextRep*>(rep)) {
    ++all;
    if (text->GetText().Utf8().empty()) return;
    const QRectF picture(0, 0, view.width, view.height);
    if (QORScenePainter::LayoutText(*text, view).rect.intersects(picture)) ++shown;
  }
}

// Seventy events whose intervals swing between about 1 and 5 ms, as a 1 kHz device's do when
// the loop is busy now and then: the graph's curve becomes the tall zigzag that is the
// hardest thing in the scene to stroke.
void FeedJitteryEvents() {
  QORTransactionTime::UseVirtualClock({1000, 0});
  for (int i = 0; i < 70; ++i) {
    QORTransactionTime::AdvanceVirtualTime(i % 2 ? 1000 : 4000 + (i % 7) * 150);
    QORVRService::Get().Push(Pose(i));
    QORDialogThread::Get().RunUntilIdle();
  }
  QORTransactionTime::UseMonotonicClock();
}

// The panel open over a catalogue of `types`, watching a type that has had those events, and
// an 800 by 400 picture of it in its initial view.
struct WatchedScene {
  explicit WatchedScene(int types) {
    Declare(types);
    open.emplace();
    open->Watch();
    FeedJitteryEvents();
    view = QORScenePainter::InitialView(open->panel->GetViewer(), image.size());
  }
  void Paint() {
    QPainter painter(&image);
    QORScenePainter::Paint(painter, open->panel->GetViewer(), view);
  }

  std::optional<OpenPanel> open;  // made once the catalogue is declared
  QImage image{800, 400, QImage::Format_ARGB32_Premultiplied};
  QORSceneView view;
};

// A full antialiased repaint of the scene into an 800 by 400 image, as the window paints it.
void BM_Paint(benchmark::State& state) {
  WatchedScene scene(static_cast<int>(state.range(0)));
  for (auto _ : state) scene.Paint();
  int all = 0;
  int shown = 0;
  for (const QORRep* rep : scene.open->panel->GetViewer()->GetReps()) CountTexts(rep, scene.view, all, shown);
  state.counters["texts"] = all;
  state.counters["texts_drawn"] = shown;
}
BENCHMARK(BM_Paint)->Arg(10)->Arg(10000)->Unit(benchmark::kMicrosecond);

// The same repaint while the watched type keeps arriving: before each paint an event replaces
// the value lines, so something below the panel's group has changed every time (not timed).
void BM_PaintWhileWatching(benchmark::State& state) {
  WatchedScene scene(static_cast<int>(state.range(0)));
  int sent = 70;
  for (auto _ : state) {
    state.PauseTiming();
    QORVRService::Get().Push(Pose(sent++));
    QORDialogThread::Get().RunUntilIdle();
    state.ResumeTiming();
    scene.Paint();
  }
}
BENCHMARK(BM_PaintWhileWatching)->Arg(10)->Arg(10000)->Unit(benchmark::kMicrosecond);

// Events at 1 kHz to the watched type for one second with the window's viewer widget shown:
// the repaints it makes in that second.
void BM_RepaintsAt1kHz(benchmark::State& state) {
  Declare(10);
  QORQtLoop::Install();
  OpenPanel open;
  open.Watch();
  for (auto _ : state) {
    QORViewerWidget widget(open.panel->GetViewer());
    widget.resize(800, 400);
    widget.show();
    QCoreApplication::processEvents();
    const int before = widget.GetRepaintCount();
    QElapsedTimer clock;
    clock.start();
    int sent = 0;
    QTimer sender;
    sender.setTimerType(Qt::PreciseTimer);
    QObject::connect(&sender, &QTimer::timeout, [&] {
      // Catch up on deadlines so that the rate holds when a timer fires late.
      while (sent < clock.elapsed()) QORVRService::Get().Push(Pose(sent++));
      if (clock.elapsed() >= 1000) QCoreApplication::exit();
    });
    sender.start(1);
    QCoreApplication::exec();
    state.counters["events"] = sent;
    state.counters["repaints_per_s"] = (widget.GetRepaintCount() - before) * 1000.0 / static_cast<double>(clock.elapsed());
  }
  QORQtLoop::Uninstall();
}
BENCHMARK(BM_RepaintsAt1kHz)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
