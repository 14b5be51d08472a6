// Timing fidelity: how true the panel's interval graph is to the period its events are sent
// at. The panel is open in its window (Qt's offscreen platform), the program's own OSC source
// listens on loopback and the Qt loop drives the framework's loop, as in vrmonitor. osc_send,
// a separate process on absolute deadlines, sends the watched type (Tracker) at 1 kHz or
// 100 Hz, with or without a flood of 50k messages/s to two other types the map routes and
// nobody watches. After every delivery the bench reads the panel's graph and takes the
// intervals that delivery added.
//
//   timing_bench [--seconds S] [--flood N] [--osc-send PATH] [--csv FILE] [--window shown|hidden]
//
// S: seconds of each 1 kHz run (100 Hz runs last twice as long); N: the flood's rate; --csv
// writes every interval; --window hidden makes the window without showing it, so that nothing
// is painted (to tell the cost of painting from the rest). Prints a table: per run, what was
// sent and delivered, the intervals seen, the share within 1 ms of the true period, p50, p99
// and max of the intervals in ms (whole ms, as the panel has them), the deliveries that carried
// more than one event, the repaints and the GUI thread's CPU time per repaint.
#include <QApplication>
#include <QPointer>
#include <QProcess>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <time.h>
#include <memory>
#include <string>
#include <vector>

#include "OscSource.h"
#include "PanelScene.h"
#include "QORCommand.h"
#include "QORDialog.h"
#include "QORDialogThread.h"
#include "QORListValQORVRDeviceEvent.h"
#include "QORQtLoop.h"
#include "QORTransactionTime.h"
#include "QORVRDispatcherOnIdle.h"
#include "QORVRMonitorPanel.h"
#include "QORVRNotification.h"
#include "QORVRService.h"
#include "QORViewerWidget.h"
#include "QORViewerWindow.h"

// Reads what the panel's graph holds; the panel's header names this class its friend.
class QORVRMonitorPanelInspector {
 public:
  static int Samples(const QORVRMonitorPanel* panel) { return panel->sampleCount; }
  static const float* Values(const QORVRMonitorPanel* panel) { return panel->graphValues; }
  // Once the smallest and the largest interval are known and differ, every further interval
  // shifts the graph by one place; before that the panel may take one without shifting.
  static bool Shifting(const QORVRMonitorPanel* panel) {
    return panel->minValue != -1 && panel->maxValue != -1 && panel->minValue != panel->maxValue;
  }
};

namespace {

using Inspector = QORVRMonitorPanelInspector;

constexpr const char* Watched = "Tracker";
constexpr const char* WatchedAddress = "/VMC/Ext/Tra/Pos";
constexpr const char* FloodAddresses = "/VMC/Ext/Hmd/Pos,/VMC/Ext/Con/Pos";

// Subscribes after the panel, so that the service delivers to it right after the panel's
// delivery of the same events: the graph then holds what that delivery added.
class GraphReader : public QORCommand {
 public:
  explicit GraphReader(QORVRMonitorPanel* panel) : QORCommand(nullptr, "GraphReader"), panel_(panel) {}

  void Delivered(char*, void*, QORNotification*, void*, int count) {
    ++deliveries;
    if (count > 1) ++multiple;
    const bool shifting = shiftingBefore_;
    shiftingBefore_ = Inspector::Shifting(panel_);
    if (!shifting) return;  // the panel is still learning its range: intervals may not shift
    const int samples = Inspector::Samples(panel_);
    const float* values = Inspector::Values(panel_);
    if (!values) return;
    if (count > samples) unseen += count - samples;
    for (int i = std::max(samples - count, 0); i < samples; ++i) intervals.push_back(static_cast<int>(values[i]));
  }

  std::vector<int> intervals;
  long deliveries = 0;
  long multiple = 0;
  long unseen = 0;

 private:
  QORVRMonitorPanel* panel_;
  bool shiftingBefore_ = false;
};

// How long the GUI thread works on each repaint: its CPU time from the paint event to the next
// event the application dispatches (CPU time, so that waiting for the next event counts nothing).
class RepaintClock : public QObject {
 public:
  bool eventFilter(QObject*, QEvent* event) override {
    if (started_ >= 0) {
      durations.push_back(static_cast<double>(ThreadNanos() - started_) * 1e-6);
      started_ = -1;
    }
    if (event->type() == QEvent::Paint) started_ = ThreadNanos();
    return false;
  }
  std::vector<double> durations;

