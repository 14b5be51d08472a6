#include "app/MessageLog.h"

#include <csignal>
#include <cstring>
#include <deque>
#include <vector>

#ifndef _WIN32
#include <pthread.h>
#endif
#include <time.h>

#include "text/QORSafeText.h"

namespace {
// The writer looks for lines this often when it found none: the queue holds far more than a
// flood brings in that time, and a writer that looked every millisecond woke a thousand times
// a second, lines or not, which a window at a low rate paid for more than for its lines.
constexpr auto IdleSleep = std::chrono::milliseconds(10);
constexpr auto FifoRetry = std::chrono::milliseconds(20);
// How long one write may wait for a full pipe while the run goes on, and how much the writer
// formats ahead of the file.
constexpr auto WriteSlice = std::chrono::milliseconds(50);
constexpr size_t BatchBytes = size_t{1} << 20;
// What a pipe can hold at most, so what a reader that left never took lies within it.
constexpr std::int64_t PipeMemoryBytes = std::int64_t{4} << 20;

std::int64_t RealtimeNanos() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

std::int64_t SteadyNanos(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

std::string Lines(std::int64_t n) { return std::to_string(n) + (n == 1 ? " line" : " lines"); }
}  // namespace

// What the writer formatted and how much of it reached the file: pending holds lines not yet
// all written, ends where each ends in it.
struct MessageLog::Output {
  std::string pending;
  std::vector<size_t> ends;
  size_t sent = 0, nextEnd = 0, whole = 0;  // in pending: written, the first end not reached, the last reached
  std::int64_t fileBase = 0;                // the file's length before pending's first byte
  std::int64_t written = 0;
  std::deque<std::int64_t> recentEnds;  // on a pipe, the file offsets where the latest lines end
  std::string pane;
  std::int64_t paneLines = 0;
  bool fileDone = false;  // the file takes no more (failed, or never opened)
  std::string scratch;
  std::string senderBytes, senderName;  // the latest sender, as the queue holds it and as a line writes it
};

MessageLog::MessageLog(std::function<void(const std::string&)> notice, std::function<int()> signals)
    : notice_(std::move(notice)), signals_(std::move(signals)) {}

MessageLog::~MessageLog() { Close(); }

std::string MessageLog::Name() const {
  return settings_.path == "-" ? "standard output" : QORSafeText(settings_.path);
}

bool MessageLog::Open(Settings settings, std::string& error) {
  Close();
  settings_ = std::move(settings);
  queue_ = std::make_unique<QORDatagramQueue>(settings_.queueBytes);
  figures_ = Figures{};
  logged_ = queued_ = leftOut_ = 0;
  stopped_ = false;
  failed_ = false;
  neverOpened_ = false;
  written_ = 0;
  closing_ = false;
  toFile_ = !settings_.path.empty();
  std::string reason;
  if (toFile_ && !file_.Open(settings_.path, &reason)) {
    error = "--log: " + Name() + ": " + reason;
    return false;
  }
  open_ = true;
  thread_ = std::thread([this] { Writer(); });
  return true;
}

std::unique_ptr<MessageLog> MessageLog::AttachTo(QOROscSource& source, Settings settings,
                                                 std::function<void(const std::string&)> notice,
                                                 std::function<int()> signals, std::string& error) {
  auto log = std::make_unique<MessageLog>(std::move(notice), std::move(signals));
  if (!log->Open(std::move(settings), error)) return nullptr;
  source.SetMessageLog([raw = log.get()](const QOROscSource::Logged& message) { raw->Add(message); });
  return log;
}

void MessageLog::Tap(QOROscSource& source, std::uint32_t listener) {
  source.SetMessageLog([this, listener](const QOROscSource::Logged& message) { Add(message, listener); });
}

void MessageLog::Add(const QOROscSource::Logged& message, std::uint32_t listener) {
  if (settings_.filter) {
    if (message.cause) return;
    const void* end = std::memchr(message.data, '\0', message.size);
    const size_t length = end ? static_cast<size_t>(static_cast<const char*>(end) - message.data) : message.size;
    if (!settings_.filter->Matches(std::string_view(message.data, length))) return;
  }
  ++logged_;
  if (stopped_) {
    ++leftOut_;
    return;
  }
  if (toFile_ && !settings_.pane && failed_.load(std::memory_order_acquire)) {
    Stop(": writing failed (" + error_ + ")");
    ++leftOut_;
    return;
  }
  // A datagram that is not OSC goes as its cause's text, marked by the queue's "truncated".
  QORDatagramQueue::Entry entry;
  entry.data = message.cause ? message.cause : message.data;
  entry.stored = message.cause ? std::strlen(message.cause) : message.size;
  entry.size = message.size;
  entry.truncated = message.cause != nullptr;
  entry.sender = message.sender;
  entry.senderLength = message.senderLength;
  entry.stampNanos = message.stampNanos ? message.stampNanos : RealtimeNanos();
  entry.tag = listener;
  if (!queue_->Push(entry)) {
    ++leftOut_;  // the writer is behind: the log gives way, delivery does not
    return;
  }
  ++queued_;
}

void MessageLog::Stop(const std::string& why) {
  if (stopped_) return;
  stopped_ = true;
  if (notice_) notice_("--log: stopped writing to " + Name() + why + "; the run goes on");
}

void MessageLog::Writer() {
#ifndef _WIN32
  // A reader that left and a file-size limit make the write fail (EPIPE, EFBIG) instead of
  // ending the process: both signals go to the thread that wrote, and this one holds them.
  // Windows has neither signal: its writes fail with an error of their own.
  sigset_t held;
  sigemptyset(&held);
  sigaddset(&held, SIGPIPE);
  sigaddset(&held, SIGXFSZ);
  pthread_sigmask(SIG_BLOCK, &held, nullptr);
#endif

  Output output;
  output.fileDone = !toFile_;
  if (toFile_ && !WaitForReader()) {
    if (!settings_.pane) return;
    output.fileDone = true;
  }
  std::string reason;
  bool failed = false;
  for (;;) {
    Format(output);
    if (!output.pane.empty()) {
      settings_.pane(output.pane, output.paneLines);
      output.pane.clear();
      output.paneLines = 0;
    }
    if (!output.fileDone && output.sent < output.pending.size()) {
      if (!WriteSome(output, &reason)) {
        failed = true;
        Finish(output, true, std::move(reason));
        output.fileDone = true;
        if (!settings_.pane) return;
      }
    } else if (queue_->Empty()) {
      if (Closing()) break;
      std::this_thread::sleep_for(IdleSleep);
    }
    if (StopNow()) break;
  }
  if (toFile_ && !failed && !neverOpened_) Finish(output, false, std::string());
}

std::chrono::steady_clock::time_point MessageLog::Deadline() const {
  return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(drainUntil_.load(std::memory_order_relaxed)));
}

