// Timing fidelity: how late the panel times each event it shows, and whether the extremes it
// shows are true to when the datagrams arrived. vrmonitor runs in this process as people run it
// with a window (offscreen platform): the dialog thread on a thread of its own with the OSC
// source on loopback, the window on this (GUI) thread. osc_send, a separate process on absolute
// deadlines, sends the watched type (Bone LeftHand) at 1 kHz or 90 Hz, optionally with a flood to two
// other types the map routes and nobody watches, and optionally while the GUI thread is loaded
// the way a person loads it: zooming in and out, resizing the window between 400x200 and
// 1600x900 and grabbing a picture of it, each ten times a second.
//
// For every watched event the bench takes the panel's own clock reading (the transaction time
// it samples as it processes the event) and the kernel's receive stamp of the datagram that
// carried it; the delay is the difference, in microseconds, before the panel's truncation to
// whole milliseconds. It also compares the largest interval the panel shows with the largest
// interval between the kernel stamps of the same events.
//
//   timing_bench [--seconds S] [--flood N] [--bundle N] [--osc-send PATH] [--only NAME] [--capture]
//
// S: seconds of each 1 kHz run (90 Hz runs last twice as long); N: the flood's messages per
// second, in bundles of --bundle messages (1: plain messages). --capture: vrmonitor watches by a
// live capture on lo (--capture lo --port P) while a socket of the bench's holds the port.
#include <QApplication>
#include <QProcess>
#include <QTimer>
#include <QWheelEvent>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchOsc.h"
#include "qt/QORQtApplication.h"
#include "app/LiveSession.h"
#include "app/MonitorRun.h"
#include "dialog/QORCommand.h"
#include "dialog/QORDialogThread.h"
#include "vr/QORListValQORVRDeviceEvent.h"
#include "base/QORTransactionTime.h"
#include "vr/QORVRDispatcherOnIdle.h"
#include "QORVRMonitorPanel.h"
#include "vr/QORVRNotification.h"
#include "vr/QORVRService.h"
#include "qt/QORViewerWidget.h"
#include "frontend/QORViewerWindow.h"

// Reads the extremes the panel's graph is labelled with; the panel's header names this class
// its friend.
class QORVRMonitorPanelInspector {
 public:
  static float Largest(const QORVRMonitorPanel* panel) { return panel->maxValue; }
};

namespace {

// A line the built-in VMC map has when the panel opens (a tracker's serial is a line of its
// own only once heard).
constexpr const char* Watched = "Bone LeftHand";
constexpr const char* WatchedKey = "LeftHand";
constexpr const char* WatchedAddress = "/VMC/Ext/Bone/Pos";
constexpr const char* FloodAddresses = "/VMC/Ext/Hmd/Pos,/VMC/Ext/Con/Pos";

std::int64_t ClockMicros(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000 + t.tv_nsec / 1000;
}

// Kernel stamps are on the system clock, the panel's on the monotonic one: the offset between
// the two, taken once per run (a run lasts seconds; the clocks do not drift apart meanwhile).
std::int64_t RealtimeMinusMonotonicMicros() { return ClockMicros(CLOCK_REALTIME) - ClockMicros(CLOCK_MONOTONIC); }

// Everything below runs on the dialog thread, and is read once the run has ended.
struct Record {
  std::vector<std::int64_t> readings;  // the panel's clock readings, in µs, in order
  std::vector<std::int64_t> delays;    // per watched event: reading - kernel stamp, µs
  std::vector<std::int64_t> stamps;    // per watched event: kernel stamp, µs (monotonic)
  float panelLargest = -1;
  long deliveries = 0, unstamped = 0;
  std::int64_t offset = 0;
};

void OnSample(QORTimeValue sampled, void* data) {
  auto* record = static_cast<Record*>(data);
  record->readings.push_back(sampled.ToNanos() / QORTimeValue::NanosPerMicro);
}

// Subscribes after the panel, so that the service delivers to it right after the panel's
// delivery of the same events: the panel's last readings are then those of these events.
class DelayReader : public QORCommand {
 public:
  DelayReader(QORVRMonitorPanel* panel, Record* record)
      : QORCommand(nullptr, "DelayReader"), panel_(panel), record_(record) {}

  void Delivered(char*, void*, QORNotification* n, void*, int count) {
    auto* notification = static_cast<QORVRNotification*>(n);
    ++record_->deliveries;
    const auto& readings = record_->readings;
    size_t at = readings.size() >= static_cast<size_t>(count) ? readings.size() - count : 0;
    for (QORVRDeviceEvent* e = notification->Oldest(); e; e = notification->Newer(), ++at) {
      if (e->GetReceiveTime() == 0 || at >= readings.size()) {
        ++record_->unstamped;
        continue;
      }
      const std::int64_t stamp = e->GetReceiveTime() / 1000 - record_->offset;
      record_->stamps.push_back(stamp);
      record_->delays.push_back(readings[at] - stamp);
    }
    record_->panelLargest = QORVRMonitorPanelInspector::Largest(panel_);
  }