 private:
  static qint64 ThreadNanos() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<qint64>(t.tv_sec) * 1000000000 + t.tv_nsec;
  }
  qint64 started_ = -1;
};

struct Options {
  double seconds = 5;
  int flood = 50000;
  std::string oscSend;
  std::string csv;
  bool hidden = false;  // the window made but never shown: nothing is painted
};

struct Result {
  std::string name;
  double periodMs = 0;
  std::vector<int> intervals;
  long deliveries = 0, multiple = 0, unseen = 0;
  long sent = 0, delivered = 0, kernel = 0;
  int repaints = 0;
  std::vector<double> repaintMs;
};

long SentBy(QProcess& process) {
  const QString out = QString::fromLocal8Bit(process.readAllStandardOutput());
  return out.startsWith("sent ") ? out.section(' ', 1, 1).toLong() : -1;
}

Result Run(const Options& o, const std::string& name, int rate, bool flood) {
  Result result;
  result.name = name;
  result.periodMs = 1000.0 / rate;
  const double seconds = rate >= 1000 ? o.seconds : 2 * o.seconds;

  QORTransactionTime::UseMonotonicClock();
  QORVRService::Get().ResetCatalogue();
  QORDialogThread& loop = QORDialogThread::Get();

  OscSource::Settings settings;
  settings.host = "127.0.0.1";
  settings.port = 0;
  OscSource source(settings);
  std::string error;
  if (!source.Start({}, &error)) {
    std::fprintf(stderr, "timing_bench: %s\n", error.c_str());
    std::exit(1);
  }

  auto* host = new QORDialog(nullptr, "Host");
  QORVRMonitorPanel* panel = nullptr;
  loop.RunCallback([&] { panel = new QORVRMonitorPanel(host, "VRMonitor"); });
  QPointer<QORViewerWindow> window = new QORViewerWindow(panel, panel->GetViewer());
  if (!o.hidden) window->show();
  QCoreApplication::processEvents();
  if (!PanelScene(panel).ActivateEventLine(Watched)) {
    std::fprintf(stderr, "timing_bench: no event line %s\n", Watched);
    std::exit(1);
  }
  auto* reader = new GraphReader(panel);
  auto* dispatcher = new QORVRDispatcherOnIdle;
  QORListValQORVRDeviceEvent wanted;
  wanted.Append(QORVRDeviceEvent(Watched, 0, 0, 0));
  dispatcher->AddDeviceCallback(reader, &wanted, &GraphReader::Delivered, nullptr);
  const int repaintsBefore = window->GetViewerWidget()->GetRepaintCount();
  RepaintClock repaintClock;
  QCoreApplication::instance()->installEventFilter(&repaintClock);

  const QString to = QString("127.0.0.1:%1").arg(source.GetPort());
  QProcess flooder;
  if (flood) {
    flooder.start(QString::fromStdString(o.oscSend),
                  {"--to", to, "--address", FloodAddresses, "--rate", QString::number(o.flood), "--count",
                   QString::number(static_cast<long>(o.flood * (seconds + 1))), "--seconds",
                   QString::number(seconds + 1)});
    flooder.waitForStarted();
  }
  QProcess sender;
  // Half a second in, so that the flood is flowing before the first watched event.
  QTimer::singleShot(flood ? 500 : 0, [&] {
    sender.start(QString::fromStdString(o.oscSend),
                 {"--to", to, "--address", WatchedAddress, "--rate", QString::number(rate), "--count",
                  QString::number(static_cast<long>(rate * seconds)), "--seconds", QString::number(seconds + 2)});
  });
  QObject::connect(&sender, &QProcess::finished, [] { QTimer::singleShot(200, [] { QCoreApplication::quit(); }); });
  QCoreApplication::exec();
  result.sent = SentBy(sender);
  if (flood) flooder.waitForFinished(static_cast<int>((seconds + 3) * 1000));

  QCoreApplication::instance()->removeEventFilter(&repaintClock);
  result.repaintMs = std::move(repaintClock.durations);
  source.Stop();
  loop.RunUntilIdle();
  result.repaints = window->GetViewerWidget()->GetRepaintCount() - repaintsBefore;
  result.intervals = std::move(reader->intervals);
  result.deliveries = reader->deliveries;
  result.multiple = reader->multiple;
  result.unseen = reader->unseen;
  result.delivered = QORVRService::Get().GetStats().delivered / 2;  // the panel's and the reader's copies
  result.kernel = source.GetCounters().kernelDropped.value_or(0);

  dispatcher->Release();
  loop.RunCallback([&] {
    reader->RequestDelayedDestruction();
    if (window->GetDialog()) panel->PressOK();
    host->RequestDelayedDestruction();
  });
  loop.RunUntilIdle();
  delete window.data();
  return result;
}

