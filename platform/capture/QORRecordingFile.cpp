#include "capture/QORRecordingFile.h"

#ifdef _WIN32
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/QORWidePath.h"

namespace {

constexpr auto FullPipeSlice = std::chrono::milliseconds(2);  // how often a full pipe is tried again
constexpr DWORD LargestWrite = DWORD{1} << 30;
// A no-wait pipe's write at a time, within the smallest buffer a pipe is made with: a write
// larger than the room left may be taken whole or not at all.
constexpr DWORD NoWaitWrite = 4096;
constexpr size_t PumpChunk = size_t{64} << 10;  // what the pump takes at a time
constexpr auto PumpSlice = std::chrono::milliseconds(20);  // how often a wait for it asks whether to stop

bool Fail(std::string* reason, const std::string& why) {
  if (reason) *reason = why;
  return false;
}

bool IsNul(const std::wstring& path) {
  const auto slash = path.find_last_of(L"\\/:");
  std::wstring leaf = slash == std::wstring::npos ? path : path.substr(slash + 1);
  leaf = leaf.substr(0, leaf.find(L'.'));
  for (wchar_t& c : leaf) c = static_cast<wchar_t>(towupper(c));
  return leaf == L"NUL";
}

std::string WriteError(DWORD error) {
  // The reader's end closed: said as the other systems say it.
  if (error == ERROR_BROKEN_PIPE || error == ERROR_NO_DATA) return "Broken pipe";
  SetLastError(error);
  return QORWidePath::LastError();
}

}  // namespace

// A pipe that cannot be written without waiting is written by this thread, one chunk at a
// time: the writer hands it a chunk and waits, with its deadline, for it to be taken.
struct QORRecordingFile::Pump {
  std::mutex mutex;
  std::condition_variable changed;
  std::string chunk;
  bool busy = false;      // chunk is being written
  bool finished = false;  // a chunk was written (or failed) and is not counted yet
  DWORD put = 0, error = 0;
  bool quit = false;
  HANDLE handle = nullptr;
  bool handedOver = false;  // the thread closes handle as it quits
  std::thread thread;

  void Run() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      changed.wait(lock, [this] { return busy || quit; });
      if (!busy) break;
      lock.unlock();
      DWORD wrote = 0;
      const bool ok = WriteFile(handle, chunk.data(), static_cast<DWORD>(chunk.size()), &wrote, nullptr) != 0;
      const DWORD failure = ok ? 0 : GetLastError();
      lock.lock();
      put = wrote;
      error = ok ? 0 : (failure ? failure : ERROR_WRITE_FAULT);
      busy = false;
      finished = true;
      changed.notify_all();
    }
    if (handedOver) CloseHandle(handle);
  }
};

QORRecordingFile::~QORRecordingFile() { Close(nullptr); }

bool QORRecordingFile::Open(const std::string& path, std::string* reason) {
  path_ = path;
  HANDLE handle = INVALID_HANDLE_VALUE;
  if (path == "-") {
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    if (out == nullptr || out == INVALID_HANDLE_VALUE) return Fail(reason, "there is no standard output");
    // A handle of our own, so that closing the recording leaves the process's standard output.
    if (!DuplicateHandle(GetCurrentProcess(), out, GetCurrentProcess(), &handle, 0, FALSE, DUPLICATE_SAME_ACCESS))
      return Fail(reason, QORWidePath::LastError());
  } else {
    const std::wstring wide = QORWidePath::Wide(path);
    if (wide.empty()) return Fail(reason, path.empty() ? "no file name" : "not a UTF-8 name");
    if (QORWidePath::IsDeviceName(wide) && !IsNul(wide))
      return Fail(reason, "a device or a pipe, not a file (write to standard output with - and pipe that)");
    // Others may read it as it grows, as a tail of the file would.
    handle = CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return Fail(reason, QORWidePath::LastError());
  }
  handle_ = handle;
  const DWORD type = GetFileType(handle);
  regular_ = type == FILE_TYPE_DISK;
  pipe_ = type == FILE_TYPE_PIPE;
  if (regular_) {
    // Standard output may be a file the shell opened part way (>>): cutting back stays past
    // what was there before.
    LARGE_INTEGER at{};
    if (SetFilePointerEx(handle, LARGE_INTEGER{}, &at, FILE_CURRENT)) base_ = at.QuadPart > 0 ? at.QuadPart : 0;
  }
  if (pipe_) {
    // A full pipe then takes what fits and returns, so that a reader that does not read never
    // holds the writer past its deadline. Where the mode cannot be set, writes wait for room.
    DWORD mode = PIPE_READMODE_BYTE | PIPE_NOWAIT;
    noWait_ = SetNamedPipeHandleState(handle, &mode, nullptr, nullptr) != 0;
  }
  return true;
}