bool MessageLog::StopNow() const {
  if (!Closing()) return false;
  return std::chrono::steady_clock::now() >= Deadline() || (signals_ && signals_() != signalsAtClose_);
}

void MessageLog::Fail(const std::string& what) {
  error_ = what;
  failed_.store(true, std::memory_order_release);
}

bool MessageLog::WaitForReader() {
  std::string reason;
  for (;;) {
    const int ready = file_.Ready(&reason);
    if (ready > 0) return true;
    if (ready < 0) {
      Fail(reason);
      return false;
    }
    if (Closing() && (queue_->Empty() || StopNow())) {
      neverOpened_ = true;
      return false;
    }
    std::this_thread::sleep_for(FifoRetry);
  }
}

void MessageLog::Format(Output& output) {
  QORDatagramQueue::Entry entry;
  while (output.pending.size() - output.sent < BatchBytes && output.pane.size() < BatchBytes && queue_->Front(entry)) {
    // A sender's name is made once for its run of datagrams, not once a line.
    const std::string_view from(reinterpret_cast<const char*>(entry.sender), entry.sender ? entry.senderLength : 0);
    if (from != output.senderBytes) {
      output.senderBytes.assign(from);
      output.senderName = QOROscLogLine::SenderName(entry.sender, entry.senderLength);
    }
    QOROscLogLine::Record record;
    record.stampNanos = entry.stampNanos;
    record.sender = output.senderName;
    if (entry.tag < settings_.listeners.size()) record.listener = settings_.listeners[entry.tag];
    if (entry.truncated) {
      output.scratch.assign(entry.data, entry.stored);
      record.cause = output.scratch.c_str();
    } else {
      record.data = entry.data;
    }
    record.size = entry.size;
    if (!output.fileDone) {
      QOROscLogLine::Append(output.pending, settings_.form, record);
      output.ends.push_back(output.pending.size());
    }
    if (settings_.pane) {
      QOROscLogLine::Append(output.pane, QOROscLogLine::Form::Text, record);
      ++output.paneLines;
      if (!toFile_) written_.store(written_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }
    queue_->Pop();
  }
}

bool MessageLog::WriteSome(Output& output, std::string* reason) {
  const auto until = Closing() ? Deadline() : std::chrono::steady_clock::now() + WriteSlice;
  const QORRecordingFile::Written put =
      file_.Write(reinterpret_cast<const unsigned char*>(output.pending.data()) + output.sent,
                  output.pending.size() - output.sent, until, [this] { return StopNow(); }, reason);
  output.sent += put.bytes;
  for (; output.nextEnd < output.ends.size() && output.ends[output.nextEnd] <= output.sent; ++output.nextEnd) {
    output.whole = output.ends[output.nextEnd];
    ++output.written;
    if (!file_.CanCutBack()) {
      output.recentEnds.push_back(output.fileBase + static_cast<std::int64_t>(output.whole));
      while (output.recentEnds.back() - output.recentEnds.front() > PipeMemoryBytes) output.recentEnds.pop_front();
    }
  }
  written_.store(output.written, std::memory_order_relaxed);
  if (put.failed) return false;
  if (output.sent == output.pending.size()) {
    output.fileBase += static_cast<std::int64_t>(output.pending.size());
    output.pending.clear();
    output.ends.clear();
    output.sent = output.nextEnd = output.whole = 0;
  }
  return true;
}

void MessageLog::Finish(Output& output, bool failed, std::string reason) {
  // A regular file ends with its last whole line, whatever stopped the writing.
  if (output.sent > output.whole && file_.CanCutBack()) {
    std::string cut;
    if (!file_.CutBack(output.fileBase + static_cast<std::int64_t>(output.whole), &cut) && !failed) {
      reason = cut;
      failed = true;
    }
  }
  // A reader that left took what it read, not what the pipe still held.
  if (const std::int64_t unread = file_.UnreadByAGoneReader(); unread > 0) {
    const std::int64_t taken = output.fileBase + static_cast<std::int64_t>(output.sent) - unread;
    while (!output.recentEnds.empty() && output.recentEnds.back() > taken) {
      output.recentEnds.pop_back();
      --output.written;
    }
    written_.store(output.written, std::memory_order_relaxed);
    if (!failed) {
      reason = "its reader left without reading " + std::to_string(unread) + " bytes";
      failed = true;
    }
  }
  std::string closed;
  if (!file_.Close(&closed) && !failed) {
    reason = closed;
    failed = true;
  }
  output.pending.clear();
  output.ends.clear();
  output.sent = output.nextEnd = output.whole = 0;
  if (failed) Fail(reason);
}

void MessageLog::Close() {
  if (!open_) return;
  open_ = false;
  signalsAtClose_ = signals_ ? signals_() : 0;
  drainUntil_.store(SteadyNanos(std::chrono::steady_clock::now() + DrainLimit), std::memory_order_relaxed);
  closing_.store(true, std::memory_order_release);
  if (thread_.joinable()) thread_.join();
  figures_.logged = logged_;
  figures_.written = written_.load();
  figures_.leftOut = logged_ - figures_.written;
  const bool failed = failed_.load(std::memory_order_acquire);
  std::string cause;
  if (failed) {
    if (!stopped_) cause = "writing to " + Name() + " failed (" + error_ + ")";
  } else if (neverOpened_) {
    cause = "no reader opened " + Name();
  } else if (queued_ > figures_.written) {
    const std::int64_t unwritten = queued_ - figures_.written;
    cause = signals_ && signals_() != signalsAtClose_
                ? "a signal ended the writing to " + Name() + " before its last " + Lines(unwritten)
                : Name() + " did not take its last " + Lines(unwritten) + " within " +
                      std::to_string(DrainLimit.count()) + " s";
  }
  figures_.failed = toFile_ && (failed || neverOpened_ || queued_ > figures_.written);
  if (notice_ && toFile_) {
    if (!cause.empty()) notice_("--log: " + cause);
    std::string line = "--log: " + Lines(figures_.written) + " written to " + Name();
    if (figures_.leftOut) line += ", " + std::to_string(figures_.leftOut) + " left out";
    notice_(line);
  }
}
