#pragma once
#include <functional>
#include <mutex>
#include <thread>
#include <atomic>
#include <vector>

#include "QORExport.h"

class QORCommand;

// The dialog thread's loop. Every callback of the framework runs on it, one at a time:
// posted tasks, device deliveries (through idle handlers) and the user's actions, which the
// front ends run through RunCallback. Objects handed to DestroyLater are destroyed when the
// outermost callback returns (or, outside any callback, at the next RunUntilIdle).
//
// The loop does not sleep or wait by itself. Without a window, hosts and tests call
// RunUntilIdle; with a window, the window's event loop installs a wake-up function that
// schedules RunUntilIdle whenever work arrives.
class QOR_FRAMEWORK_API QORDialogThread {
 public:
  static QORDialogThread& Get();

  // Queues a task for the loop. Safe from any thread.
  void Post(std::function<void()> task);
  // Runs fn as one callback of the dialog thread; delayed destruction follows it.
  void RunCallback(const std::function<void()>& fn);
  // An idle handler delivers pending work and says whether it found any.
  int AddIdleHandler(std::function<bool()> handler);
  void RemoveIdleHandler(int id);

  // Runs tasks, idle handlers and delayed destruction until nothing is pending.
  void RunUntilIdle();
  bool InCallback() const { return depth_ > 0; }

  // Whether the caller is on the dialog thread: the thread that last took the loop with
  // BindToCurrentThread, or before any, the one that first reached the loop.
  bool IsDialogThread() const { return owner_.load(std::memory_order_acquire) == std::this_thread::get_id(); }
  void BindToCurrentThread() { owner_.store(std::this_thread::get_id(), std::memory_order_release); }

  // Called, from any thread, whenever work arrives; the window's loop uses it to schedule a
  // RunUntilIdle. Null removes it.
  void SetWakeUp(std::function<void()> wake);
  void Wake();

  // Used by QORCommand.
  void DestroyLater(QORCommand* command);
  void Forget(QORCommand* command);
  int PendingDestructions() const { return static_cast<int>(doomed_.size()); }

 private:
  QORDialogThread() = default;
  void DestroyPending();
  bool RunTasks();
  bool RunIdleHandlers();

  std::atomic<std::thread::id> owner_{std::this_thread::get_id()};
  int depth_ = 0;
  bool destroying_ = false;
  std::vector<QORCommand*> doomed_;
  QORCommand* current_ = nullptr;  // the command DestroyPending is deleting
  std::mutex mutex_;  // guards tasks_ and wake_
  std::vector<std::function<void()>> tasks_;
  std::function<void()> wake_;
  struct IdleHandler {
    int id;
    std::function<bool()> handler;
  };
  std::vector<IdleHandler> idle_;
  int nextIdleId_ = 1;
};
