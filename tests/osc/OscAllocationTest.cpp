// A flood's steady state allocates nothing per message: once the source, the service's queue
// and the stream figures have seen a delivery's worth, taking a routed message in costs no
// allocation, whether a subscription takes it or nobody watches its type.
#include <atomic>
#include <cstdlib>
#include <new>

#include "OscTestSupport.h"

namespace {
std::atomic<bool> counting{false};
std::atomic<long> allocations{0};
}  // namespace

// Every allocation of this program (the framework's libraries too) passes here. Its blocks are
// malloc's, and so the matching delete frees them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* block = std::malloc(size ? size : 1)) return block;
  throw std::bad_alloc();
}
void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
#pragma GCC diagnostic pop

namespace {

using namespace osctest;

class OscAllocationTest : public ServiceFixture {};

TEST_F(OscAllocationTest, ARoutedMessageAllocatesNothingOnceWarm) {
  for (const bool watched : {false, true}) {
    SCOPED_TRACE(watched ? "watched" : "not watched");
    QORVRService::Get().ResetCatalogue();
    QOROscSource source;
    source.SetMap(QORDeviceMap::BuiltInVmc());
    std::string error;
    ASSERT_TRUE(source.Declare(error)) << error;
    if (watched) recorder->Subscribe(dispatcher, {"Time"});
    sockaddr_storage sender{};
    sender.ss_family = AF_INET;
    constexpr int Batch = 200;
    const std::string message = TimeMessage(1.5f);
    auto feed = [&] {
      for (int i = 0; i < Batch; ++i) source.HandleReadDatagram(message.data(), message.size(), sender, 1000 + i);
    };
    // Warm: the queue's room, the delivery's lists, the spent events handed back, the stream.
    for (int round = 0; round < 3; ++round) {
      feed();
      QORDialogThread::Get().RunUntilIdle();
    }
    allocations.store(0);
    counting.store(true);
    feed();
    counting.store(false);
    EXPECT_EQ(allocations.load(), 0);
    QORDialogThread::Get().RunUntilIdle();
    const QORTrafficRecord traffic = source.GetTraffic();
    EXPECT_EQ(traffic.messages, 4 * Batch);
    EXPECT_EQ(traffic[watched ? QORTrafficRecord::Fate::Delivered : QORTrafficRecord::Fate::NotWatched], 4 * Batch);
    if (watched) {
      EXPECT_EQ(recorder->got.size(), static_cast<size_t>(4 * Batch));
    }
  }
}

}  // namespace
