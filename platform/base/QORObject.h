#pragma once
#include <cstddef>

#include "base/QORExport.h"

// Root of every object made with the framework's allocation. The class-level operator new
// counts each such object while it is alive, so that a test can check that a session left
// nothing behind, and takes it from blocks shared by objects of its size (its delete is told
// the size, through the virtual destructor). Objects on the stack or held by value are not
// counted.
class QOR_FRAMEWORK_API QORObject {
 public:
  static void* operator new(std::size_t size);
  static void operator delete(void* storage, std::size_t size) noexcept;

  // Objects made with the framework's allocation and not yet freed.
  static long AliveCount();

  QORObject(const QORObject&) = delete;
  QORObject& operator=(const QORObject&) = delete;

 protected:
  QORObject() = default;
  virtual ~QORObject();
};
