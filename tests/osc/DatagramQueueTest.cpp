// The hand-off between a reader's thread and the dialog thread: first in, first out across the
// ring's end, a refusal that changes nothing when it is full, and one producer with one
// consumer at full speed losing nothing uncounted.
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#ifdef _WIN32
#include <winsock2.h>
#else
#include <netinet/in.h>
#endif

#include "osc/QORDatagramQueue.h"

namespace {

std::string Payload(int n, size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + (n + i) % 26);
  return bytes;
}

sockaddr_in Sender(int port) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(static_cast<std::uint16_t>(port));
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return in;
}

bool PushNumbered(QORDatagramQueue& queue, int n, size_t size, bool withSender) {
  const std::string bytes = Payload(n, size);
  const sockaddr_in from = Sender(n % 60000 + 1);
  return queue.Push({.data = bytes.data(),
                     .stored = bytes.size(),
                     .size = bytes.size() + (n % 3 == 0 ? 7 : 0),
                     .truncated = n % 3 == 0,
                     .sender = withSender ? reinterpret_cast<const sockaddr*>(&from) : nullptr,
                     .senderLength = withSender ? static_cast<unsigned>(sizeof from) : 0u,
                     .stampNanos = 1'000'000'000LL * n + 17});
}

void ExpectNumbered(const QORDatagramQueue::Entry& entry, int n, size_t size, bool withSender) {
  ASSERT_EQ(entry.stored, size) << n;
  EXPECT_EQ(std::string(entry.data, entry.stored), Payload(n, size)) << n;
  EXPECT_EQ(entry.size, size + (n % 3 == 0 ? 7 : 0)) << n;
  EXPECT_EQ(entry.truncated, n % 3 == 0) << n;
  EXPECT_EQ(entry.stampNanos, 1'000'000'000LL * n + 17) << n;
  if (!withSender) {
    EXPECT_EQ(entry.sender, nullptr) << n;
    return;
  }
  ASSERT_NE(entry.sender, nullptr) << n;
  ASSERT_EQ(entry.senderLength, sizeof(sockaddr_in)) << n;
  const sockaddr_in expected = Sender(n % 60000 + 1);
  EXPECT_EQ(std::memcmp(entry.sender, &expected, sizeof expected), 0) << n;
}

// Sizes that do not divide the ring, some far larger than others, so that records land across
// its end at every offset, skips included.
size_t SizeOf(int n) { return static_cast<size_t>((n * 7919) % 3001 + (n % 11 == 0 ? 40000 : 0)); }

TEST(DatagramQueue, KeepsOrderAndEveryFieldAcrossTheRingsEnd) {
  QORDatagramQueue queue(1);  // rounded up to the least that holds the largest datagram
  ASSERT_GE(queue.Capacity(), size_t{2} * 65536);
  std::uint64_t pushedBytes = 0;
  int next = 0;
  QORDatagramQueue::Entry entry;
  for (int n = 0; n < 3000; ++n) {
    ASSERT_TRUE(PushNumbered(queue, n, SizeOf(n), n % 2 == 0)) << n;
    pushedBytes += SizeOf(n);
    // Two behind, so that the ring holds several records while it wraps.
    while (n - next >= 2) {
      ASSERT_TRUE(queue.Front(entry));
      ExpectNumbered(entry, next, SizeOf(next), next % 2 == 0);
      queue.Pop();
      ++next;
    }
  }
  ASSERT_GT(pushedBytes, 10 * queue.Capacity()) << "the ring never wrapped";
  while (queue.Front(entry)) {
    ExpectNumbered(entry, next, SizeOf(next), next % 2 == 0);
    queue.Pop();
    ++next;
  }
  EXPECT_EQ(next, 3000);
  EXPECT_TRUE(queue.Empty());
}

TEST(DatagramQueue, WhenFullRefusesWithoutChangingWhatItHolds) {
  QORDatagramQueue queue(1);
  QORDatagramQueue::Entry entry;
  EXPECT_FALSE(queue.Front(entry));
  // Filled with the smallest records there are, so that nothing fits beside them.
  int held = 0;
  while (PushNumbered(queue, held, 0, false)) ++held;
  ASSERT_GT(held, 1000);
  EXPECT_FALSE(PushNumbered(queue, held, 0, false));
  EXPECT_FALSE(PushNumbered(queue, held, 60000, true));
  ASSERT_TRUE(queue.Front(entry));
  ExpectNumbered(entry, 0, 0, false);
  queue.Pop();
  // One small record's room is not a larger datagram's: the small one goes in, the other waits.
  EXPECT_FALSE(PushNumbered(queue, held, 100, true));
  EXPECT_TRUE(PushNumbered(queue, held, 0, false));
  EXPECT_FALSE(PushNumbered(queue, held + 1, 0, false));
  for (int n = 1; n <= held; ++n) {
    ASSERT_TRUE(queue.Front(entry)) << n;
    ExpectNumbered(entry, n, 0, false);
    queue.Pop();
  }
  EXPECT_TRUE(queue.Empty());
  // Front without Pop changes nothing.
  ASSERT_TRUE(PushNumbered(queue, 5, 10, false));
  ASSERT_TRUE(queue.Front(entry));
  ASSERT_TRUE(queue.Front(entry));
  ExpectNumbered(entry, 5, 10, false);
  queue.Pop();
  EXPECT_FALSE(queue.Front(entry));
}

// Run under ThreadSanitizer too: the two sides share nothing but the ring's positions.
TEST(DatagramQueue, OneProducerOneConsumerEveryDatagramTakenOrRefused) {
  QORDatagramQueue queue(1);
  constexpr int Sent = 200000;
  int refused = 0;  // the producer's, read once it is joined
  std::atomic<bool> done{false};
  std::thread producer([&] {
    for (int n = 0; n < Sent; ++n)
      if (!PushNumbered(queue, n, SizeOf(n) % 700, n % 4 == 0)) ++refused;
    done.store(true);
  });
  std::vector<int> taken;
  taken.reserve(Sent);
  QORDatagramQueue::Entry entry;
  auto takeOne = [&] {
    if (!queue.Front(entry)) return false;
    const int n = static_cast<int>((entry.stampNanos - 17) / 1'000'000'000LL);
    ExpectNumbered(entry, n, SizeOf(n) % 700, n % 4 == 0);
    taken.push_back(n);
    queue.Pop();
    return true;
  };
  while (!done.load()) {
    // Now and then the consumer falls behind, so that the producer meets a full ring too.
    if (!takeOne() || taken.size() % 8192 == 0) std::this_thread::yield();
  }
  producer.join();
  while (takeOne()) {
  }
  EXPECT_EQ(taken.size() + static_cast<size_t>(refused), static_cast<size_t>(Sent));
  for (size_t i = 1; i < taken.size(); ++i) ASSERT_LT(taken[i - 1], taken[i]) << "out of order at " << i;
}

}  // namespace
