#include "app/MonitorRun.h"

#include <QApplication>
#include <QCloseEvent>
#include <QLabel>
#include <QVBoxLayout>
#include <QMetaObject>
#include <QPointer>
#include <pthread.h>
#include <signal.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "app/LiveSession.h"
#include "dialog/QORDialogThread.h"
#include "base/QOROutputFile.h"
#include "text/QORSafeText.h"
#include "base/QORTransactionTime.h"
#include "QORVRMonitorPanel.h"
#include "vr/QORVRService.h"
#include "qt/QORQtApplication.h"
#include "frontend/QORViewerWindow.h"
#include "script/ScenarioRunner.h"
#include "app/SourceFactory.h"

#ifndef VRMONITOR_VERSION
#define VRMONITOR_VERSION "unknown"
#endif

namespace {
constexpr int ExitDone = 0;
constexpr int ExitFailed = 1;
constexpr int ExitMistake = 2;

// The program's own handler of Qt's diagnostics: Qt's debug and info chatter, and the
// warnings that say nothing about the run (a bare server has no runtime directory; the
// offscreen platform cannot hint window sizes), stay quiet; any other warning reaches standard
// error as one line of the program's, escaped like all text from outside.
void QuietQtMessages(QtMsgType type, const QMessageLogContext&, const QString& message) {
  if (type == QtDebugMsg || type == QtInfoMsg) return;
  static const char* const harmless[] = {"QStandardPaths: XDG_RUNTIME_DIR", "This plugin does not support"};
  for (const char* prefix : harmless)
    if (message.startsWith(QLatin1String(prefix))) return;
  std::cerr << "vrmonitor: Qt: " << QORSafeText(message.toStdString()) << "\n";
}

// The application the run drives: the process's own if it has one (tests make theirs), else
// one made here and ended with the run.
class ApplicationScope {
 public:
  ApplicationScope() { previousHandler_ = qInstallMessageHandler(QuietQtMessages); }
  ~ApplicationScope() {
    owned_.reset();
    qInstallMessageHandler(previousHandler_);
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
    owned_ = QORQtApplication::Make(headless);
    return true;
  }

 private:
  std::unique_ptr<QApplication> owned_;
  QtMessageHandler previousHandler_ = nullptr;
};

// Ctrl-C, a terminate request or a hang-up ends the run as "Close" would: the run still leaves
// its dump, picture and summary. The handler only flags the run and rings the dialog thread's
// doorbell; the loop does the rest.
class InterruptScope {
 public:
  InterruptScope() {
    struct sigaction action {};
    action.sa_handler = [](int) { LiveSession::Interrupt(); };
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (size_t i = 0; i < std::size(Signals); ++i) sigaction(Signals[i], &action, &previous_[i]);
  }
  ~InterruptScope() {
    for (size_t i = 0; i < std::size(Signals); ++i) sigaction(Signals[i], &previous_[i], nullptr);
  }
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;

