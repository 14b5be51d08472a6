#include "app/WindowRun.h"

#include <QApplication>
#include <QPointer>
#include <pthread.h>

#include <optional>
#include <thread>

#include "app/ExitStatus.h"
#include "app/MonitorRun.h"
#include "app/WaitingWindow.h"
#include "app/WindowBridge.h"
#include "QORVRMonitorPanel.h"
#include "frontend/QORLogPane.h"
#include "frontend/QORStreamList.h"
#include "frontend/QORViewerWindow.h"

namespace {
// The GUI thread's windows: the waiting window while the source has lines for the person and
// no panel is open, then the panel's window, a new one for each panel of a rescan.
class WindowFront {
 public:
  WindowFront(const WindowSession& session, const MonitorHooks* hooks) : session_(session), hooks_(hooks) {}

  void ShowNotice(const QString& line) {
    if (window_) return;  // the panel is open: the status line tells the rest
    if (!waiting_) {
      waiting_ = new WaitingWindow([this] { session_.end(); });
      waiting_->show();
    }
    waiting_->Show(line);
    if (hooks_ && hooks_->waitingShown) hooks_->waitingShown(waiting_.data());
  }

  void ShowPanel(const QORViewerWindow::Description& description, bool rescannable) {
    delete waiting_.data();
    // A rescan opens a new panel: its window takes the place of the old one's, and its list
    // keeps what the person chose of the old one.
    std::optional<QORStreamList::Choices> choices;
    if (window_) {
      choices = window_->GetStreamList()->GetChoices();
      window_->hide();
      window_->deleteLater();
    }
    window_ = new QORViewerWindow(description);
    if (session_.takeLog) window_->AddPane(new QORLogPane(session_.takeLog));
    if (choices) window_->GetStreamList()->SetChoices(*choices);
    if (rescannable) window_->SetRescanRequest([this] { session_.rescan(); });
    // "Close" and the window's close end the session, which leaves its figures and then
    // presses the dialog's OK itself.
    window_->SetCloseRequest([this] { session_.end(); });
    window_->show();
    if (hooks_ && hooks_->windowShown) hooks_->windowShown(window_.data());
  }

  void ShowStatus(const QString& text) {
    if (window_) window_->SetStatus(text);
  }

  void Close() {
    delete waiting_.data();
    delete window_.data();
    QCoreApplication::quit();
  }

 private:
  const WindowSession& session_;
  const MonitorHooks* hooks_;
  QPointer<QORViewerWindow> window_;
  QPointer<WaitingWindow> waiting_;
};

void Connect(WindowBridge& bridge, WindowFront& front) {
  bridge.onNotice = [&front](const QString& line) { front.ShowNotice(line); };
  bridge.onPanel = [&front](const QORViewerWindow::Description& description, bool rescannable) {
    front.ShowPanel(description, rescannable);
  };
  bridge.onStatus = [&front](const QString& text) { front.ShowStatus(text); };
  bridge.onEnded = [&front] { front.Close(); };
}

void Disconnect(WindowBridge& bridge) {
  bridge.onPanel = nullptr;
  bridge.onStatus = nullptr;
  bridge.onNotice = nullptr;
  bridge.onEnded = nullptr;
}

// The dialog thread's side: everything the session has for the windows crosses the bridge.
LiveSession::Hooks BridgedHooks(const WindowSession& session, WindowBridge& bridge, const MonitorHooks* hooks) {
  LiveSession::Hooks sessionHooks;
  sessionHooks.panelOpened = [&session, &bridge, hooks](QORVRMonitorPanel* panel) {
    if (hooks && hooks->panelOpened) hooks->panelOpened(panel);
    QORViewerWindow::Description description = QORViewerWindow::Describe(panel, panel->GetViewer());
    if (session.addresses)
      // Most sources name a type by its address: the list needs only the others.
      for (auto& [name, address] : session.addresses())
        if (address != name) description.addresses.emplace(name, address);
    if (!session.filter.empty()) {
      std::string error;
      description.narrowing = QOROscPattern::Compile(session.filter, error);  // checked as the command line was read
    }
    bridge.PanelOpened(std::move(description), session.canRescan());
  };
  sessionHooks.status = [&bridge](const std::string& text) { bridge.Status(text); };
  sessionHooks.notice = [&bridge](const std::string& text) { bridge.Notice(text); };  // made safe by the source
  return sessionHooks;
}
}  // namespace

int RunWindow(const WindowSession& session, const MonitorHooks* hooks) {
  WindowBridge& bridge = WindowBridge::Get();
  bridge.Reset();
  WindowFront front(session, hooks);
  Connect(bridge, front);
  const LiveSession::Hooks sessionHooks = BridgedHooks(session, bridge, hooks);
  int status = ExitDone;
  // Windows come and go with the panels of a rescan; the run ends when the session does.
  const bool quitOnLastWindow = QApplication::quitOnLastWindowClosed();
  QApplication::setQuitOnLastWindowClosed(false);
  std::thread dialog([&] {
    pthread_setname_np(pthread_self(), "vrmonitor-dlg");  // so that a profiler can tell it apart
    status = session.run(sessionHooks);
    bridge.Ended();
  });
  QApplication::exec();
  dialog.join();
  QApplication::setQuitOnLastWindowClosed(quitOnLastWindow);
  Disconnect(bridge);
  return status;
}
