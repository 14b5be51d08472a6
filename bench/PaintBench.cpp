// Painting the panel's scene: a full repaint of its picture with a small and a 10,000-line
// catalogue, the repaint of what an event changed, what publishing a picture costs the dialog thread while a type is watched, and how
// many repaints and publishes the window makes while the watched type arrives at 1 kHz.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>
#include <QTimer>
#include <optional>
#include <string>

#include "qt/QORQtApplication.h"
#include "BenchPanel.h"
#include "vis/QOR2DAnnotationTextRep.h"
#include "vis/QOR2DBagRep.h"
#include "dialog/QORDialogThread.h"
#include "vis/QORManipulator.h"
#include "qt/QORQtLoop.h"
#include "qt/QORSceneChannel.h"
#include "qt/QORScenePainter.h"
#include "qt/QORScenePicture.h"
#include "qt/QORScenePublisher.h"
#include "base/QORTimeValue.h"
#include "base/QORTransactionTime.h"
#include "QORVRMonitorPanel.h"
#include "vr/QORVRService.h"
#include "qt/QORViewerWidget.h"

namespace {

using bench::Declare;
using bench::OpenPanel;

QORVRDeviceEvent Pose(int i) {
  QORVRDeviceEvent event("Event 0", 0, 0, 0);
  for (int k = 0; k < 7; ++k) event.Doubles().push_back(0.001 * i + k);
  return event;
}

// The texts of the picture, and how many of them land in the image (the ones a paint draws).
void CountTexts(const QORScenePicture::Node& node, const QORSceneView& view, int& all, int& shown) {
  if (const auto* group = node.AsGroup()) {
    for (const auto& run : group->runs)
      for (const auto& child : run->nodes) CountTexts(*child, view, all, shown);
  } else if (const auto* text = node.AsText()) {
    ++all;
    if (text->utf8.empty()) return;
    const QRectF image(0, 0, view.width, view.height);
    if (QORScenePainter::LayoutText(*text, view).rect.intersects(image)) ++shown;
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

// The panel open over a catalogue of `types`, watching a type that has had those events, its
// latest picture and an 800 by 400 image of it in its initial view.
struct WatchedScene {
  explicit WatchedScene(int types) {
    Declare(types);
    open.emplace();
    open->Watch();
    FeedJitteryEvents();
    Publish();
    view = QORScenePainter::InitialView(picture.get(), image.size());
  }
  // The next picture, sharing with the last what did not change.
  void Publish() { picture = QORScenePicture::Of(*open->panel->GetViewer(), picture.get()); }
  // One more event of the watched type, delivered.
  void Deliver() {
    QORVRService::Get().Push(Pose(sent++));
    QORDialogThread::Get().RunUntilIdle();
  }
  void Paint() {
    QPainter painter(&image);
    QORScenePainter::Paint(painter, picture.get(), view);
  }

  std::optional<OpenPanel> open;  // made once the catalogue is declared
  std::shared_ptr<const QORScenePicture> picture;
  QImage image{800, 400, QImage::Format_ARGB32_Premultiplied};
  QORSceneView view;
  int sent = 70;
};

// A full antialiased repaint of the scene's picture into an 800 by 400 image, as the window
// paints it on the GUI thread.
void BM_Paint(benchmark::State& state) {
  WatchedScene scene(static_cast<int>(state.range(0)));
  for (auto _ : state) scene.Paint();
  int all = 0;
  int shown = 0;
  for (const auto& root : scene.picture->roots) CountTexts(*root, scene.view, all, shown);
  state.counters["texts"] = all;
  state.counters["texts_drawn"] = shown;
}
BENCHMARK(BM_Paint)->Arg(10)->Arg(10000)->Unit(benchmark::kMicrosecond);

// The same repaint while the watched type keeps arriving: before each paint an event replaces
// the value lines and a new picture is published (neither timed).
void BM_PaintWhileWatching(benchmark::State& state) {
  WatchedScene scene(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    scene.Deliver();
    scene.Publish();
    state.ResumeTiming();
    scene.Paint();
  }
}
BENCHMARK(BM_PaintWhileWatching)->Arg(10)->Arg(10000)->Unit(benchmark::kMicrosecond);

// What the window's repaint costs while the watched type keeps arriving: where the new picture
// differs from the last (QORScenePainter::Changed), and the paint of that area alone over
// what the last paint left, as the viewer widget does. The event and the publish are not timed.
void BM_RepaintChangedWhileWatching(benchmark::State& state) {
  WatchedScene scene(static_cast<int>(state.range(0)));
  scene.Paint();
  double pixels = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::shared_ptr<const QORScenePicture> before = scene.picture;
    scene.Deliver();
    scene.Publish();
    state.ResumeTiming();
    const QRegion changed = QORScenePainter::Changed(*before, *scene.picture, scene.view);
    QPainter painter(&scene.image);
    QORScenePainter::Paint(painter, scene.picture.get(), scene.view, changed);
    for (const QRect& rect : changed) pixels += static_cast<double>(rect.width()) * rect.height();
  }
  state.counters["area"] = benchmark::Counter(pixels / (800.0 * 400.0), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_RepaintChangedWhileWatching)->Arg(10)->Arg(10000)->Unit(benchmark::kMicrosecond);

// What the dialog thread spends on one publish while the watched type arrives: a picture of
// the tree after an event (value lines replaced, the curve moved), sharing what did not change
// with the last, handed over through a channel. The event itself is not timed.
void BM_PublishWhileWatching(benchmark::State& state) {
  WatchedScene scene(static_cast<int>(state.range(0)));
  const auto channel = QORSceneChannel::Make();
  for (auto _ : state) {
    state.PauseTiming();
    scene.Deliver();
    channel->Take();  // as the GUI thread does, so that the next one is published
    state.ResumeTiming();
    scene.Publish();
    channel->Publish(scene.picture);
  }
}
BENCHMARK(BM_PublishWhileWatching)->Arg(10)->Arg(10000)->Unit(benchmark::kMicrosecond);

// A publish after the panel's own group changed its list, as a new largest interval makes it
// replace the graph's scale labels: the group's children are matched with the last picture's
// and whole runs shared, the catalogue's lines not copied one by one.
void BM_PublishAfterTheScaleChanged(benchmark::State& state) {
  WatchedScene scene(static_cast<int>(state.range(0)));
  float largest = 100;
  for (auto _ : state) {
    state.PauseTiming();
    QORDialogThread::Get().RunCallback([&] { scene.open->panel->AddPerfPoint(largest += 1); });
    state.ResumeTiming();
    scene.Publish();
  }
}
BENCHMARK(BM_PublishAfterTheScaleChanged)->Arg(10)->Arg(10000)->Unit(benchmark::kMicrosecond);

// The same picture made with nothing to share: what a publish would cost without the stamps.
void BM_PictureFromScratch(benchmark::State& state) {
  WatchedScene scene(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(QORScenePicture::Of(*scene.open->panel->GetViewer()));
}
BENCHMARK(BM_PictureFromScratch)->Arg(10)->Arg(10000)->Unit(benchmark::kMicrosecond);

// Events at 1 kHz to the watched type for one second with the window's viewer widget shown:
// the repaints it makes in that second, and the pictures published for them.
void BM_RepaintsAt1kHz(benchmark::State& state) {
  Declare(10);
  QORQtLoop::Install();
  OpenPanel open;
  open.Watch();
  for (auto _ : state) {
    const auto channel = QORSceneChannel::Make();
    QORScenePublisher* publisher = QORScenePublisher::Attach(open.panel->GetViewer(), nullptr, channel);
    QORViewerWidget widget(channel, QSize(800, 400), true);
    widget.resize(800, 400);
    widget.show();
    QCoreApplication::processEvents();
    const int before = widget.GetRepaintCount();
    const int publishedBefore = publisher->GetPublishCount();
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
    const double seconds = static_cast<double>(clock.elapsed()) / 1000.0;
    state.counters["repaints_per_s"] = (widget.GetRepaintCount() - before) / seconds;
    state.counters["publishes_per_s"] = (publisher->GetPublishCount() - publishedBefore) / seconds;
  }
  QORQtLoop::Uninstall();
}
BENCHMARK(BM_RepaintsAt1kHz)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  const auto application = QORQtApplication::Make(true);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