 private:
  static constexpr int Signals[] = {SIGINT, SIGTERM, SIGHUP};
  struct sigaction previous_[std::size(Signals)] {};
};

// What the dialog thread hands the GUI thread during a window run. Guarded by its own mutex;
// Qt only rings the GUI thread (a queued call that carries nothing), so that everything that
// crosses between the threads does so under a lock the thread checker sees.
class WindowBridge {
 public:
  static WindowBridge& Get() {
    static WindowBridge bridge;
    return bridge;
  }
  void Reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    window_.reset();
    status_.clear();
    notices_.clear();
    statusNew_ = ended_ = false;
  }
  void PanelOpened(QORViewerWindow::Description description, bool rescannable) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      window_ = std::move(description);
      rescannable_ = rescannable;
    }
    Ring();
  }
  void Status(const std::string& text) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      status_ = text;
      statusNew_ = true;
    }
    Ring();
  }
  void Notice(const std::string& text) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      notices_.push_back(text);
    }
    Ring();
  }
  void Ended() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ended_ = true;
    }
    Ring();
  }

  // GUI thread: the window, once there is a panel to show.
  std::function<void(const QORViewerWindow::Description&, bool rescannable)> onPanel;
  std::function<void(const QString&)> onStatus;
  std::function<void(const QString&)> onNotice;
  std::function<void()> onEnded;

 private:
  static void Ring() {
    if (QCoreApplication* app = QCoreApplication::instance())
      QMetaObject::invokeMethod(app, [] { Get().Serve(); }, Qt::QueuedConnection);
  }
  void Serve() {
    std::optional<QORViewerWindow::Description> window;
    std::optional<std::string> status;
    std::vector<std::string> notices;
    bool ended = false, rescannable = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      std::swap(window, window_);
      rescannable = rescannable_;
      notices.swap(notices_);
      if (statusNew_) status = status_;
      statusNew_ = false;
      ended = ended_;
    }
    if (onNotice)
      for (const std::string& notice : notices) onNotice(QString::fromStdString(notice));
    if (window && onPanel) onPanel(*window, rescannable);
    if (status && onStatus) onStatus(QString::fromStdString(*status));
    if (ended && onEnded) onEnded();
  }

  std::mutex mutex_;
  std::optional<QORViewerWindow::Description> window_;
  bool rescannable_ = false;
  std::string status_;
  bool statusNew_ = false;
  std::vector<std::string> notices_;
  bool ended_ = false;
};

// What a window run shows before its panel opens: the source's lines for the person (where it
// listens, that it waits for a first message, how the listening goes), as standard error has
// them. Closing it ends the run, as closing the panel's window does.
class WaitingWindow : public QWidget {
 public:
  WaitingWindow() {
    setWindowTitle(QStringLiteral("vrmonitor"));
    auto* layout = new QVBoxLayout(this);
    label_ = new QLabel(this);
    label_->setTextFormat(Qt::PlainText);  // the lines may hold text from the network
    label_->setWordWrap(true);
    label_->setMinimumWidth(480);
    layout->addWidget(label_);
  }
  // A progress line takes the place of the one before it; every other line stays.
  void Show(const QString& line) {
    const bool progress = line.startsWith(QLatin1String("listening:"));
    if (progress && !lines_.isEmpty() && lines_.back().startsWith(QLatin1String("listening:")))
      lines_.back() = line;
    else
      lines_.push_back(line);
    label_->setText(lines_.join(QLatin1Char('\n')));
  }

 protected:
  void closeEvent(QCloseEvent* event) override {
    LiveSession::End();
    event->accept();
  }

 private:
  QLabel* label_;
  QStringList lines_;
};

