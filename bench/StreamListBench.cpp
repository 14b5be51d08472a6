// The window's stream list with 10,000 streams while 1,000 of them change between frames: what
// one frame of the list costs the GUI thread (reading what changed, the model, the repaint of
// the rows in view), in parts and together, in the catalogue's order and sorted by rate. Every
// stream was heard once, two seconds before; then the same 1,000, one in ten, get an event
// each 16 ms frame of the virtual clock, the others at rest.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <cmath>
#include <QHeaderView>
#include <QTreeView>
#include <memory>
#include <string>
#include <vector>

#include "qt/QORQtApplication.h"
#include "BenchPanel.h"
#include "dialog/QORDialogThread.h"
#include "frontend/QORStreamList.h"
#include "frontend/QORStreamListModel.h"
#include "base/QORTransactionTime.h"
#include "vr/QORVRService.h"
#include "frontend/QORValuesPicture.h"
#include "frontend/QORViewerWindow.h"
#include "vr/QORValueTrace.h"

namespace {

using bench::Declare;
using bench::OpenPanel;

constexpr int Streams = 10'000;
constexpr int ChangedPerFrame = 1'000;

// The panel in its window over 10,000 types, every type heard once.
struct ListScene {
  ListScene() {
    Declare(Streams);
    open = std::make_unique<OpenPanel>();
    window = std::make_unique<QORViewerWindow>(open->panel, open->panel->GetViewer());
    window->show();
    QCoreApplication::processEvents();
    for (int t = 0; t < Streams; ++t) events.emplace_back(("Event " + std::to_string(t)).c_str(), 7, 0, 0);
    QORTransactionTime::UseVirtualClock({1000, 0});
    for (const QORVRDeviceEvent& event : events) QORVRService::Get().Push(event);
    QORTransactionTime::AdvanceVirtualTime(2'000'000);
    list()->Refresh();
    QCoreApplication::processEvents();
  }
  ~ListScene() {
    window.reset();
    open.reset();
    QORTransactionTime::UseMonotonicClock();
  }
  QORStreamList* list() const { return window->GetStreamList(); }
  // A frame later, an event to each of the 1,000 live types.
  void Change() {
    QORTransactionTime::AdvanceVirtualTime(16'000);
    for (int i = 0; i < Streams; i += Streams / ChangedPerFrame) QORVRService::Get().Push(events[static_cast<std::size_t>(i)]);
  }
  // The whole list: the filter box, the rows in view and the histogram.
  void Repaint() const { list()->repaint(); }

  std::vector<QORVRDeviceEvent> events;
  std::unique_ptr<OpenPanel> open;
  std::unique_ptr<QORViewerWindow> window;
};

void SortBy(ListScene& scene, int column) {
  scene.list()->GetView()->sortByColumn(column, Qt::DescendingOrder);
  QCoreApplication::processEvents();
}

// One frame: 1,000 streams changed, the list reads them and repaints.
void BM_StreamListFrame(benchmark::State& state) {
  ListScene scene;
  SortBy(scene, static_cast<int>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    scene.Change();  // the sources' work, on other threads in a run
    state.ResumeTiming();
    scene.list()->Refresh();
    scene.Repaint();
  }
  state.counters["rows_in_view"] = static_cast<double>(scene.list()->GetView()->viewport()->height()) /
                                   std::max(1, scene.list()->GetView()->sizeHintForRow(0));
}
BENCHMARK(BM_StreamListFrame)->ArgName("sort")->Arg(-1)->Arg(QORStreamListModel::HzColumn)->Unit(benchmark::kMicrosecond);

// The same frame while the panel watches one of the live types: each frame brings a new
// picture too, whose catalogue lines the list reads again (all but the changed run shared).
void BM_StreamListFrameWatching(benchmark::State& state) {
  ListScene scene;
  scene.open->Watch();  // "Event 0", one of the 1,000 live types
  QORDialogThread::Get().RunUntilIdle();
  for (auto _ : state) {
    state.PauseTiming();
    scene.Change();
    QORDialogThread::Get().RunUntilIdle();  // delivered, drawn, published
    state.ResumeTiming();
    scene.list()->Refresh();
    scene.Repaint();
  }
  state.counters["watched"] = scene.list()->GetWatchedFigures() ? 1 : 0;
}
BENCHMARK(BM_StreamListFrameWatching)->Unit(benchmark::kMicrosecond);

// Its parts: the read of what changed alone, and the refresh of the model from it (no paint).
void BM_StreamListChangedSince(benchmark::State& state) {
  ListScene scene;
  QORStreamStats::Mark mark = QORVRService::Get().GetStreams().ChangedSince({}).mark;
  std::size_t read = 0;
  for (auto _ : state) {
    state.PauseTiming();
    scene.Change();
    state.ResumeTiming();
    QORStreamStats::Changes changes = QORVRService::Get().GetStreams().ChangedSince(mark);
    mark = changes.mark;
    read = changes.streams.size();
    benchmark::DoNotOptimize(changes);
  }
  state.counters["streams_read"] = static_cast<double>(read);
}
BENCHMARK(BM_StreamListChangedSince)->Unit(benchmark::kMicrosecond);

// The repaint alone, after a refresh: the rows in view drawn anew.
void BM_StreamListRepaint(benchmark::State& state) {
  ListScene scene;
  for (auto _ : state) {
    state.PauseTiming();
    scene.Change();
    scene.list()->Refresh();
    state.ResumeTiming();
    scene.Repaint();
  }
}
BENCHMARK(BM_StreamListRepaint)->Unit(benchmark::kMicrosecond);

// Reading every stream's figures, as a list without the changed-since read would.
void BM_StreamListReadAll(benchmark::State& state) {
  ListScene scene;
  for (auto _ : state) {
    state.PauseTiming();
    scene.Change();
    state.ResumeTiming();
    benchmark::DoNotOptimize(QORVRService::Get().GetStreams().ChangedSince({}));
  }
}
BENCHMARK(BM_StreamListReadAll)->Unit(benchmark::kMicrosecond);

// The watched type's values over the last ten seconds, seven of them at 1 kHz: what the GUI
// thread pays at each refresh to read the trace and to paint it across a window, and what the
// dialog thread pays a watched event to trace it.
QORValueTrace::Window FullTrace(QORValueTrace& trace) {
  trace.Start("Pose");
  QORVRDeviceEvent event(QORString("Pose"), 7, 0, 0);
  for (std::int64_t i = 0; i < 10'000; ++i) {
    for (int v = 0; v < 7; ++v) event.Doubles()[static_cast<std::size_t>(v)] = std::sin(static_cast<double>(i) / (50.0 + v));
    trace.Add(event, 1'000'000'000'000 + i * 1'000'000, true);
  }
  return *trace.Read("Pose");
}

void BM_ValuesTraceAdd(benchmark::State& state) {
  QORValueTrace trace;
  FullTrace(trace);
  QORVRDeviceEvent event(QORString("Pose"), 7, 0, 0);
  std::int64_t at = 1'000'010'000'000'000;
  for (auto _ : state) trace.Add(event, at += 1'000'000, true);
}
BENCHMARK(BM_ValuesTraceAdd)->Unit(benchmark::kNanosecond);

void BM_ValuesTraceRead(benchmark::State& state) {
  QORValueTrace trace;
  FullTrace(trace);
  for (auto _ : state) benchmark::DoNotOptimize(trace.Read("Pose"));
}
BENCHMARK(BM_ValuesTraceRead)->Unit(benchmark::kMicrosecond);

void BM_ValuesPaint(benchmark::State& state) {
  QORValueTrace trace;
  const QORValueTrace::Window values = FullTrace(trace);
  QImage image(1300, 180, QImage::Format_ARGB32_Premultiplied);
  // Arg 1: as the window paints, its frame kept from the paint before; 0: all of it.
  const QORValuesPicture::Frame frame = QORValuesPicture::FrameOf(&values, "Pose", image.width(), image.height());
  QImage kept(image.size(), image.format());
  {
    QPainter painter(&kept);
    QORValuesPicture::PaintFrame(painter, frame);
  }
  for (auto _ : state) {
    QPainter painter(&image);
    if (state.range(0)) {
      const QORValuesPicture::Frame now = QORValuesPicture::FrameOf(&values, "Pose", image.width(), image.height());
      painter.drawImage(0, 0, kept);
      QORValuesPicture::PaintLines(painter, values, now, values.newest);
    } else {
      QORValuesPicture::Paint(painter, &values, "Pose", values.newest, image.width(), image.height());
    }
  }
}
BENCHMARK(BM_ValuesPaint)->ArgName("frameKept")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  const auto application = QORQtApplication::Make(true);
  QORTransactionTime::UseMonotonicClock();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
