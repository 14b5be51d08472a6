#include "dialog/QORLoopWaiter.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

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
