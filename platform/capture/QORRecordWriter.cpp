#include "capture/QORRecordWriter.h"

#include <thread>

#ifndef _WIN32
#include <csignal>

#include <pthread.h>
#endif

namespace {
constexpr auto FifoRetry = std::chrono::milliseconds(20);
// How long one write may wait for a full pipe while the run goes on.
constexpr auto WriteSlice = std::chrono::milliseconds(50);
// A pipe holds at most this much (Linux's largest pipe by default is 1 MiB): what a reader
// that left never took lies within it.
constexpr std::int64_t PipeMemoryBytes = std::int64_t{4} << 20;

std::int64_t SteadyNanos(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

std::string Count(std::int64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}
}  // namespace

void QORRecordWriter::Reset() {
  pending_.clear();
  ends_.clear();
  sent_ = nextEnd_ = whole_ = 0;
  fileBase_ = headerBytes_ = items_ = 0;
  recentEnds_.clear();
  closing_ = false;
  signals_ = nullptr;
  signalsAtDrain_ = 0;
  failed_ = false;
  error_.clear();
  written_ = 0;
  writtenBytes_ = 0;
  neverOpened_ = false;
}

bool QORRecordWriter::Open(const std::string& path, std::string* reason) {
  Reset();
  return file_.Open(path, reason);
}

void QORRecordWriter::HoldWriteSignals() {
#ifndef _WIN32
  // Both signals go to the thread that wrote; this one holds them, and its write fails with
  // EPIPE or EFBIG instead. Windows has neither: its writes fail with an error of their own.
  sigset_t held;
  sigemptyset(&held);
  sigaddset(&held, SIGPIPE);
  sigaddset(&held, SIGXFSZ);
  pthread_sigmask(SIG_BLOCK, &held, nullptr);
#endif
}

bool QORRecordWriter::WaitForReader(const std::function<bool()>& idle) {
  std::string reason;
  for (;;) {
    const int ready = file_.Ready(&reason);
    if (ready > 0) return true;
    if (ready < 0) {
      Fail(reason);
      return false;
    }
    if (Closing() && (idle() || StopNow())) {
      neverOpened_ = true;
      return false;
    }
    std::this_thread::sleep_for(FifoRetry);
  }
}

bool QORRecordWriter::StopNow() const {
  if (!Closing()) return false;
  return Clock::now() >= Clock::time_point(std::chrono::nanoseconds(drainUntil_.load(std::memory_order_relaxed))) ||
         Interrupted();
}

bool QORRecordWriter::Interrupted() const { return signals_ && signals_() != signalsAtDrain_; }

void QORRecordWriter::Fail(const std::string& what) {
  error_ = what;
  failed_.store(true, std::memory_order_release);
}

bool QORRecordWriter::WriteSome(std::string* reason) {
  const auto until = Closing() ? Clock::time_point(std::chrono::nanoseconds(drainUntil_.load(std::memory_order_relaxed)))
                               : Clock::now() + WriteSlice;
  const QORRecordingFile::Written put = file_.Write(reinterpret_cast<const unsigned char*>(pending_.data()) + sent_,
                                                    pending_.size() - sent_, until, [this] { return StopNow(); }, reason);
  sent_ += put.bytes;
  for (; nextEnd_ < ends_.size() && ends_[nextEnd_].at <= sent_; ++nextEnd_) {
    whole_ = ends_[nextEnd_].at;
    const std::int64_t at = fileBase_ + static_cast<std::int64_t>(whole_);
    if (ends_[nextEnd_].items == 0) {
      headerBytes_ = at;
      continue;
    }
    items_ += ends_[nextEnd_].items;
    if (!file_.CanCutBack()) {
      recentEnds_.push_back({at, ends_[nextEnd_].items});
      while (recentEnds_.back().at - recentEnds_.front().at > PipeMemoryBytes) recentEnds_.pop_front();
    }
  }
  written_.store(items_, std::memory_order_relaxed);
  writtenBytes_.store(fileBase_ + static_cast<std::int64_t>(whole_), std::memory_order_relaxed);
  if (put.failed) return false;
  if (sent_ == pending_.size()) {
    fileBase_ += static_cast<std::int64_t>(pending_.size());
    pending_.clear();
    ends_.clear();
    sent_ = nextEnd_ = whole_ = 0;
  }
  return true;
}

void QORRecordWriter::Finish(bool failed, std::string reason,
                             const std::function<std::string(std::int64_t)>& unreadText) {
  // A regular file ends with its last whole record, whatever stopped the writing.
  if (sent_ > whole_ && file_.CanCutBack()) {
    std::string cut;
    if (!file_.CutBack(fileBase_ + static_cast<std::int64_t>(whole_), &cut) && !failed) {
      reason = cut;
      failed = true;
    }
  }
  // A reader that left took what it read, not what the pipe still held.
  if (const std::int64_t unread = file_.UnreadByAGoneReader(); unread > 0) {
    const std::int64_t taken = fileBase_ + static_cast<std::int64_t>(sent_) - unread;
    while (!recentEnds_.empty() && recentEnds_.back().at > taken) {
      items_ -= recentEnds_.back().items;
      recentEnds_.pop_back();
    }
    written_.store(items_, std::memory_order_relaxed);
    const std::int64_t header = taken >= headerBytes_ ? headerBytes_ : 0;
    writtenBytes_.store(!recentEnds_.empty() ? recentEnds_.back().at : header, std::memory_order_relaxed);
    if (!failed) {
      reason = "its reader left without reading " + unreadText(unread);
      failed = true;
    }
  }
  std::string closed;
  if (!file_.Close(&closed) && !failed) {
    reason = closed;
    failed = true;
  }
  pending_.clear();
  ends_.clear();
  sent_ = nextEnd_ = whole_ = 0;
  if (failed) Fail(reason);
}

void QORRecordWriter::Drain(std::chrono::seconds limit, std::function<int()> signals) {
  limit_ = limit;
  signals_ = std::move(signals);
  signalsAtDrain_ = signals_ ? signals_() : 0;
  drainUntil_.store(SteadyNanos(Clock::now() + limit), std::memory_order_relaxed);
  closing_.store(true, std::memory_order_release);
}

std::string QORRecordWriter::EndCause(const std::string& name, std::int64_t queued, bool failureTold, const char* one,
                                      const char* many) const {
  if (Failed()) return failureTold ? std::string() : "writing to " + name + " failed (" + error_ + ")";
  if (neverOpened_) return "no reader opened " + name;  // said even when nothing came for it: the FIFO stays unread
  const std::int64_t unwritten = queued - Written();
  if (unwritten <= 0) return std::string();
  // Neither written nor failed: the time to write them ran out, or a signal ended the writing.
  return Interrupted() ? "a signal ended the writing to " + name + " before its last " + Count(unwritten, one, many)
                       : name + " did not take its last " + Count(unwritten, one, many) + " within " +
                             std::to_string(limit_.count()) + " s";
}