// The window run: the GUI thread (this one) shows the window and takes input; the dialog
// thread, a thread of its own, runs the session.
int RunWindow(LiveSession& session, const MonitorHooks* hooks) {
  WindowBridge& bridge = WindowBridge::Get();
  bridge.Reset();
  QPointer<QORViewerWindow> window;
  QPointer<WaitingWindow> waiting;
  bridge.onNotice = [&](const QString& line) {
    if (window) return;  // the panel is open: the status line tells the rest
    if (!waiting) {
      waiting = new WaitingWindow;
      waiting->show();
    }
    waiting->Show(line);
    if (hooks && hooks->waitingShown) hooks->waitingShown(waiting.data());
  };
  bridge.onPanel = [&](const QORViewerWindow::Description& description, bool rescannable) {
    delete waiting.data();
    // A rescan opens a new panel: its window takes the place of the old one's.
    if (window) {
      window->hide();
      window->deleteLater();
    }
    window = new QORViewerWindow(description);
    if (rescannable) window->SetRescanRequest([] { LiveSession::Rescan(); });
    // "Close" and the window's close end the session, which leaves its figures and then
    // presses the dialog's OK itself.
    window->SetCloseRequest([] { LiveSession::End(); });
    window->show();
    if (hooks && hooks->windowShown) hooks->windowShown(window.data());
  };
  bridge.onStatus = [&](const QString& text) {
    if (window) window->SetStatus(text);
  };
  bridge.onEnded = [&] {
    delete waiting.data();
    delete window.data();
    QCoreApplication::quit();
  };

  LiveSession::Hooks sessionHooks;
  sessionHooks.panelOpened = [&](QORVRMonitorPanel* panel) {
    if (hooks && hooks->panelOpened) hooks->panelOpened(panel);
    bridge.PanelOpened(QORViewerWindow::Describe(panel, panel->GetViewer()), session.CanRescan());
  };
  sessionHooks.status = [&](const std::string& text) { bridge.Status(text); };
  sessionHooks.notice = [&](const std::string& text) { bridge.Notice(text); };  // made safe by the source
  int status = ExitDone;
  // Windows come and go with the panels of a rescan; the run ends when the session does.
  const bool quitOnLastWindow = QApplication::quitOnLastWindowClosed();
  QApplication::setQuitOnLastWindowClosed(false);
  std::thread dialog([&] {
    pthread_setname_np(pthread_self(), "vrmonitor-dlg");  // so that a profiler can tell it apart
    status = session.Run(sessionHooks);
    bridge.Ended();
  });
  QApplication::exec();
  dialog.join();
  QApplication::setQuitOnLastWindowClosed(quitOnLastWindow);
  bridge.onPanel = nullptr;
  bridge.onStatus = nullptr;
  bridge.onNotice = nullptr;
  bridge.onEnded = nullptr;
  return status;
}

int RunLive(const CommandLine& line, std::ostream& out, std::ostream& err, const MonitorHooks* hooks) {
  const bool headless = line.frontEnd == CommandLine::FrontEnd::Headless;
  std::string error;
  // Where the run will leave its files is checked before it starts, not found wrong at its end.
  for (const auto& [option, file] : {std::pair{"--dump", line.dumpFile}, std::pair{"--snapshot", line.snapshotFile},
                                     std::pair{"--report", line.reportFile}, std::pair{"--histogram", line.histogramFile}}) {
    if (file.empty() || file == "-" || QOROutputFile::Check(file, &error)) continue;
    err << "vrmonitor: " << option << ": " << QORSafeText(file) << ": " << error << "\n";
    return ExitMistake;
  }
  std::unique_ptr<EventSource> source = MakeLiveSource(line, &error);
  if (!source) {
    err << "vrmonitor: " << QORSafeText(error) << "\n";  // a map's names are quoted raw
    return ExitMistake;
  }

  ApplicationScope application;
  if (!application.Open(headless, &error)) {
    err << "vrmonitor: " << error << "\n";
    return ExitFailed;
  }

  QORTransactionTime::UseMonotonicClock();
  QORVRService::Get().ResetCatalogue();
  InterruptScope interrupt;
  LiveSession session(line, *source, out, err);
  int status = ExitDone;

  if (headless) {
    LiveSession::Hooks sessionHooks;
    if (hooks && hooks->panelOpened) sessionHooks.panelOpened = hooks->panelOpened;
    status = session.Run(sessionHooks);
  } else {
    status = RunWindow(session, hooks);
  }
  // Back on this thread: the dialog thread's objects are gone, and what is left to deliver or
  // destroy is done here.
  QORDialogThread::Get().BindToCurrentThread();
  QORDialogThread::Get().RunUntilIdle();
  if (!session.Opened()) return status;
  // With the capture on standard output, the summary keeps out of its way.
  std::ostream& summary = line.recordFile == "-" ? err : out;
  session.Summary().Write(summary);
  if (!QOROutputFile::Flush(summary, &error)) {
    err << "vrmonitor: standard output: " << error << "\n";
    return ExitFailed;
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
  if (line.source == CommandLine::Source::Script) return RunScenarioFile(line.scriptFile, out, err);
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
