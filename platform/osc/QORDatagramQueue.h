#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

struct sockaddr;

// The hand-off from a reader's thread to the dialog thread: a bounded ring of bytes that one
// producer fills and one consumer empties, each datagram copied in whole with its sender and
// its stamp. Its room is taken once, when it is made, so that a flood costs no allocation; a
// datagram it has no room for is refused, and the producer counts it. Owns its bytes.
//
// Threads: Push from the one producer, Front, Pop and Empty from the one consumer; neither
// blocks. Capacity and Empty may be asked from either.
class QORDatagramQueue {
 public:
  static constexpr size_t DefaultBytes = size_t{4} << 20;
  // Every record starts on this boundary, so that the room left before the ring's end always
  // holds at least a record's head (a skip mark there when the next record does not fit).
  static constexpr size_t Alignment = 32;

  struct Entry {
    const char* data = nullptr;
    size_t stored = 0;       // the bytes held in data
    size_t size = 0;         // the datagram's own length, even when only its start is held
    bool truncated = false;
    const sockaddr* sender = nullptr;  // null when not read
    unsigned senderLength = 0;
    std::int64_t stampNanos = 0;
    std::uint32_t tag = 0;  // the producer's own mark, carried as it is (the log: its listener)
  };

  // bytes is rounded up to a power of two, and to at least what the largest datagram needs.
  explicit QORDatagramQueue(size_t bytes = DefaultBytes);
  QORDatagramQueue(const QORDatagramQueue&) = delete;
  QORDatagramQueue& operator=(const QORDatagramQueue&) = delete;

  // Copies the entry in; false, and nothing changed, when there is no room for it.
  bool Push(const Entry& entry);
  // The oldest entry, valid until Pop; false when empty.
  bool Front(Entry& entry);
  void Pop();
  bool Empty() const;
  size_t Capacity() const { return capacity_; }

 private:
  struct Head;
  static size_t RecordBytes(size_t senderLength, size_t stored);

  size_t capacity_;
  size_t mask_;
  std::unique_ptr<char[]> ring_;
  // Each side's position on a line of its own, and its last look at the other's, so that the
  // two threads touch each other's line only when their cached view runs out.
  alignas(64) std::atomic<std::uint64_t> head_{0};  // written by the producer
  std::uint64_t tailSeen_ = 0;
  alignas(64) std::atomic<std::uint64_t> tail_{0};  // written by the consumer
  std::uint64_t headSeen_ = 0;
  std::uint64_t frontBytes_ = 0;  // the consumer's: what Pop moves past, skip included
};