int QORRecordingFile::Ready(std::string* reason) {
  if (Opened()) return 1;
  Fail(reason, "not open");
  return -1;
}

QORRecordingFile::Written QORRecordingFile::Write(const unsigned char* data, size_t size, Clock::time_point until,
                                                  const std::function<bool()>& stop, std::string* reason) {
  Written done;
  if (!Opened()) {
    done.failed = true;
    Fail(reason, "not open");
    return done;
  }
  if (pipe_ && !noWait_) {
    if (!pump_) {
      pump_ = std::make_shared<Pump>();
      pump_->handle = static_cast<HANDLE>(handle_);
      pump_->thread = std::thread([pump = pump_] { pump->Run(); });
    }
    Pump& pump = *pump_;
    std::unique_lock<std::mutex> lock(pump.mutex);
    for (;;) {
      while (pump.busy) {
        if (Clock::now() >= until || (stop && stop())) return done;
        pump.changed.wait_for(lock, std::min<Clock::duration>(PumpSlice, until - Clock::now()));
      }
      if (pump.finished) {
        pump.finished = false;
        if (pump.error) {
          done.failed = true;
          Fail(reason, WriteError(pump.error));
          return done;
        }
        done.bytes += std::min<size_t>(pump.put, size - done.bytes);
      }
      if (done.bytes >= size || Clock::now() >= until || (stop && stop())) return done;
      pump.chunk.assign(reinterpret_cast<const char*>(data) + done.bytes, std::min(size - done.bytes, PumpChunk));
      pump.busy = true;
      pump.changed.notify_all();
    }
  }
  while (done.bytes < size) {
    if (!regular_ && (Clock::now() >= until || (stop && stop()))) return done;
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(size - done.bytes, noWait_ ? NoWaitWrite : LargestWrite));
    DWORD put = 0;
    if (!WriteFile(static_cast<HANDLE>(handle_), data + done.bytes, chunk, &put, nullptr)) {
      done.failed = true;
      Fail(reason, WriteError(GetLastError()));
      return done;
    }
    done.bytes += put;
    if (put == 0) {
      if (!noWait_) {
        done.failed = true;
        Fail(reason, "nothing was written");
        return done;
      }
      std::this_thread::sleep_for(FullPipeSlice);  // the pipe is full: its reader makes room
    }
  }
  return done;
}

bool QORRecordingFile::CutBack(std::int64_t length, std::string* reason) {
  if (!regular_ || !Opened()) return Fail(reason, "not a regular file");
  LARGE_INTEGER at{};
  at.QuadPart = base_ + length;
  if (!SetFilePointerEx(static_cast<HANDLE>(handle_), at, nullptr, FILE_BEGIN) ||
      !SetEndOfFile(static_cast<HANDLE>(handle_)))
    return Fail(reason, QORWidePath::LastError());
  return true;
}

// Windows does not say how much a closed pipe still held: the lines counted are those written.
std::int64_t QORRecordingFile::UnreadByAGoneReader() const { return 0; }

bool QORRecordingFile::Close(std::string* reason) {
  if (!Opened()) return true;
  const HANDLE handle = static_cast<HANDLE>(handle_);
  handle_ = nullptr;
  if (pump_) {
    std::shared_ptr<Pump> pump = std::move(pump_);
    std::unique_lock<std::mutex> lock(pump->mutex);
    pump->quit = true;
    pump->changed.notify_all();
    if (pump->busy) {
      // Its write may wait for a reader that never reads: the thread keeps the handle and
      // closes it once the write ends, if the process has not ended first.
      pump->handedOver = true;
      lock.unlock();
      pump->thread.detach();
      return true;
    }
    lock.unlock();
    pump->thread.join();
  }
  if (noWait_) {
    // The mode belongs to the pipe the process shares with whoever gave it: given back.
    DWORD mode = PIPE_READMODE_BYTE | PIPE_WAIT;
    SetNamedPipeHandleState(handle, &mode, nullptr, nullptr);
    noWait_ = false;
  }
  if (!CloseHandle(handle)) return Fail(reason, QORWidePath::LastError());
  return true;
}

#else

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
#endif
