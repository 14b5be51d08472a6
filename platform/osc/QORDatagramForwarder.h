#pragma once
#include <atomic>
#include <cstdint>
#include <string>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <sys/socket.h>
#endif

#include "osc/QORDatagramReader.h"

class QORSenderFilter;

// Sends what a listener reads on to another address, unchanged and in order, so that a monitor
// can sit between a sender and the app it sends to. Called by the reader with each batch it
// read, before the batch is handed over: one non-blocking batched send per read. It never
// waits: a datagram the kernel will not take at once (a full send buffer, a datagram too large
// to pass whole) is counted lost and the next goes on, so every datagram not counted arrives as
// it was read. Replies from the receiver are not relayed back. Owns its sending socket.
//
// Threads: Forward from the one reader; Forwarded and Lost from any thread.
class QORDatagramForwarder {
 public:
  QORDatagramForwarder() = default;
  ~QORDatagramForwarder();
  QORDatagramForwarder(const QORDatagramForwarder&) = delete;
  QORDatagramForwarder& operator=(const QORDatagramForwarder&) = delete;

  // "HOST:PORT" ("[ADDR]:PORT" for IPv6): resolves it and makes the sending socket. False,
  // with one line in error, for an address that does not resolve or a port out of 1..65535.
  bool Open(const std::string& hostAndPort, std::string& error);
  bool IsOpen() const { return fd_ >= 0; }
  // Whether sending there would come back to the address bound: a loop that floods itself.
  bool SendsTo(const sockaddr_storage& bound) const;
  const std::string& Target() const { return shown_; }

  // The first count datagrams of reader's last read, those filter admits (every one when
  // filter is null), whole ones only.
  void Forward(const QORDatagramReader& reader, int count, const QORSenderFilter* filter);

  std::int64_t Forwarded() const { return forwarded_.load(std::memory_order_relaxed); }
  std::int64_t Lost() const { return lost_.load(std::memory_order_relaxed); }

 private:
  int fd_ = -1;
  sockaddr_storage to_{};
  socklen_t toLength_ = 0;
  std::string shown_;
  bool grouped_ = true;  // the system segments runs of equal datagrams (the reader's alone)
  std::atomic<std::int64_t> forwarded_{0};
  std::atomic<std::int64_t> lost_{0};
};
