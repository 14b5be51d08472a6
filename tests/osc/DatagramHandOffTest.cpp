// The hand-off between a reader's thread and the dialog thread: what is pushed and rung is
// always rung for, however the consumer's quieting and the producer's pushes interleave.
// Run under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "osc/QORDatagramHandOff.h"

namespace {

TEST(DatagramHandOff, NoDatagramWaitsBehindAQuietDoorbell) {
  QORDatagramHandOff handOff(1);
  ASSERT_TRUE(handOff.Valid());
  constexpr int Sent = 20000;
  std::atomic<bool> finished{false};
  int refused = 0;         // the producer's, read once it is joined
  bool leftWaiting = false;  // likewise: a burst was never taken
  std::thread producer([&] {
    // Each burst goes in as the consumer has just emptied the queue: while it quiets the
    // doorbell and rearms, again and again.
    for (int n = 0, burst = 1; n < Sent && !leftWaiting; burst = burst % 31 + 1) {
      int pushed = 0;
      for (int i = 0; i < burst && n < Sent; ++i, ++n) {
        const std::int32_t value = n;
        QORDatagramQueue::Entry entry;
        entry.data = reinterpret_cast<const char*>(&value);
        entry.stored = entry.size = sizeof value;
        entry.stampNanos = n;
        if (handOff.queue.Push(entry)) ++pushed;
        else ++refused;
      }
      if (pushed) handOff.Ring();
      // Far longer than a rung consumer takes, even under a slow checker.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!handOff.queue.Empty() && !leftWaiting) {
        leftWaiting = std::chrono::steady_clock::now() > deadline;
        std::this_thread::yield();
      }
    }
    finished.store(true);
    handOff.doorbell.Ring();  // the consumer looks once more
  });

  std::vector<std::int64_t> taken;
  for (;;) {
    // Only what the doorbell says: a consumer that looked anyway would hide a ring never rung.
    if (!QORDatagramReader::WaitRung(handOff.doorbell, 1000)) continue;
    QORDatagramQueue::Entry entry;
    for (int i = 0; i < 16 && handOff.queue.Front(entry); ++i) {
      taken.push_back(entry.stampNanos);
      handOff.queue.Pop();
    }
    handOff.Rearm();
    if (finished.load() && handOff.queue.Empty()) break;
  }
  producer.join();
  EXPECT_FALSE(leftWaiting) << "datagrams waited while the doorbell stayed quiet";
  EXPECT_EQ(taken.size() + static_cast<size_t>(refused), static_cast<size_t>(Sent));
  for (size_t i = 1; i < taken.size(); ++i) ASSERT_LT(taken[i - 1], taken[i]) << "out of order at " << i;
}

}  // namespace
