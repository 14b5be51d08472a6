#include "capture/QORRecordingFile.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int PollSliceMillis = 20;  // how often a full pipe's wait asks whether to stop

bool Fail(std::string* reason, int error) {
  if (reason) *reason = std::strerror(error);
  return false;
}

}  // namespace

QORRecordingFile::~QORRecordingFile() {
  if (fd_ >= 0) ::close(fd_);
}

bool QORRecordingFile::Open(const std::string& path, std::string* reason) {
  path_ = path;
  if (path == "-") {
    fd_ = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
    if (fd_ < 0) return Fail(reason, errno);
  } else {
    struct stat info {};
    if (stat(path.c_str(), &info) == 0 && S_ISFIFO(info.st_mode)) {
      // Opened for writing only once a reader has it: an open that waited for one would hold
      // the run for as long as nobody came.
      fifo_ = pipe_ = true;
      return true;
    }
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) return Fail(reason, errno);
  }
  struct stat info {};
  if (fstat(fd_, &info) != 0) return Fail(reason, errno);
  regular_ = S_ISREG(info.st_mode);
  pipe_ = S_ISFIFO(info.st_mode);
  if (regular_) {
    // Standard output may be a file the shell opened part way (>>): cutting back stays past
    // what was there before.
    const off_t at = lseek(fd_, 0, SEEK_CUR);
    base_ = at > 0 ? at : 0;
  }
  return true;
}

int QORRecordingFile::Ready(std::string* reason) {
  if (fd_ >= 0) return 1;
  if (!fifo_) return -1;
  // Non-blocking from here on: it is a description of our own, and a full pipe is waited on
  // by poll, with a deadline, never inside a write.
  fd_ = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ >= 0) return 1;
  if (errno == ENXIO || errno == EINTR) return 0;  // no reader yet
  Fail(reason, errno);
  return -1;
}

QORRecordingFile::Written QORRecordingFile::Write(const unsigned char* data, size_t size, Clock::time_point until,
                                                  const std::function<bool()>& stop, std::string* reason) {
  Written done;
  if (fd_ < 0) {
    done.failed = true;
    Fail(reason, EBADF);
    return done;
  }
  const bool nonBlocking = (fcntl(fd_, F_GETFL) & O_NONBLOCK) != 0;
  while (done.bytes < size) {
    if (!regular_) {
      // Room first: a blocking write to a full pipe would wait for the reader, however long.
      for (;;) {
        const auto now = Clock::now();
        if (now >= until || (stop && stop())) return done;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count() + 1;
        pollfd wanted{fd_, POLLOUT, 0};
        const int ready = poll(&wanted, 1, static_cast<int>(std::min<long long>(left, PollSliceMillis)));
        if (ready > 0) break;  // room, or an error the write will name
        if (ready < 0 && errno != EINTR) {
          done.failed = true;
          Fail(reason, errno);
          return done;
        }
      }
    }
    size_t chunk = size - done.bytes;
    // A blocking descriptor we did not open (standard output) takes at most what poll vouched
    // for: a pipe with room takes PIPE_BUF bytes without waiting.
    if (!regular_ && !nonBlocking) chunk = std::min<size_t>(chunk, PIPE_BUF);
    const ssize_t put = ::write(fd_, data + done.bytes, chunk);
    if (put < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      done.failed = true;
      Fail(reason, errno);
      return done;
    }
    if (put == 0) {
      done.failed = true;
      Fail(reason, EIO);
      return done;
    }
    done.bytes += static_cast<size_t>(put);
  }
  return done;
}

bool QORRecordingFile::CutBack(std::int64_t length, std::string* reason) {
  if (!regular_ || fd_ < 0) return Fail(reason, EINVAL);
  // Shortening is allowed past a file-size limit: only growing is refused.
  if (ftruncate(fd_, base_ + static_cast<off_t>(length)) != 0) return Fail(reason, errno);
  return true;
}

std::int64_t QORRecordingFile::UnreadByAGoneReader() const {
  if (!pipe_ || fd_ < 0) return 0;
  pollfd state{fd_, POLLOUT, 0};
  if (poll(&state, 1, 0) <= 0 || !(state.revents & POLLERR)) return 0;  // the reader is still there
  int unread = 0;
  if (ioctl(fd_, FIONREAD, &unread) != 0) return 0;
  return unread;
}

bool QORRecordingFile::Close(std::string* reason) {
  if (fd_ < 0) return true;
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0 && errno != EINTR) return Fail(reason, errno);
  return true;
}
