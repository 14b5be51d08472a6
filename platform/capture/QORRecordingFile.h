#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

// Where a recording goes as it grows: a regular file (created or emptied), a FIFO (opened only
// once a reader has it, never waited on), a device, or standard output. Every write is
// checked and says how many bytes arrived; a write to a pipe or a FIFO never waits past the
// caller's deadline, so that a reader that does not read cannot hold the program; a regular
// file can be cut back to a length whose bytes all arrived.
//
// One thread opens (Open may run on another, before it), writes and closes. That thread must
// hold back SIGPIPE and SIGXFSZ, so that a reader that left and a file-size limit fail the
// write instead of ending the process (the signals are raised at the writing thread only).
//
// On Windows the same, with what that system has: a regular file through CreateFileW (the
// UTF-8 name converted at the edge), NUL, or standard output. A pipe on standard output is
// written without waiting for as long as the recording lasts: its handle in the pipe's no-wait
// mode (put back as it closes) or, where the pipe has no such mode (Wine's pipes from a Unix
// shell), through a thread of its own that the writer waits for with its deadline. A write
// that thread still holds when Write returns is counted by the next Write, which must begin
// with the same bytes; one it holds at Close is left to it, with the handle. Any other device's or pipe's name (\\.\pipe\NAME, COM1, CON)
// is refused, in one line: what it does with a write cannot be waited on with a deadline there,
// and "-" with a pipe on standard output does that job. There are no signals to hold back.
class QORRecordingFile {
 public:
  using Clock = std::chrono::steady_clock;

  QORRecordingFile() = default;
  ~QORRecordingFile();
  QORRecordingFile(const QORRecordingFile&) = delete;
  QORRecordingFile& operator=(const QORRecordingFile&) = delete;

  // "-" is standard output. A regular file is created or emptied here; a FIFO is only found
  // here and opened by Ready. False, with the system's reason, when the path cannot be written.
  bool Open(const std::string& path, std::string* reason);
  // Whether writing can start: 1 yes, 0 not yet (a FIFO without a reader: each call tries
  // again, without waiting), -1 never (reason says why).
  int Ready(std::string* reason);
  bool IsFifo() const { return fifo_; }
  // True for a regular file: its length can be set back.
  bool CanCutBack() const { return regular_; }

  struct Written {
    size_t bytes = 0;     // how many of the bytes arrived, from the first
    bool failed = false;  // a write failed: reason says why; nothing more can be written
  };
  // Writes as much of the bytes as arrive before until, or before stop() says to stop (asked
  // every few milliseconds while a pipe is full).
  Written Write(const unsigned char* data, size_t size, Clock::time_point until, const std::function<bool()>& stop,
                std::string* reason);
  // Cuts a regular file back to length bytes.
  bool CutBack(std::int64_t length, std::string* reason);
  // For a pipe or FIFO whose reader has gone: how many written bytes it never took (still in
  // the pipe). 0 when the reader is still there, or for anything but a pipe.
  std::int64_t UnreadByAGoneReader() const;
  bool Close(std::string* reason);

 private:
  std::string path_;
#ifdef _WIN32
  void* handle_ = nullptr;  // a HANDLE; null when closed
  bool noWait_ = false;     // standard output's pipe was put in its no-wait mode
  struct Pump;
  std::shared_ptr<Pump> pump_;  // a pipe without that mode: the thread whose writes may wait
  bool Opened() const { return handle_ != nullptr; }
#else
  int fd_ = -1;
  bool Opened() const { return fd_ >= 0; }
#endif
  bool fifo_ = false;     // a FIFO at path_, opened by Ready
  bool regular_ = false;  // a regular file
  bool pipe_ = false;     // a pipe or FIFO (standard output may be either)
  std::int64_t base_ = 0;  // where the recording starts in a regular file
};
