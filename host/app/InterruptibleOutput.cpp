#include "app/InterruptibleOutput.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <iostream>

namespace {
// Output is kept until this much waits, a flush or the end: a summary of many streams is then
// a few writes, not one per line.
constexpr std::size_t Batch = 64 * 1024;
constexpr int WaitMillis = 100;
}  // namespace

InterruptibleOutput::InterruptibleOutput(int fd, SignalCount signals, Cut cut) : fd_(fd), signals_(signals), cut_(cut) {
  // A write to a pipe, a socket or a terminal blocks until all of it fits; one of PIPE_BUF
  // bytes fits once poll reports room. A file takes what it is given.
  struct stat info {};
  chunked_ = !(fstat(fd, &info) == 0 && S_ISREG(info.st_mode));
  setp(nullptr, nullptr);
}

InterruptibleOutput::~InterruptibleOutput() {
  const std::lock_guard<std::mutex> lock(mutex_);
  Drain();
}

InterruptibleOutput::int_type InterruptibleOutput::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  const char one = traits_type::to_char_type(c);
  return xsputn(&one, 1) == 1 ? c : traits_type::eof();
}

std::streamsize InterruptibleOutput::xsputn(const char* s, std::streamsize n) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (failed_) return 0;
  pending_.append(s, static_cast<std::size_t>(n));
  if (pending_.size() >= Batch && !Drain()) return 0;
  return n;
}

int InterruptibleOutput::sync() {
  const std::lock_guard<std::mutex> lock(mutex_);
  return Drain() ? 0 : -1;
}

bool InterruptibleOutput::Drain() {
  if (failed_) {
    pending_.clear();
    return false;
  }
  const int before = signals_ ? signals_() : 0;
  std::size_t done = 0;
  bool ok = true;
  // Gives way only where it would wait: what can be written at once still is, so that the
  // line saying a write was cut short reaches a standard error that is read.
  const auto givesWay = [&] { return (signals_ && signals_() != before) || (cut_ && cut_()); };
  while (done < pending_.size()) {
    pollfd wanted{fd_, POLLOUT, 0};
    int ready = poll(&wanted, 1, 0);
    if (ready == 0) {
      if (givesWay()) {
        errno = EINTR;
        ok = false;
        break;
      }
      ready = poll(&wanted, 1, WaitMillis);
    }
    if (ready < 0 && errno != EINTR) {
      ok = false;
      break;
    }
    if (ready <= 0) continue;
    std::size_t size = pending_.size() - done;
    if (chunked_) size = std::min<std::size_t>(size, PIPE_BUF);
    const ssize_t put = write(fd_, pending_.data() + done, size);
    if (put < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      ok = false;
      break;
    }
    done += static_cast<std::size_t>(put);
  }
  pending_.clear();
  // What could not be written is dropped, and so is everything after it: the stream's writer
  // has been told once, by the failure.
  if (!ok) failed_ = true;
  return ok;
}

InterruptibleStandardStreams::InterruptibleStandardStreams(InterruptibleOutput::SignalCount signals,
                                                           InterruptibleOutput::Cut cut)
    : out_(STDOUT_FILENO, signals, cut), err_(STDERR_FILENO, signals, cut) {
  std::cout.flush();
  std::cerr.flush();
  previousOut_ = std::cout.rdbuf(&out_);
  previousErr_ = std::cerr.rdbuf(&err_);
}

InterruptibleStandardStreams::~InterruptibleStandardStreams() {
  std::cout.flush();
  std::cerr.flush();
  std::cout.rdbuf(previousOut_);
  std::cerr.rdbuf(previousErr_);
}
