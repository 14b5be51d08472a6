#include "MonitorRun.h"

#include <QApplication>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>

#include "PanelScene.h"
#include "QORDialog.h"
#include "QORDialogThread.h"
#include "QORDlgDialog.h"
#include "QORQtLoop.h"
#include "QORTransactionTime.h"
#include "QORVRMonitorPanel.h"
#include "QORVRService.h"
#include "QORViewerPicture.h"
#include "QORViewerWindow.h"
#include "RunSummary.h"
#include "SourceFactory.h"
#include "QORSafeText.h"

#ifdef VRMONITOR_HAVE_SCRIPT
#include "ScenarioRunner.h"
#include "SceneDump.h"
#endif

#ifndef VRMONITOR_VERSION
#define VRMONITOR_VERSION "unknown"
#endif

namespace {
constexpr int ExitDone = 0;
constexpr int ExitFailed = 1;
constexpr int ExitMistake = 2;
constexpr int StatusRefreshMs = 1000;
constexpr int DialogCheckMs = 50;

bool IsLive(const QORDlgDialog* dialog) {
  const auto& live = QORDlgDialog::Instances();
  return std::find(live.begin(), live.end(), dialog) != live.end();
}

// Qt's complaint that the session has no runtime directory says nothing about the run, and a
// headless run on a bare server always has it: it would be the one stray line on standard
// error. Every other message of Qt passes.
QtMessageHandler previousHandler = nullptr;
void FilterQtMessages(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (message.startsWith(QLatin1String("QStandardPaths: XDG_RUNTIME_DIR"))) return;
  if (previousHandler) previousHandler(type, context, message);
}

// The application the run drives: the process's own if it has one (tests make theirs), else
// one made here and ended with the run.
class ApplicationScope {
 public:
  ApplicationScope() { previousHandler = qInstallMessageHandler(FilterQtMessages); }
  ~ApplicationScope() {
    owned_.reset();
    qInstallMessageHandler(previousHandler);
    previousHandler = nullptr;
  }
  ApplicationScope(const ApplicationScope&) = delete;
  ApplicationScope& operator=(const ApplicationScope&) = delete;

  bool Open(bool headless, std::string* error) {
    if (QCoreApplication* existing = QCoreApplication::instance()) {
      if (!qobject_cast<QApplication*>(existing)) {
        *error = "the process's Qt application cannot show widgets";
        return false;
      }
      return true;
    }
    // A headless run needs no display, wherever it runs.
    if (headless && !std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // Qt keeps a reference to argc for the application's lifetime.
    static int argc = 1;
    static char name[] = "vrmonitor";
    static char* argv[] = {name, nullptr};
    owned_ = std::make_unique<QApplication>(argc, argv);
    return true;
  }

 private:
  std::unique_ptr<QApplication> owned_;
};

// The panel under its parent dialog, ended however the run ends.
class PanelScope {
 public:
  PanelScope() {
    parent_ = new QORDialog(nullptr, "vrmonitor");
    panel_ = new QORVRMonitorPanel(parent_, "VRMonitor");
  }
  ~PanelScope() {
    Close();
    QORDialogThread& loop = QORDialogThread::Get();
    loop.RunCallback([this] { parent_->RequestDelayedDestruction(); });
    loop.RunUntilIdle();
  }
  PanelScope(const PanelScope&) = delete;
  PanelScope& operator=(const PanelScope&) = delete;

  QORVRMonitorPanel* Panel() const { return IsOpen() ? panel_ : nullptr; }
  bool IsOpen() const { return IsLive(panel_); }
  // Presses "Close" as a person would, then lets the delayed destruction run.
  void Close() {
    if (!IsOpen()) return;
    QORDialogThread& loop = QORDialogThread::Get();
    QORVRMonitorPanel* panel = panel_;
    loop.RunCallback([panel] { panel->PressOK(); });
    loop.RunUntilIdle();
  }

