/*
 * A single-producer, single-consumer ring of variable-length records, each a head, the sender's
 * address and the payload. head_ and tail_ count bytes ever written and consumed; they are masked
 * only to find a place in the ring, so equal means empty and their difference is the room in use.
 * Push writes a record and then publishes it by moving head_; Front hands out pointers into the
 * ring, and Pop gives the bytes back by moving tail_.
 */
#include "osc/QORDatagramQueue.h"

#include <bit>
#include <cstring>
#include <algorithm>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <sys/socket.h>
#endif

struct QORDatagramQueue::Head {
  std::uint32_t recordBytes;  // up to the next record, this head included
  std::uint32_t stored;
  std::uint32_t size;
  std::uint16_t senderLength;
  std::uint8_t truncated;
  std::uint8_t skip;  // no record: the rest of the ring up to its end is unused
  std::int64_t stampNanos;
  std::uint32_t tag;
};

namespace {
constexpr size_t HeadBytes = 32;
// Rounds up with a mask, which needs Alignment to be a power of two: 33 becomes 64, and 64 stays
// 64.
constexpr size_t Align(size_t n) { return (n + QORDatagramQueue::Alignment - 1) & ~(QORDatagramQueue::Alignment - 1); }
}  // namespace

size_t QORDatagramQueue::RecordBytes(size_t senderLength, size_t stored) {
  // A 16-byte sender and 100 bytes of data take 32 + 32 + 100 = 164, rounded up to 192.
  return Align(HeadBytes + Align(senderLength) + stored);
}

QORDatagramQueue::QORDatagramQueue(size_t bytes) {
  static_assert(sizeof(Head) <= HeadBytes && HeadBytes % Alignment == 0);
  // Room for the largest record twice over, so that one always fits after a skip.
  const size_t least = 2 * RecordBytes(sizeof(sockaddr_storage), 65536);
  // A power of two lets mask_ stand in for a division when a position is turned into an offset.
  capacity_ = std::bit_ceil(bytes < least ? least : bytes);
  mask_ = capacity_ - 1;
  // Untouched until a record lands: address space, not memory, while the traffic is light.
  ring_ = std::make_unique_for_overwrite<char[]>(capacity_);
}

bool QORDatagramQueue::Push(const Entry& entry) {
  const size_t senderLength = entry.sender ? std::min<size_t>(entry.senderLength, sizeof(sockaddr_storage)) : 0;
  const size_t need = RecordBytes(senderLength, entry.stored);
  const std::uint64_t head = head_.load(std::memory_order_relaxed);
  const size_t at = static_cast<size_t>(head & mask_);
  const size_t untilEnd = capacity_ - at;
  const size_t total = need > untilEnd ? untilEnd + need : need;
  // A stale tailSeen_ can only make the ring look fuller than it is, so the shared tail_ is read
  // only when the cached one shows no room.
  if (head + total - tailSeen_ > capacity_) {
    tailSeen_ = tail_.load(std::memory_order_acquire);
    if (head + total - tailSeen_ > capacity_) return false;
  }
  size_t place = at;
  if (need > untilEnd) {
    Head skip{};
    skip.recordBytes = static_cast<std::uint32_t>(untilEnd);
    skip.skip = 1;
    std::memcpy(ring_.get() + at, &skip, sizeof skip);
    place = 0;
  }
  char* record = ring_.get() + place;
  Head h{};
  h.recordBytes = static_cast<std::uint32_t>(need);
  h.stored = static_cast<std::uint32_t>(entry.stored);
  h.size = static_cast<std::uint32_t>(entry.size);
  h.senderLength = static_cast<std::uint16_t>(senderLength);
  h.truncated = entry.truncated ? 1 : 0;
  h.stampNanos = entry.stampNanos;
  h.tag = entry.tag;
  std::memcpy(record, &h, sizeof h);
  if (senderLength) std::memcpy(record + HeadBytes, entry.sender, senderLength);
  if (entry.stored) std::memcpy(record + HeadBytes + Align(senderLength), entry.data, entry.stored);
  // One release store publishes the skip and the record together, after their bytes are written.
  head_.store(head + total, std::memory_order_release);
  return true;
}

bool QORDatagramQueue::Front(Entry& entry) {
  std::uint64_t tail = tail_.load(std::memory_order_relaxed);
  if (tail == headSeen_) {
    headSeen_ = head_.load(std::memory_order_acquire);
    if (tail == headSeen_) return false;
  }
  Head h;
  std::memcpy(&h, ring_.get() + (tail & mask_), sizeof h);
  frontBytes_ = 0;
  if (h.skip) {
    // The producer writes a record after its skip in the same push: one is always there.
    frontBytes_ = h.recordBytes;
    tail += h.recordBytes;
    std::memcpy(&h, ring_.get() + (tail & mask_), sizeof h);
  }
  const char* record = ring_.get() + (tail & mask_);
  frontBytes_ += h.recordBytes;
  entry.data = record + HeadBytes + Align(h.senderLength);
  entry.stored = h.stored;
  entry.size = h.size;
  entry.truncated = h.truncated != 0;
  entry.sender = h.senderLength ? reinterpret_cast<const sockaddr*>(record + HeadBytes) : nullptr;
  entry.senderLength = h.senderLength;
  entry.stampNanos = h.stampNanos;
  entry.tag = h.tag;
  return true;
}

void QORDatagramQueue::Pop() {
  // Without a Front since the last Pop there is nothing to move past, so a repeated Pop does no
  // harm.
  if (!frontBytes_) return;
  // From this store on the producer may overwrite the record, so pointers from Front end here.
  tail_.store(tail_.load(std::memory_order_relaxed) + frontBytes_, std::memory_order_release);
  frontBytes_ = 0;
}

bool QORDatagramQueue::Empty() const {
  return tail_.load(std::memory_order_acquire) == head_.load(std::memory_order_acquire);
}