 private:
  QORVRMonitorPanel* panel_;
  Record* record_;
};

struct Options {
  double seconds = 5;
  int flood = 50000;
  int bundle = 40;
  std::string oscSend;
  std::string only;
  // Watch by a live capture on lo beside a socket of the bench's that holds the port, as a
  // person watches what another app receives.
  bool capture = false;
};

struct Run {
  std::string name;
  int rate = 1000;
  bool flood = false;
  bool interaction = false;
};

struct Result {
  Run run;
  long sent = 0, delivered = 0;
  Record record;
  int repaints = 0, zooms = 0, resizes = 0, grabs = 0;
  int status = -1;
};

long SentBy(QProcess& process) {
  const QString out = QString::fromLocal8Bit(process.readAllStandardOutput());
  return out.startsWith("sent ") ? out.section(' ', 1, 1).toLong() : -1;
}

// Loads the GUI thread as a person would: zoom, resize and grab, each ten times a second.
class Interaction : public QObject {
 public:
  Interaction(QORViewerWindow* window, Result* result) : window_(window), result_(result) {
    timer_.setInterval(100 / 3);
    connect(&timer_, &QTimer::timeout, this, [this] { Step(); });
    timer_.start();
  }

 private:
  void Step() {
    QORViewerWidget* viewer = window_->GetViewerWidget();
    switch (step_++ % 3) {
      case 0: {
        const QPointF at(viewer->width() / 2.0, viewer->height() / 2.0);
        const int notches = (result_->zooms++ % 2) ? -120 : 120;
        QWheelEvent wheel(at, viewer->mapToGlobal(at), QPoint(), QPoint(0, notches), Qt::NoButton, Qt::NoModifier,
                          Qt::NoScrollPhase, false);
        QCoreApplication::sendEvent(viewer, &wheel);
        break;
      }
      case 1:
        window_->resize((result_->resizes++ % 2) ? QSize(400, 200) : QSize(1600, 900));
        break;
      default:
        window_->grab();
        ++result_->grabs;
    }
  }
  QORViewerWindow* window_;
  Result* result_;
  QTimer timer_;
  int step_ = 0;
};

Result RunOnce(const Options& o, const Run& run) {
  Result result;
  result.run = run;
  const double seconds = run.rate >= 1000 ? o.seconds : 2 * o.seconds;
  const int port = bench::FreeUdpPort();
  const QString to = QString("127.0.0.1:%1").arg(port);
  result.record.readings.reserve(static_cast<size_t>(run.rate * seconds * 2 + 1000));
  result.record.offset = RealtimeMinusMonotonicMicros();

  DelayReader* reader = nullptr;
  QORVRDispatcherOnIdle* dispatcher = nullptr;
  QProcess flooder, sender;
  std::unique_ptr<Interaction> interaction;
  QORViewerWidget* widget = nullptr;
  int repaintsBefore = 0;

  MonitorHooks hooks;
  hooks.panelOpened = [&](QORVRMonitorPanel* panel) {
    QORTransactionTime::SetProbe(&OnSample, &result.record);
    reader = new DelayReader(panel, &result.record);
    dispatcher = new QORVRDispatcherOnIdle;
    QORListValQORVRDeviceEvent wanted;
    wanted.Append(QORVRDeviceEvent(Watched, 0, 0, 0));
    dispatcher->AddDeviceCallback(reader, &wanted, &DelayReader::Delivered, nullptr);
  };
  hooks.windowShown = [&](QORViewerWindow* window) {
    widget = window->GetViewerWidget();
    repaintsBefore = widget->GetRepaintCount();
    if (run.interaction) interaction = std::make_unique<Interaction>(window, &result);
    if (run.flood) {
      flooder.start(QString::fromStdString(o.oscSend),
                    {"--to", to, "--address", FloodAddresses, "--rate", QString::number(o.flood), "--count",
                     QString::number(static_cast<long>(o.flood * (seconds + 1))), "--seconds",
                     QString::number(seconds + 1), "--bundle", QString::number(o.bundle)});
    }
    // Half a second in, so that the flood and the interaction are going before the first
    // watched event.
    QTimer::singleShot(500, [&] {
      sender.start(QString::fromStdString(o.oscSend),
                   {"--to", to, "--address", WatchedAddress, "--key", WatchedKey, "--rate", QString::number(run.rate), "--count",
                    QString::number(static_cast<long>(run.rate * seconds)), "--seconds", QString::number(seconds + 2)});
    });
    QObject::connect(&sender, &QProcess::finished, [&] {
      if (widget) result.repaints = widget->GetRepaintCount() - repaintsBefore;
      interaction.reset();
      QTimer::singleShot(200, [] { LiveSession::End(); });
    });
  };
  std::ostringstream out, err;
  std::vector<std::string> source = {"--osc", "127.0.0.1:" + std::to_string(port)};
  int holder = -1;  // the receiving app's socket, with --capture: it holds the port and reads nothing
  if (o.capture) {
    holder = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address);
    source = {"--capture", "lo", "--port", std::to_string(port)};
  }
  std::vector<std::string> args = {"--window"};
  args.insert(args.end(), source.begin(), source.end());
  args.insert(args.end(), {"--map", "vmc", "--watch", Watched});
  result.status = RunMonitorCommand(args, out, err, &hooks);
  if (holder >= 0) close(holder);
  if (result.status != 0) std::fprintf(stderr, "timing_bench: %s: %s", run.name.c_str(), err.str().c_str());
  result.sent = SentBy(sender);
  if (run.flood) flooder.waitForFinished(static_cast<int>((seconds + 3) * 1000));

