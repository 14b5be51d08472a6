#include "dialog/QORDialogThread.h"

#include <algorithm>

#include "dialog/QORCommand.h"
#include "dialog/QORLoopWaiter.h"

QORDialogThread& QORDialogThread::Get() {
  static QORDialogThread* loop = new QORDialogThread;  // lives as long as the process
  return *loop;
}

QORDialogThread::QORDialogThread() : waiter_(std::make_unique<QORLoopWaiter>()) {}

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
    failedCallbacks_.fetch_add(1, std::memory_order_relaxed);
  }
  --depth_;
  if (depth_ == 0) DestroyPending();
}

int QORDialogThread::AddIdleHandler(std::function<bool()> handler) {
  // Guarded: the VR service registers its handler when it is first reached, which may be a
  // source's Push on a thread of its own. Copied on write, so that a pass over the handlers
  // costs no copy of them.
  std::lock_guard<std::mutex> lock(mutex_);
  auto handlers = std::make_shared<std::vector<IdleHandler>>(*idle_);
  handlers->push_back(IdleHandler{nextIdleId_, std::move(handler)});
  idle_ = std::move(handlers);
  return nextIdleId_++;
}

void QORDialogThread::RemoveIdleHandler(int id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto handlers = std::make_shared<std::vector<IdleHandler>>(*idle_);
  handlers->erase(std::remove_if(handlers->begin(), handlers->end(), [id](const IdleHandler& h) { return h.id == id; }),
                  handlers->end());
  idle_ = std::move(handlers);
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
  // This pass's list: a handler may add or remove handlers, which shows at the next pass.
  std::shared_ptr<const std::vector<IdleHandler>> handlers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    handlers = idle_;
  }
  for (const auto& h : *handlers) {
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
  // The loop looks for work after every callback, so the dialog thread need not ring for
  // itself; another thread rings only while the loop runs (or may be about to).
  if (running_.load(std::memory_order_acquire) && !IsDialogThread()) waiter_->Wake();
  std::function<void()> wake;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    wake = wake_;
  }
  if (wake) wake();
}

void QORDialogThread::Quit() {
  quit_.store(true, std::memory_order_release);
  waiter_->Wake();
}

void QORDialogThread::Run() {
  if (depth_ > 0) return;
  BindToCurrentThread();
  running_.store(true, std::memory_order_release);
  for (;;) {
    RunUntilIdle();
    if (quit_.exchange(false, std::memory_order_acq_rel)) break;
    if (RunDueTimers()) continue;
    WaitForWork();
  }
  running_.store(false, std::memory_order_release);
  // What arrived while the loop was ending is still delivered by whoever runs it next.
}

void QORDialogThread::WaitForWork() {
  {
    // Work posted before the loop began to run is not rung for: look before sleeping.
    std::lock_guard<std::mutex> lock(mutex_);
    if (!tasks_.empty()) return;
  }
  fds_.clear();
  for (const auto& watch : watches_) fds_.push_back(watch.fd);
  waiter_->Wait(fds_, ready_, MicrosToNextTimer());
  // By identifier: a handler may remove itself or another watch.
  due_.clear();
  for (size_t i = 0; i < ready_.size(); ++i)
    if (ready_[i]) due_.push_back(watches_[i].id);
  for (int id : due_) {
    auto it = std::find_if(watches_.begin(), watches_.end(), [id](const Watch& w) { return w.id == id; });
    if (it == watches_.end()) continue;
    std::function<void()> handler = it->onReadable;  // a copy: the watch may go meanwhile
    RunCallback(handler);
  }
}

int QORDialogThread::WatchReadable(int fd, std::function<void()> onReadable) {
  watches_.push_back(Watch{nextWatchId_, fd, std::move(onReadable)});
  return nextWatchId_++;
}

void QORDialogThread::Unwatch(int id) {
  watches_.erase(std::remove_if(watches_.begin(), watches_.end(), [id](const Watch& w) { return w.id == id; }),
                 watches_.end());
}

int QORDialogThread::AddTimer(std::chrono::microseconds delay, std::function<void()> fn,
                              std::chrono::microseconds repeat) {
  timers_.push_back(Timer{nextWatchId_, std::chrono::steady_clock::now() + delay, repeat, std::move(fn)});
  return nextWatchId_++;
}

void QORDialogThread::CancelTimer(int id) {
  timers_.erase(std::remove_if(timers_.begin(), timers_.end(), [id](const Timer& t) { return t.id == id; }),
                timers_.end());
}

bool QORDialogThread::RunDueTimers() {
  if (timers_.empty()) return false;
  const auto now = std::chrono::steady_clock::now();
  std::vector<int>& due = due_;
  due.clear();
  for (const auto& timer : timers_)
    if (timer.due <= now) due.push_back(timer.id);
  if (due.empty()) return false;
  // By identifier: a callback may add or cancel timers. It cannot reach this list: the loop's
  // other parts do not run from inside a callback.
  bool ran = false;
  for (int id : due) {
    auto it = std::find_if(timers_.begin(), timers_.end(), [id](const Timer& t) { return t.id == id; });
    if (it == timers_.end()) continue;
    ran = true;
    std::function<void()> fn = it->fn;
    if (it->repeat.count() > 0) {
      it->due += it->repeat;
      if (it->due <= now) it->due = now + it->repeat;
    } else {
      timers_.erase(it);
    }
    RunCallback(fn);
  }
  return ran;
}

std::int64_t QORDialogThread::MicrosToNextTimer() const {
  if (timers_.empty()) return -1;
  auto next = timers_.front().due;
  for (const auto& timer : timers_) next = std::min(next, timer.due);
  const auto left = std::chrono::duration_cast<std::chrono::microseconds>(next - std::chrono::steady_clock::now());
  return std::max<std::int64_t>(left.count(), 0);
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