 private:
  QORDialog* parent_ = nullptr;
  QORVRMonitorPanel* panel_ = nullptr;
};

// The Qt bridge of the dialog thread, for the length of a run.
struct LoopScope {
  LoopScope() { QORQtLoop::Install(); }
  ~LoopScope() { QORQtLoop::Uninstall(); }
};

// Ctrl-C or a terminate request ends the run as "Close" would: a headless run still leaves
// its dump, picture and summary, a window run still takes the panel down. The handler only
// writes a byte to a pipe; the Qt loop reads it and quits.
class InterruptScope {
 public:
  InterruptScope() {
    if (pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) return;
    writeEnd() = fds_[1];
    struct sigaction action {};
    action.sa_handler = [](int) {
      const int saved = errno;
      const char byte = 1;
      [[maybe_unused]] const ssize_t written = write(writeEnd(), &byte, 1);
      errno = saved;
    };
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, &previousInt_);
    sigaction(SIGTERM, &action, &previousTerm_);
    notifier_ = std::make_unique<QSocketNotifier>(fds_[0], QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] {
      char bytes[16];
      while (read(fds_[0], bytes, sizeof bytes) > 0) {
      }
      interrupted_ = true;
      QCoreApplication::quit();
    });
  }
  ~InterruptScope() {
    if (!notifier_) return;
    sigaction(SIGINT, &previousInt_, nullptr);
    sigaction(SIGTERM, &previousTerm_, nullptr);
    notifier_.reset();
    writeEnd() = -1;
    close(fds_[0]);
    close(fds_[1]);
  }
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;
  bool Interrupted() const { return interrupted_; }

 private:
  static int& writeEnd() {
    static int fd = -1;
    return fd;
  }
  int fds_[2] = {-1, -1};
  struct sigaction previousInt_ {};
  struct sigaction previousTerm_ {};
  std::unique_ptr<QSocketNotifier> notifier_;
  bool interrupted_ = false;
};

// The run's traffic, as its source recorded it; what the summary, the status line and the
// report print.
QORTrafficRecord Traffic(const EventSource& source) { return source.GetCounters(); }

QString StatusLine(const EventSource& source) { return QString::fromStdString(RunSummary::TrafficLine(Traffic(source))); }

bool WriteDump(const std::string& file, std::ostream& out, std::string* error) {
#ifdef VRMONITOR_HAVE_SCRIPT
  if (file == "-") {
    SceneDump::Write(out);
    out << "\n";
    out.flush();
    return static_cast<bool>(out);
  }
  std::ofstream stream(file, std::ios::binary | std::ios::trunc);
  if (stream) {
    SceneDump::Write(stream);
    stream << "\n";
    stream.close();
  }
  if (!stream) {
    *error = "cannot write '" + file + "'";
    return false;
  }
  return true;
#else
  (void)file;
  (void)out;
  *error = "the scene dump is not built in";
  return false;
#endif
}