  // The run is over and this thread is the dialog thread again.
  QORTransactionTime::SetProbe(nullptr, nullptr);
  QORDialogThread& loop = QORDialogThread::Get();
  if (dispatcher) dispatcher->Release();
  if (reader) loop.RunCallback([reader] { reader->RequestDelayedDestruction(); });
  loop.RunUntilIdle();
  result.delivered = static_cast<long>(result.record.delays.size() + result.record.unstamped);
  return result;
}

std::int64_t Percentile(std::vector<std::int64_t> values, double p) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  const size_t at = std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())));
  return values[at];
}

[[noreturn]] void Usage(const char* why) {
  std::fprintf(stderr,
               "timing_bench: %s\nusage: timing_bench [--seconds S] [--flood N] [--bundle N] [--osc-send PATH] "
               "[--only NAME] [--capture]\n",
               why);
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  const auto application = QORQtApplication::Make(true);
  Options o;
  o.oscSend = (QCoreApplication::applicationDirPath() + "/osc_send").toStdString();
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--capture") {
      o.capture = true;
      continue;
    }
    if (i + 1 >= argc) Usage(("missing value for " + arg).c_str());
    const std::string value = argv[++i];
    if (arg == "--seconds") o.seconds = std::atof(value.c_str());
    else if (arg == "--flood") o.flood = std::atoi(value.c_str());
    else if (arg == "--bundle") o.bundle = std::atoi(value.c_str());
    else if (arg == "--osc-send") o.oscSend = value;
    else if (arg == "--only") o.only = value;
    else Usage(("unknown option " + arg).c_str());
  }
  if (o.seconds <= 0 || o.flood <= 0 || o.bundle <= 0) Usage("bad arguments");

  const std::string flood = " + flood " + std::to_string(o.flood / 1000) + "k/s";
  const std::vector<Run> runs = {
      {"1 kHz, interaction" + flood, 1000, true, true},
      {"1 kHz, interaction", 1000, false, true},
      {"1 kHz" + flood, 1000, true, false},
      {"90 Hz, interaction" + flood, 90, true, true},
      {"90 Hz, interaction", 90, false, true},
      {"90 Hz" + flood, 90, true, false},
  };
  std::vector<Result> results;
  for (const Run& run : runs)
    if (o.only.empty() || run.name.find(o.only) != std::string::npos) results.push_back(RunOnce(o, run));

  cpu_set_t cores;
  CPU_ZERO(&cores);
  sched_getaffinity(0, sizeof cores, &cores);  // what taskset left this run, not the machine
  std::printf("%d cores\n", CPU_COUNT(&cores));
  std::printf("%-34s %6s %6s | %8s %8s %8s %8s | %9s %9s | %8s %5s %5s %5s\n", "run", "sent", "deliv", "p50 µs",
              "p99 µs", "p99.9 µs", "max µs", "panel max", "stamp max", "repaints", "zoom", "size", "grab");
  bool met = true;
  for (const Result& r : results) {
    const auto& d = r.record.delays;
    std::int64_t stampMax = 0;
    for (size_t i = 1; i < r.record.stamps.size(); ++i)
      stampMax = std::max(stampMax, r.record.stamps[i] - r.record.stamps[i - 1]);
    const std::int64_t p999 = Percentile(d, 0.999), worst = d.empty() ? -1 : *std::max_element(d.begin(), d.end());
    const bool ok = r.status == 0 && r.sent == r.delivered && p999 <= 1000 && worst <= 2000 &&
                    r.record.panelLargest <= static_cast<float>(stampMax) / 1000.0f + 1.0f;
    met = met && ok;
    std::printf("%-34s %6ld %6ld | %8lld %8lld %8lld %8lld | %6.0f ms %6.2f ms | %8d %5d %5d %5d %s\n", r.run.name.c_str(),
                r.sent, r.delivered, static_cast<long long>(Percentile(d, 0.5)), static_cast<long long>(Percentile(d, 0.99)),
                static_cast<long long>(p999), static_cast<long long>(worst), r.record.panelLargest,
                static_cast<double>(stampMax) / 1000.0, r.repaints, r.zooms, r.resizes, r.grabs, ok ? "" : "MISS");
    if (r.record.unstamped) std::printf("  %ld events without a kernel stamp\n", r.record.unstamped);
  }
  std::printf("goals: delay p99.9 <= 1000 µs, max <= 2000 µs, panel max <= stamp max + 1 ms, nothing lost: %s\n",
              met ? "met" : "MISSED");
  return 0;
}
