#pragma once
#include <cstdint>
#include <vector>

struct pollfd;

#include "base/QORExport.h"

// What the dialog thread's loop sleeps on: a set of file descriptors to become readable, a
// deadline, and a doorbell that any thread (or a signal handler) may ring to wake it early.
// The loop owns one; the waiting itself is the only part of the loop that is specific to an
// operating system, so another system adds a backend of this class, not a new loop.
// On POSIX systems: ppoll with an eventfd (a pipe where there is none) as the doorbell. On
// Windows: WSAPoll, which waits on sockets only, so that the doorbell is a loopback UDP socket
// connected to itself and a ring is one byte sent to it; the descriptors watched there are
// sockets as well.
class QOR_FRAMEWORK_API QORLoopWaiter {
 public:
  QORLoopWaiter();
  ~QORLoopWaiter();
  QORLoopWaiter(const QORLoopWaiter&) = delete;
  QORLoopWaiter& operator=(const QORLoopWaiter&) = delete;

  // Rings the doorbell: the current or next Wait returns at once. Safe from any thread and
  // from a signal handler.
  void Wake();

  // Sleeps until one of fds is readable (or has hung up or failed, which a read will show),
  // Wake is called, or timeoutMicros pass (negative: no deadline). ready[i] says which fds are
  // ready; a ring of the doorbell is consumed here.
  void Wait(const std::vector<int>& fds, std::vector<char>& ready, std::int64_t timeoutMicros);

 private:
  std::vector<pollfd> polled_;  // kept between waits, so that waiting allocates nothing
  int readFd_ = -1;
  int writeFd_ = -1;
};
