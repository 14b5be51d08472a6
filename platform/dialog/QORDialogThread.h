#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/QORExport.h"

class QORCommand;
class QORLoopWaiter;

// The dialog thread's loop. Every callback of the framework runs on it, one at a time:
// posted tasks, device deliveries (through idle handlers), timers, sockets that became
// readable, and the user's actions, which the front ends post. Objects handed to DestroyLater
// are destroyed when the outermost callback returns (or, outside any callback, at the next
// RunUntilIdle).
//
// The loop can be driven two ways. Run makes the calling thread the dialog thread and waits
// there, on the sockets it watches, its timers and its doorbell, until Quit: the program runs
// it on the main thread headless and on a thread of its own beside a window, so that nothing
// the window does holds a delivery. Or a host (tests, benchmarks, scripts) calls RunUntilIdle
// itself, optionally from Qt's loop through a wake-up function (QORQtLoop).
//
// Threading contract of the framework, stated once here:
// - From any thread: QORDialogThread::Post, Wake, Quit, IsDialogThread; QORVRService::Push,
//   Queued, GetStats, IsWatched, GetSubscriptions, GetStreams (and every operation of the
//   QORStreamStats it returns); QORTransactionTime::Now; reading what the dialog thread
//   published (a picture, a catalogue model), which never changes once made.
// - Everything else, of every framework class (commands, dialogs, manipulators,
//   representations, viewers, dispatchers, the VR service's catalogue and subscriptions, this
//   loop's watches and timers), on the dialog thread only. A front end on another thread
//   reads only what the dialog thread published for it, and acts only by posting.
class QOR_FRAMEWORK_API QORDialogThread {
 public:
  static QORDialogThread& Get();

  // Queues a task for the loop. Safe from any thread.
  void Post(std::function<void()> task);
  // Runs fn as one callback of the dialog thread; delayed destruction follows it. An exception
  // that escapes fn ends fn, is counted and goes no further.
  void RunCallback(const std::function<void()>& fn);
  // An idle handler delivers pending work and says whether it found any.
  int AddIdleHandler(std::function<bool()> handler);
  void RemoveIdleHandler(int id);

  // Runs tasks, idle handlers and delayed destruction until nothing is pending.
  void RunUntilIdle();

  // The loop's own waiting. Run binds the loop to the calling thread and runs it until Quit
  // (asked before Run, Quit makes the next Run return after one pass). Dialog thread only,
  // not from inside a callback.
  void Run();
  // Ends Run after the callback that is running. Safe from any thread.
  void Quit();
  // Forgets a Quit that no Run has taken yet: for a host that starts a new run of the loop
  // and must not inherit the end of an earlier one.
  void ForgetQuit() { quit_.store(false, std::memory_order_release); }
  // Whether a Quit waits to be taken: a callback that works for long (listening for a while)
  // looks, so as to end early. Safe from any thread.
  bool QuitRequested() const { return quit_.load(std::memory_order_acquire); }
  bool IsRunning() const { return running_.load(std::memory_order_acquire); }
  // Calls onReadable as a callback whenever fd is readable (level-triggered: a handler that
  // leaves data waiting is called again on the next turn, after whatever else is due).
  int WatchReadable(int fd, std::function<void()> onReadable);
  void Unwatch(int id);
  // Calls fn as a callback once delay has passed, and then every repeat if repeat is above
  // zero. Timers keep to the monotonic clock; a late turn runs a repeating timer once, not
  // once for every period missed.
  int AddTimer(std::chrono::microseconds delay, std::function<void()> fn,
               std::chrono::microseconds repeat = std::chrono::microseconds(0));
  void CancelTimer(int id);

  // Whether the caller is on the dialog thread: the thread that last took the loop with
  // BindToCurrentThread or Run, or before any, the one that first reached the loop.
  bool IsDialogThread() const { return owner_.load(std::memory_order_acquire) == std::this_thread::get_id(); }
  void BindToCurrentThread() { owner_.store(std::this_thread::get_id(), std::memory_order_release); }

  // Called, from any thread, whenever work arrives; the window's loop uses it to schedule a
  // RunUntilIdle. Null removes it.
  void SetWakeUp(std::function<void()> wake);
  void Wake();

  // Exceptions that escaped a callback since the process began.
  std::int64_t FailedCallbacks() const { return failedCallbacks_.load(std::memory_order_relaxed); }

  // Used by QORCommand.
  void DestroyLater(QORCommand* command);
  void Forget(QORCommand* command);

 private:
  QORDialogThread();
  void DestroyPending();
  bool RunTasks();
  bool RunIdleHandlers();
  bool RunDueTimers();
  std::int64_t MicrosToNextTimer() const;
  void WaitForWork();

  std::atomic<std::thread::id> owner_{std::this_thread::get_id()};
  int depth_ = 0;
  bool destroying_ = false;
  std::vector<QORCommand*> doomed_;
  QORCommand* current_ = nullptr;  // the command DestroyPending is deleting
  std::mutex mutex_;  // guards tasks_, wake_ and idle_
  std::vector<std::function<void()>> tasks_;
  std::function<void()> wake_;
  struct IdleHandler {
    int id;
    std::function<bool()> handler;
  };
  std::shared_ptr<const std::vector<IdleHandler>> idle_ = std::make_shared<std::vector<IdleHandler>>();
  int nextIdleId_ = 1;

  // The loop's own waiting: dialog thread only, but for the doorbell and the flags.
  std::unique_ptr<QORLoopWaiter> waiter_;
  std::atomic<bool> running_{false};
  std::atomic<bool> quit_{false};
  struct Watch {
    int id;
    int fd;
    std::function<void()> onReadable;
  };
  std::vector<Watch> watches_;
  struct Timer {
    int id;
    std::chrono::steady_clock::time_point due;
    std::chrono::microseconds repeat;
    std::function<void()> fn;
  };
  std::vector<Timer> timers_;
  std::vector<int> fds_;  // kept between turns, so that waiting allocates nothing
  std::vector<char> ready_;
  std::vector<int> due_;
  int nextWatchId_ = 1;
  std::atomic<std::int64_t> failedCallbacks_{0};
};
