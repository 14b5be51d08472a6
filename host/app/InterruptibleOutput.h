#pragma once
#include <mutex>
#include <streambuf>
#include <string>

// The program's standard output and error, written so that a further ending signal can stop
// a write that waits. A pipe whose reader never reads, or stops reading, would otherwise hold
// the end of a run (its dump, its report, its summary) for as long as the reader likes, with
// SIGINT, SIGTERM and SIGHUP answered only once the write returns. Here every write waits for
// room in poll, a tenth of a second at a time, and gives up as soon as the count of ending
// signals has grown since it began, or one came after the run's end began (between two
// writes, say): the stream then fails, as on a full disk, so its writer
// says so in one line, and what was not written is dropped. It never waits in a write of its
// own: to a pipe or a socket it writes at most PIPE_BUF bytes once poll says there is room.
//
// Safe from several threads: there is no put area, so every character goes through a call
// that takes the lock.
class InterruptibleOutput : public std::streambuf {
 public:
  using SignalCount = int (*)();
  using Cut = bool (*)();

  // signals: the count of ending signals so far; cut: whether the run's end has begun and an
  // ending signal came since (one that came while no write waited would else go unseen).
  InterruptibleOutput(int fd, SignalCount signals, Cut cut = nullptr);
  ~InterruptibleOutput() override;
  InterruptibleOutput(const InterruptibleOutput&) = delete;
  InterruptibleOutput& operator=(const InterruptibleOutput&) = delete;

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int sync() override;

 private:
  bool Drain();  // with mutex_ held

  std::mutex mutex_;
  std::string pending_;
  int fd_;
  SignalCount signals_;
  Cut cut_;
  bool chunked_;
  bool failed_ = false;
};

// Puts the interruptible buffers under std::cout and std::cerr while it lasts, and the
// standard ones back (everything written flushed first).
class InterruptibleStandardStreams {
 public:
  InterruptibleStandardStreams(InterruptibleOutput::SignalCount signals, InterruptibleOutput::Cut cut);
  ~InterruptibleStandardStreams();
  InterruptibleStandardStreams(const InterruptibleStandardStreams&) = delete;
  InterruptibleStandardStreams& operator=(const InterruptibleStandardStreams&) = delete;

 private:
  InterruptibleOutput out_;
  InterruptibleOutput err_;
  std::streambuf* previousOut_;
  std::streambuf* previousErr_;
};
