#include "base/QORObject.h"

#include <atomic>
#include <new>

namespace {
std::atomic<long> aliveObjects{0};
}

void* QORObject::operator new(std::size_t size) {
  void* storage = ::operator new(size);
  aliveObjects.fetch_add(1, std::memory_order_relaxed);
  return storage;
}

void QORObject::operator delete(void* storage) noexcept {
  if (storage == nullptr) return;
  aliveObjects.fetch_sub(1, std::memory_order_relaxed);
  ::operator delete(storage);
}

long QORObject::AliveCount() { return aliveObjects.load(std::memory_order_relaxed); }

QORObject::~QORObject() = default;
