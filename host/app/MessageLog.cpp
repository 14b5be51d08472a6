#include "app/MessageLog.h"

#include <cstring>
#include <vector>

#include <time.h>

#include "text/QORSafeText.h"

namespace {
// The writer looks for lines this often when it found none: the queue holds far more than a
// flood brings in that time, and a writer that looked every millisecond woke a thousand times
// a second, lines or not, which a window at a low rate paid for more than for its lines.
constexpr auto IdleSleep = std::chrono::milliseconds(10);
// How much the writer formats ahead of the file.
constexpr size_t BatchBytes = size_t{1} << 20;

std::int64_t RealtimeNanos() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

std::string Lines(std::int64_t n) { return std::to_string(n) + (n == 1 ? " line" : " lines"); }

std::string UnreadBytes(std::int64_t n) { return std::to_string(n) + " bytes"; }
}  // namespace

// The writer thread's lines on their way: the pane's batch, and what formatting keeps from
// one line to the next.
struct MessageLog::Batch {
  std::string pane;
  std::int64_t paneLines = 0;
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
  logged_ = queued_ = leftOut_ = paneLetGo_ = paneWindowStart_ = 0;
  paneInWindow_ = 0;
  stopped_ = false;
  paneWritten_ = 0;
  toFile_ = !settings_.path.empty();
  writer_.Reset();
  std::string reason;
  if (toFile_ && !writer_.Open(settings_.path, &reason)) {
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
  if (toFile_ && !settings_.pane && writer_.Failed()) {
    Stop(": writing failed (" + writer_.Error() + ")");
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
  if (!toFile_ && LetGoForThePane(entry.stampNanos)) return;
  if (!queue_->Push(entry)) {
    ++leftOut_;  // the writer is behind: the log gives way, delivery does not
    if (!toFile_) ++paneLetGo_;
    return;
  }
  ++queued_;
}

bool MessageLog::LetGoForThePane(std::int64_t nanos) {
  if (nanos - paneWindowStart_ >= PaneWindowNanos || nanos < paneWindowStart_) {
    paneWindowStart_ = nanos;
    paneInWindow_ = 0;
    if (paneLetGo_ && settings_.paneLetGo) settings_.paneLetGo(paneLetGo_);
    paneLetGo_ = 0;
  }
  if (paneInWindow_ < PaneLinesPerWindow) {
    ++paneInWindow_;
    return false;
  }
  ++paneLetGo_;
  ++leftOut_;
  return true;
}

void MessageLog::Stop(const std::string& why) {
  if (stopped_) return;
  stopped_ = true;
  if (notice_) notice_("--log: stopped writing to " + Name() + why + "; the run goes on");
}

void MessageLog::Writer() {
  QORRecordWriter::HoldWriteSignals();
  Batch batch;
  bool fileDone = !toFile_;  // the file takes no more (failed, or never opened)
  if (toFile_ && !writer_.WaitForReader([this] { return queue_->Empty(); })) {
    if (!settings_.pane) return;
    fileDone = true;
  }
  std::string reason;
  bool failed = false;
  for (;;) {
    Format(batch, !fileDone);
    if (!batch.pane.empty()) {
      settings_.pane(batch.pane, batch.paneLines);
      batch.pane.clear();
      batch.paneLines = 0;
    }
    if (!fileDone && writer_.Unsent() > 0) {
      if (!writer_.WriteSome(&reason)) {
        failed = true;
        writer_.Finish(true, std::move(reason), UnreadBytes);
        fileDone = true;
        if (!settings_.pane) return;
      }
    } else if (queue_->Empty()) {
      if (writer_.Closing()) break;
      std::this_thread::sleep_for(IdleSleep);
    }
    if (writer_.StopNow()) break;
  }
  if (toFile_ && !failed && !writer_.NeverOpened()) writer_.Finish(false, std::string(), UnreadBytes);
}

void MessageLog::Format(Batch& batch, bool toFile) {
  QORDatagramQueue::Entry entry;
  while (writer_.Unsent() < BatchBytes && batch.pane.size() < BatchBytes && queue_->Front(entry)) {
    // A sender's name is made once for its run of datagrams, not once a line.
    const std::string_view from(reinterpret_cast<const char*>(entry.sender), entry.sender ? entry.senderLength : 0);
    if (from != batch.senderBytes) {
      batch.senderBytes.assign(from);
      batch.senderName = QOROscLogLine::SenderName(entry.sender, entry.senderLength);
    }
    QOROscLogLine::Record record;
    record.stampNanos = entry.stampNanos;
    record.sender = batch.senderName;
    if (entry.tag < settings_.listeners.size()) record.listener = settings_.listeners[entry.tag];
    if (entry.truncated) {
      batch.scratch.assign(entry.data, entry.stored);
      record.cause = batch.scratch.c_str();
    } else {
      record.data = entry.data;
    }
    record.size = entry.size;
    if (toFile) {
      QOROscLogLine::Append(writer_.Pending(), settings_.form, record);
      writer_.End();
    }
    if (settings_.pane) {
      QOROscLogLine::Append(batch.pane, QOROscLogLine::Form::Text, record);
      ++batch.paneLines;
      if (!toFile_) paneWritten_.store(paneWritten_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }
    queue_->Pop();
  }
}

void MessageLog::Close() {
  if (!open_) return;
  open_ = false;
  if (paneLetGo_ && settings_.paneLetGo) settings_.paneLetGo(paneLetGo_);
  paneLetGo_ = 0;
  writer_.Drain(DrainLimit, signals_);
  if (thread_.joinable()) thread_.join();
  figures_.logged = logged_;
  figures_.written = toFile_ ? writer_.Written() : paneWritten_.load();
  figures_.leftOut = logged_ - figures_.written;
  const std::string cause = writer_.EndCause(Name(), queued_, stopped_, "line", "lines");
  figures_.failed = toFile_ && (writer_.Failed() || writer_.NeverOpened() || queued_ > figures_.written);
  if (notice_ && toFile_) {
    if (!cause.empty()) notice_("--log: " + cause);
    std::string line = "--log: " + Lines(figures_.written) + " written to " + Name();
    if (figures_.leftOut) line += ", " + std::to_string(figures_.leftOut) + " left out";
    notice_(line);
  }
}
