#include "QORDialogThread.h"

#include <algorithm>

#include "QORCommand.h"

QORDialogThread& QORDialogThread::Get() {
  static QORDialogThread* loop = new QORDialogThread;  // lives as long as the process
  return *loop;
}

void QORDialogThread::Post(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  Wake();
}

void QORDialogThread::RunCallback(const std::function<void()>& fn) {
  ++depth_;
  try {
    fn();
  } catch (...) {
    // No exception crosses a callback: the failing callback ends, the loop goes on.
  }
  --depth_;
  if (depth_ == 0) DestroyPending();
}

int QORDialogThread::AddIdleHandler(std::function<bool()> handler) {
  idle_.push_back(IdleHandler{nextIdleId_, std::move(handler)});
  return nextIdleId_++;
}

void QORDialogThread::RemoveIdleHandler(int id) {
  idle_.erase(std::remove_if(idle_.begin(), idle_.end(), [id](const IdleHandler& h) { return h.id == id; }),
              idle_.end());
}

bool QORDialogThread::RunTasks() {
  std::vector<std::function<void()>> batch;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    batch.swap(tasks_);
  }
  for (auto& task : batch) RunCallback(task);
  return !batch.empty();
}

bool QORDialogThread::RunIdleHandlers() {
  bool worked = false;
  // Copy: a handler may add or remove handlers.
  std::vector<IdleHandler> handlers = idle_;
  for (auto& h : handlers) {
    bool found = false;
    RunCallback([&] { found = h.handler(); });
    worked = worked || found;
  }
  return worked;
}

void QORDialogThread::RunUntilIdle() {
  if (depth_ > 0) return;  // never re-entered from inside a callback
  for (;;) {
    bool worked = RunTasks();
    worked = RunIdleHandlers() || worked;
    if (!doomed_.empty()) {
      DestroyPending();
      worked = true;
    }
    if (!worked) break;
  }
}

void QORDialogThread::SetWakeUp(std::function<void()> wake) {
  std::lock_guard<std::mutex> lock(mutex_);
  wake_ = std::move(wake);
}

void QORDialogThread::Wake() {
  std::function<void()> wake;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    wake = wake_;
  }
  if (wake) wake();
}

void QORDialogThread::DestroyLater(QORCommand* command) {
  doomed_.push_back(command);
  if (depth_ == 0) Wake();
}

void QORDialogThread::Forget(QORCommand* command) {
  // Only a command that is waiting for its turn, and is destroyed by other means first, has
  // to leave the list; the one being destroyed by the list itself is already taken care of.
  if (command == current_ || !command->IsDestructionRequested()) return;
  if (destroying_)
    std::replace(doomed_.begin(), doomed_.end(), command, static_cast<QORCommand*>(nullptr));
  else
    doomed_.erase(std::remove(doomed_.begin(), doomed_.end(), command), doomed_.end());
}

void QORDialogThread::DestroyPending() {
  if (destroying_) return;
  destroying_ = true;
  // A destructor may ask for more delayed destruction: those run in the same pass, in order.
  for (size_t i = 0; i < doomed_.size(); ++i) {
    QORCommand* command = doomed_[i];
    if (!command) continue;
    ++depth_;
    current_ = command;
    try {
      delete command;
    } catch (...) {
    }
    current_ = nullptr;
    --depth_;
  }
  doomed_.clear();
  destroying_ = false;
}
