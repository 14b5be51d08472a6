#include "dialog/QORLoopWaiter.h"

#include <cstdint>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>

namespace {
// Winsock is started once for the process and left running: sockets may outlive any one
// object that uses them.
bool StartWinsock() {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

void SetNonBlocking(SOCKET s) {
  u_long on = 1;
  ioctlsocket(s, static_cast<long>(FIONBIO), &on);
}
}  // namespace

QORLoopWaiter::QORLoopWaiter() {
  if (!StartWinsock()) return;
  const SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return;
  sockaddr_in self{};
  self.sin_family = AF_INET;
  self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof self;
  if (bind(s, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&self), &length) != 0 ||
      connect(s, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0) {
    closesocket(s);
    return;
  }
  SetNonBlocking(s);
  // A socket handle fits in an int: Windows keeps them below 2^32 for 32-bit processes' sake.
  readFd_ = writeFd_ = static_cast<int>(s);
}

QORLoopWaiter::~QORLoopWaiter() {
  if (readFd_ >= 0) closesocket(static_cast<SOCKET>(readFd_));
}

void QORLoopWaiter::Wake() {
  if (writeFd_ < 0) return;
  // From a console control handler too, which Windows runs on a thread of its own. A full
  // buffer already holds rings.
  const char one = 1;
  send(static_cast<SOCKET>(writeFd_), &one, 1, 0);
}

void QORLoopWaiter::Wait(const std::vector<int>& fds, std::vector<char>& ready, std::int64_t timeoutMicros) {
  std::vector<pollfd>& polled = polled_;
  polled.clear();
  // A doorbell that could not be made is left out (WSAPoll refuses a set with a bad entry):
  // the loop then wakes at its deadlines only.
  const bool bell = readFd_ >= 0;
  if (bell) polled.push_back(pollfd{static_cast<SOCKET>(readFd_), POLLRDNORM, 0});
  for (int fd : fds) polled.push_back(pollfd{static_cast<SOCKET>(fd), POLLRDNORM, 0});
  ready.assign(fds.size(), 0);
  // Rounded up to whole milliseconds, so that a deadline is never woken for early.
  const int timeout = timeoutMicros < 0 ? -1
                      : timeoutMicros > std::int64_t{INT32_MAX} * 1000
                          ? INT32_MAX
                          : static_cast<int>((timeoutMicros + 999) / 1000);
  if (polled.empty()) {
    if (timeout != 0) Sleep(timeout < 0 ? INFINITE : static_cast<DWORD>(timeout));
    return;
  }
  const int got = WSAPoll(polled.data(), static_cast<ULONG>(polled.size()), timeout);
  if (got <= 0) return;
  const std::size_t first = bell ? 1 : 0;
  if (bell && polled[0].revents) {
    char drained[64];
    while (recv(static_cast<SOCKET>(readFd_), drained, sizeof drained, 0) > 0) {
    }
  }
  for (std::size_t i = 0; i < fds.size(); ++i) ready[i] = polled[i + first].revents != 0;
}
#else
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

QORLoopWaiter::QORLoopWaiter() {
  readFd_ = writeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (readFd_ >= 0) return;
  int fds[2];
  if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) {
    readFd_ = fds[0];
    writeFd_ = fds[1];
  }
}

QORLoopWaiter::~QORLoopWaiter() {
  if (readFd_ >= 0) close(readFd_);
  if (writeFd_ >= 0 && writeFd_ != readFd_) close(writeFd_);
}

void QORLoopWaiter::Wake() {
  const int saved = errno;  // a signal handler must leave errno as it found it
  const std::uint64_t one = 1;
  // A full eventfd or pipe already holds a ring; nothing more to say.
  [[maybe_unused]] const ssize_t written = write(writeFd_, &one, writeFd_ == readFd_ ? sizeof one : 1);
  errno = saved;
}

void QORLoopWaiter::Wait(const std::vector<int>& fds, std::vector<char>& ready, std::int64_t timeoutMicros) {
  std::vector<pollfd>& polled = polled_;
  polled.clear();
  polled.push_back(pollfd{readFd_, POLLIN, 0});
  for (int fd : fds) polled.push_back(pollfd{fd, POLLIN, 0});
  timespec timeout{};
  if (timeoutMicros >= 0) {
    timeout.tv_sec = static_cast<time_t>(timeoutMicros / 1'000'000);
    timeout.tv_nsec = static_cast<long>(timeoutMicros % 1'000'000) * 1000;
  }
  ready.assign(fds.size(), 0);
  const int got = ppoll(polled.data(), polled.size(), timeoutMicros >= 0 ? &timeout : nullptr, nullptr);
  if (got <= 0) return;  // the deadline, or a signal: the loop looks again either way
  if (polled[0].revents) {
    std::uint64_t drained;
    while (read(readFd_, &drained, sizeof drained) > 0) {
    }
  }
  for (size_t i = 0; i < fds.size(); ++i) ready[i] = polled[i + 1].revents != 0;
}
#endif
