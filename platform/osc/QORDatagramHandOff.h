#pragma once
#include <atomic>
#include <cstddef>

#include "osc/QORDatagramQueue.h"
#include "osc/QORDatagramReader.h"

// What a reader's thread shares with the dialog thread that takes what it reads: the bounded
// queue (the reader pushes, the dialog thread takes), the doorbell the dialog thread's loop
// watches, and the stop the reader's waits end on. The reader rings once it has pushed a
// batch, the dialog thread rearms once it has taken what it will this turn; whoever owns the
// reader's thread joins it after RequestStop.
struct QORDatagramHandOff {
  QORDatagramQueue queue;
  QORDatagramReader::Doorbell stop;      // rung: the thread ends
  QORDatagramReader::Doorbell doorbell;  // rung: datagrams wait in the queue
  std::atomic<bool> stopping{false};
  // Whether the consumer is to be rung for what is pushed next: it was told of nothing it has
  // not taken. One ring a batch at most, and none while the consumer is behind anyway.
  std::atomic<bool> armed{true};
  // Both sides pass through one read-modify-write of this between their store and their check
  // (the push, then armed; armed, then the queue): whichever comes second in its order sees the
  // other's store, so a datagram pushed while the doorbell is quieted is never left unrung. A
  // fence would do the same, but ThreadSanitizer does not see fences.
  std::atomic<int> order{0};

  explicit QORDatagramHandOff(size_t bytes) : queue(bytes) {}

  // Both doorbells could be made.
  bool Valid() const { return stop.Valid() && doorbell.Valid(); }

  // The reader's, after it pushed.
  void Ring() {
    order.fetch_add(0, std::memory_order_acq_rel);
    if (armed.exchange(false)) doorbell.Ring();
  }

  // The consumer's, after it took what it will this turn: quiet the doorbell once the queue is
  // empty, and ring it again for whatever was pushed meanwhile.
  void Rearm() {
    if (!queue.Empty()) return;  // still readable: the loop calls again
    doorbell.Quiet();
    armed.store(true);
    order.fetch_add(0, std::memory_order_acq_rel);
    if (!queue.Empty() && armed.exchange(false)) doorbell.Ring();
  }

  // Ends the reader's waits; its thread is then to be joined.
  void RequestStop() {
    stopping.store(true, std::memory_order_relaxed);
    stop.Ring();
  }
};