int RunLive(const CommandLine& line, std::ostream& out, std::ostream& err, const MonitorHooks* hooks) {
  const bool headless = line.frontEnd == CommandLine::FrontEnd::Headless;
  std::string error;
  std::unique_ptr<EventSource> source = MakeLiveSource(line, &error);
  if (!source) {
    err << "vrmonitor: " << error << "\n";
    return ExitMistake;
  }
#ifndef VRMONITOR_HAVE_SCRIPT
  if (!line.dumpFile.empty()) {
    err << "vrmonitor: --dump: the scene dump is not built in\n";
    return ExitMistake;
  }
#endif

  ApplicationScope application;
  if (!application.Open(headless, &error)) {
    err << "vrmonitor: " << error << "\n";
    return ExitFailed;
  }

  QORTransactionTime::UseMonotonicClock();
  QORVRService::Get().ResetCatalogue();
  LoopScope loop;
  InterruptScope interrupt;
  EventSource::StartContext context;
  context.notice = [&err](const std::string& text) {
    err << "vrmonitor: " << text << "\n";
    err.flush();
  };
  context.interrupted = [&interrupt] { return interrupt.Interrupted(); };
  if (!source->Start(context, &error)) {
    err << "vrmonitor: " << QORSafeText(error) << "\n";
    return ExitMistake;
  }

  int status = ExitDone;
  RunSummary summary;
  summary.source = source->Describe();
  {
    PanelScope panel;
    if (!line.watch.empty() && !PanelScene(panel.Panel()).ActivateEventLine(line.watch)) {
      source->Stop();
      err << "vrmonitor: --watch: no event line '" << QORSafeText(line.watch) << "'\n";
      return ExitMistake;
    }

    if (headless) {
      const std::int64_t micros = line.forMicros.value_or(CommandLine::DefaultRunMicros);
      // A timer of the run's own, not a single shot left behind in the application when the
      // run ends another way.
      QTimer end;
      end.setSingleShot(true);
      end.setTimerType(Qt::PreciseTimer);
      QObject::connect(&end, &QTimer::timeout, [] { QCoreApplication::quit(); });
      end.start(static_cast<int>(micros / 1000));
      if (hooks && hooks->panelOpened) hooks->panelOpened(panel.Panel(), nullptr);
      // Interrupted while the source was starting (a discovery, say): report at once.
      if (!interrupt.Interrupted()) QApplication::exec();

      // What the run leaves behind is the scene as it stands once the last pushed events are
      // in: stop the source, deliver, then look.
      source->Stop();
      QORDialogThread::Get().RunUntilIdle();
      summary.Capture(QORVRService::Get(), panel.Panel(), line.watch);
      if (!line.dumpFile.empty() && !WriteDump(line.dumpFile, out, &error)) {
        err << "vrmonitor: --dump: " << error << "\n";
        status = ExitMistake;
      }
      if (!line.snapshotFile.empty() && !QORViewerPicture::Render(panel.Panel()->GetViewer(), line.snapshotFile, &error)) {
        err << "vrmonitor: --snapshot: " << error << "\n";
        status = ExitMistake;
      }
      panel.Close();
    } else {
      QPointer<QORViewerWindow> window = new QORViewerWindow(panel.Panel(), panel.Panel()->GetViewer());
      window->SetStatus(StatusLine(*source));
      window->show();

      QTimer status;
      QObject::connect(&status, &QTimer::timeout, window.data(),
                       [&] { window->SetStatus(StatusLine(*source)); });
      status.start(StatusRefreshMs);
      // "Close" ends the dialog; the window then closes itself, but the run does not wait for
      // that to learn it is over.
      QTimer check;
      QObject::connect(&check, &QTimer::timeout, [&panel] {
        if (!panel.IsOpen()) QCoreApplication::quit();
      });
      check.start(DialogCheckMs);

      if (hooks && hooks->panelOpened) hooks->panelOpened(panel.Panel(), window);
      if (panel.IsOpen() && !interrupt.Interrupted()) QApplication::exec();
      check.stop();
      status.stop();
      source->Stop();
      panel.Close();
      delete window.data();
    }
  }

  if (headless) {
    const QORTrafficRecord traffic = Traffic(*source);
    // The first event of the watched type starts the clock; every later one is an interval.
    summary.intervals = std::max<std::int64_t>(traffic[QORTrafficRecord::Fate::Delivered] - 1, 0);
    summary.traffic = traffic;
    summary.Write(out);
    out.flush();
  }
  return status;
}
}  // namespace

int RunMonitor(const CommandLine& line, std::ostream& out, std::ostream& err, const MonitorHooks* hooks) {
  switch (line.action) {
    case CommandLine::Action::Help:
      out << CommandLine::Usage();
      return ExitDone;
    case CommandLine::Action::Version:
      out << "vrmonitor " << VRMONITOR_VERSION << "\n";
      return ExitDone;
    case CommandLine::Action::Run:
      break;
  }
  if (line.source == CommandLine::Source::Script) {
#ifdef VRMONITOR_HAVE_SCRIPT
    return RunScenarioFile(line.scriptFile, out, err);
#else
    err << "vrmonitor: --script: the scenario runner is not built in\n";
    return ExitMistake;
#endif
  }
  return RunLive(line, out, err, hooks);
}

int RunMonitorCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                      const MonitorHooks* hooks) {
  const ParsedCommandLine parsed = CommandLine::Parse(args, CommandLine::DisplayAvailable());
  if (!parsed.ok) {
    err << "vrmonitor: " << QORSafeText(parsed.error) << "\n";
    return ExitMistake;
  }
  return RunMonitor(parsed.line, out, err, hooks);
}
