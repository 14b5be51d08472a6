#include "base/QORObject.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>

namespace {
std::atomic<long> aliveObjects{0};

// The framework's objects come in few sizes and in large numbers (a catalogue of a hundred
// thousand lines is four hundred thousand of them), so they are carved from large blocks and
// reused by size: no allocator's header beside each, and sizes kept to 8 bytes rather than
// rounded to 16. An object whose size is a multiple of 16 may need that alignment and gets
// it. Blocks are never handed back: what a closed panel leaves is what the next one takes.
// Sanitizer builds leave every object to the ordinary allocation, which checks it.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool Pooled = false;
#else
constexpr bool Pooled = true;
#endif

class ObjectPool {
 public:
  static constexpr std::size_t Grain = 8;
  static constexpr std::size_t Largest = 512;

  void* Take(std::size_t size) {
    const std::size_t rounded = Rounded(size);
    std::lock_guard<std::mutex> lock(mutex_);
    Free*& list = free_[rounded / Grain - 1];
    if (list) {
      Free* item = list;
      list = item->next;
      return item;
    }
    std::size_t skip = rounded % 16 == 0 ? (16 - reinterpret_cast<std::uintptr_t>(cursor_) % 16) % 16 : 0;
    if (!cursor_ || left_ < skip + rounded) {
      cursor_ = static_cast<char*>(::operator new(BlockBytes));  // aligned to 16
      left_ = BlockBytes;
      skip = 0;
    }
    void* item = cursor_ + skip;
    cursor_ += skip + rounded;
    left_ -= skip + rounded;
    return item;
  }

  void Give(void* storage, std::size_t size) noexcept {
    auto* item = static_cast<Free*>(storage);
    std::lock_guard<std::mutex> lock(mutex_);
    Free*& list = free_[Rounded(size) / Grain - 1];
    item->next = list;
    list = item;
  }

 private:
  // A little under 256 KiB, so that a block with the allocator's own header fills whole
  // pages: a page more a block was 1.5 % of every object.
  static constexpr std::size_t BlockBytes = (std::size_t{256} << 10) - 64;
  struct Free {
    Free* next;
  };
  static std::size_t Rounded(std::size_t size) { return (size + Grain - 1) / Grain * Grain; }

  std::mutex mutex_;
  Free* free_[Largest / Grain] = {};
  char* cursor_ = nullptr;
  std::size_t left_ = 0;
};

ObjectPool& Pool() {
  // Never ended: objects may be freed during the process's exit, after any static.
  static auto* pool = new ObjectPool;
  return *pool;
}

bool FromPool(std::size_t size) { return Pooled && size > 0 && size <= ObjectPool::Largest; }
}  // namespace

void* QORObject::operator new(std::size_t size) {
  void* storage = FromPool(size) ? Pool().Take(size) : ::operator new(size);
  aliveObjects.fetch_add(1, std::memory_order_relaxed);
  return storage;
}

void QORObject::operator delete(void* storage, std::size_t size) noexcept {
  if (storage == nullptr) return;
  aliveObjects.fetch_sub(1, std::memory_order_relaxed);
  if (FromPool(size))
    Pool().Give(storage, size);
  else
    ::operator delete(storage);
}

long QORObject::AliveCount() { return aliveObjects.load(std::memory_order_relaxed); }

QORObject::~QORObject() = default;
