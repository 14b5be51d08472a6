/*
 * Hands values from the dialog thread to callbacks on the GUI thread. Each sender stores its value
 * under the mutex and then calls Ring, which queues a Serve. Serve takes what waits and calls
 * back.
 */
#include "app/WindowBridge.h"

#include <QCoreApplication>
#include <QMetaObject>

WindowBridge& WindowBridge::Get() {
  static WindowBridge bridge;
  return bridge;
}

void WindowBridge::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  window_.reset();
  status_.clear();
  notices_.clear();
  statusNew_ = ended_ = false;
}

void WindowBridge::PanelOpened(QORViewerWindow::Description description, bool rescannable) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    window_ = std::move(description);
    rescannable_ = rescannable;
  }
  Ring();
}

void WindowBridge::Status(const std::string& text) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Overwrites a status not yet served: "a" then "b" before a Serve shows only "b", while
    // notices queue up.
    status_ = text;
    statusNew_ = true;
  }
  Ring();
}

void WindowBridge::Notice(const std::string& text) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    notices_.push_back(text);
  }
  Ring();
}

void WindowBridge::Ended() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ended_ = true;
  }
  Ring();
}

void WindowBridge::Ring() {
  if (QCoreApplication* app = QCoreApplication::instance())
    QMetaObject::invokeMethod(app, [] { Get().Serve(); }, Qt::QueuedConnection);
}

void WindowBridge::Serve() {
  std::optional<QORViewerWindow::Description> window;
  std::optional<std::string> status;
  std::vector<std::string> notices;
  bool ended = false, rescannable = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Taken out under the lock but used after its release, so that a callback may send again
    // without deadlocking on the mutex.
    std::swap(window, window_);
    rescannable = rescannable_;
    notices.swap(notices_);
    if (statusNew_) status = status_;
    statusNew_ = false;
    ended = ended_;
  }
  // Callbacks may be null: the window run clears them when it ends, and a queued Serve could still
  // arrive.
  if (onNotice)
    for (const std::string& notice : notices) onNotice(QString::fromStdString(notice));
  if (window && onPanel) onPanel(*window, rescannable);
  if (status && onStatus) onStatus(QString::fromStdString(*status));
  if (ended && onEnded) onEnded();
}
