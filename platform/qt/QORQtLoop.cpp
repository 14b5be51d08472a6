#include "qt/QORQtLoop.h"

#include <QCoreApplication>
#include <QObject>
#include <QTimer>
#include <atomic>
#include <memory>
#include <mutex>

#include "dialog/QORDialogThread.h"

namespace {

// Shared with the wake-up function, which another thread may be running while Uninstall
// takes the receiver away: the mutex keeps the receiver alive for the length of a post.
struct WakeState {
  std::mutex mutex;
  QObject* receiver = nullptr;  // lives on the GUI thread
  std::atomic<bool> pending{false};
};

std::shared_ptr<WakeState>& Current() {
  static std::shared_ptr<WakeState> state;
  return state;
}

void Schedule(const std::shared_ptr<WakeState>& state) {
  if (state->pending.exchange(true)) return;
  std::lock_guard<std::mutex> lock(state->mutex);
  if (!state->receiver) {
    state->pending = false;
    return;
  }
  // A zero-timeout single shot aimed at an object of the GUI thread: safe from any thread, and
  // dropped with the receiver if Uninstall comes first.
  QTimer::singleShot(0, state->receiver, [weak = std::weak_ptr<WakeState>(state)] {
    if (auto s = weak.lock()) s->pending = false;  // work arriving during the run re-arms
    QORDialogThread::Get().RunUntilIdle();
  });
}

}  // namespace

void QORQtLoop::Install() {
  if (!QCoreApplication::instance() || Current()) return;
  auto state = std::make_shared<WakeState>();
  state->receiver = new QObject;
  state->receiver->moveToThread(QCoreApplication::instance()->thread());
  Current() = state;
  QORDialogThread::Get().SetWakeUp([state] { Schedule(state); });
  // Whatever arrived before the bridge existed still wants a run.
  Schedule(state);
}

void QORQtLoop::Uninstall() {
  std::shared_ptr<WakeState> state = std::move(Current());
  if (!state) return;
  QORDialogThread::Get().SetWakeUp(nullptr);
  QObject* receiver = nullptr;
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    receiver = state->receiver;
    state->receiver = nullptr;
  }
  delete receiver;  // also drops a run that is scheduled and has not started
}

bool QORQtLoop::IsInstalled() { return static_cast<bool>(Current()); }