int Percentile(std::vector<int> sorted, double p) {
  if (sorted.empty()) return -1;
  std::sort(sorted.begin(), sorted.end());
  const size_t at = std::min(sorted.size() - 1, static_cast<size_t>(p * static_cast<double>(sorted.size())));
  return sorted[at];
}

[[noreturn]] void Usage(const char* why) {
  std::fprintf(stderr, "timing_bench: %s\nusage: timing_bench [--seconds S] [--flood N] [--osc-send PATH] [--csv FILE]\n"
               "                    [--window shown|hidden]\n",
               why);
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  Options o;
  o.oscSend = (QCoreApplication::applicationDirPath() + "/osc_send").toStdString();
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) Usage(("missing value for " + arg).c_str());
    const std::string value = argv[++i];
    if (arg == "--seconds") o.seconds = std::atof(value.c_str());
    else if (arg == "--flood") o.flood = std::atoi(value.c_str());
    else if (arg == "--osc-send") o.oscSend = value;
    else if (arg == "--csv") o.csv = value;
    else if (arg == "--window") o.hidden = value == "hidden";
    else Usage(("unknown option " + arg).c_str());
  }
  if (o.seconds <= 0 || o.flood <= 0) Usage("bad arguments");

  QORQtLoop::Install();
  const std::string floodName = "+ flood " + std::to_string(o.flood / 1000) + "k/s";
  std::vector<Result> results;
  results.push_back(Run(o, "1 kHz", 1000, false));
  results.push_back(Run(o, "1 kHz " + floodName, 1000, true));
  results.push_back(Run(o, "100 Hz", 100, false));
  results.push_back(Run(o, "100 Hz " + floodName, 100, true));
  QORQtLoop::Uninstall();

  std::printf("%-22s %6s %6s %6s %10s %7s %5s %5s %5s %6s %8s %s\n", "run", "sent", "deliv", "lost", "intervals",
              "±1ms %", "p50", "p99", "max", "multi", "repaints", "repaint ms mean/max");
  std::ofstream csv;
  if (!o.csv.empty()) {
    csv.open(o.csv);
    csv << "run,period_ms,interval_ms\n";
  }
  for (const Result& r : results) {
    long within = 0;
    for (int v : r.intervals)
      if (std::abs(v - r.periodMs) <= 1.0) ++within;
    const double share = r.intervals.empty() ? 0 : 100.0 * static_cast<double>(within) / static_cast<double>(r.intervals.size());
    double paintSum = 0, paintMax = 0;
    for (double ms : r.repaintMs) paintSum += ms, paintMax = std::max(paintMax, ms);
    std::printf("%-22s %6ld %6ld %6ld %10zu %7.2f %5d %5d %5d %6ld %8d %.2f/%.2f\n", r.name.c_str(), r.sent, r.delivered,
                r.sent - r.delivered, r.intervals.size(), share, Percentile(r.intervals, 0.5),
                Percentile(r.intervals, 0.99), r.intervals.empty() ? -1 : *std::max_element(r.intervals.begin(), r.intervals.end()),
                r.multiple, r.repaints, r.repaintMs.empty() ? 0 : paintSum / static_cast<double>(r.repaintMs.size()), paintMax);
    if (r.unseen) std::printf("  %ld intervals came in deliveries larger than the graph and were not seen\n", r.unseen);
    for (int v : r.intervals) csv << '"' << r.name << "\"," << r.periodMs << ',' << v << '\n';
  }
  return 0;
}
