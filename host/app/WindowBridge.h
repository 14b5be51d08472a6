#pragma once
#include <QString>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "frontend/QORViewerWindow.h"

// What the dialog thread hands the GUI thread during a window run. Guarded by its own mutex;
// Qt only rings the GUI thread (a queued call that carries nothing), so that everything that
// crosses between the threads does so under a lock the thread checker sees. One per process,
// as the Qt application is; the window run resets it before it starts.
class WindowBridge {
 public:
  static WindowBridge& Get();
  void Reset();

  // Dialog thread: each hands over what the GUI thread should show next, and rings it.
  void PanelOpened(QORViewerWindow::Description description, bool rescannable);
  void Status(const std::string& text);
  void Notice(const std::string& text);
  void Ended();

  // GUI thread: the window, once there is a panel to show. Called in this order when several
  // things wait: the notices, the panel, the newest status, the end.
  std::function<void(const QORViewerWindow::Description&, bool rescannable)> onPanel;
  std::function<void(const QString&)> onStatus;
  std::function<void(const QString&)> onNotice;
  std::function<void()> onEnded;

 private:
  WindowBridge() = default;
  static void Ring();
  void Serve();

  std::mutex mutex_;
  std::optional<QORViewerWindow::Description> window_;
  bool rescannable_ = false;
  std::string status_;
  bool statusNew_ = false;
  std::vector<std::string> notices_;
  bool ended_ = false;
};
