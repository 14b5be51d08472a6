#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <thread>

#include "capture/QORRecordWriter.h"
#include "osc/QORDatagramQueue.h"
#include "osc/QOROscLogLine.h"
#include "osc/QOROscPattern.h"
#include "osc/QOROscSource.h"

// --log: every message an OSC source takes in, one line each, formatted and written by a
// thread of its own. The dialog thread only copies each message (with its sender and stamp)
// into a bounded queue whose room is taken once (Add never waits: when the writer falls
// behind, the line is left out and counted, and delivery goes on at its own pace); the writer
// thread, which runs no framework callback, makes the lines (QOROscLogLine) and writes them,
// checking every write. A line counts as written once all of it has arrived; a reader that
// left takes out of the count what it never read.
//
// With a filter, only messages whose address matches it are logged (a datagram that is not
// OSC has no address, and is left out then too); what the filter passes over is neither
// written nor left out.
//
// The log stops by itself when a write fails (a full disk, a file-size limit, a reader that
// left); a regular file is then cut back to its last whole line, and the notice says so once.
// The path "-" is standard output; a FIFO is opened by the writer once a reader comes. Close
// writes what is queued for at most DrainLimit, less if an ending signal comes meanwhile.
//
// The window's log pane is fed from the same thread: a pane sink, when set, takes each line
// in the text form as a batch, whatever the file's form, and must not block.
class MessageLog {
 public:
  static constexpr size_t QueueBytes = size_t{16} << 20;
  // The pane alone (no file) is given at most this many lines in a tenth of a second, the
  // newest window's first: nobody reads faster, and a flood's every line copied, made and
  // drawn took the cores the watched type's delivery needs. With a file every line is made.
  static constexpr int PaneLinesPerWindow = 1000;
  static constexpr std::int64_t PaneWindowNanos = 100'000'000;
  static constexpr std::chrono::seconds DrainLimit{2};

  struct Settings {
    std::string path;  // empty: no file (a pane alone); "-" standard output
    QOROscLogLine::Form form = QOROscLogLine::Form::Text;
    std::optional<QOROscPattern> filter;
    size_t queueBytes = QueueBytes;
    // Takes a batch of text lines, each ended by a newline, on the writer's thread.
    std::function<void(const std::string& lines, std::int64_t count)> pane;
    // Told, on the dialog thread a few times a second, of lines the pane alone was not given.
    std::function<void(std::int64_t lines)> paneLetGo;
    // With several listeners, each one's name (HOST:PORT) by its index, written after the
    // sender; empty while there is one.
    std::vector<std::string> listeners;
  };

  struct Figures {
    std::int64_t logged = 0;    // lines the filter let through (every line without one)
    std::int64_t written = 0;   // lines that all arrived in the file
    std::int64_t leftOut = 0;   // logged but not written, whatever the cause
    bool failed = false;        // writing failed, or lines were left unwritten at the end
  };

  MessageLog(std::function<void(const std::string&)> notice, std::function<int()> signals = nullptr);
  ~MessageLog();
  MessageLog(const MessageLog&) = delete;
  MessageLog& operator=(const MessageLog&) = delete;

  // Opens the file and starts the writer; false, with one line in error, when the file cannot
  // be made.
  bool Open(Settings settings, std::string& error);
  // Opens a log and hooks it to source, so that it sees every message the source takes in
  // from now on; null, with one line in error, when its file cannot be made. Unhook it
  // (SetMessageLog(nullptr)) once the source has closed, then Close it.
  static std::unique_ptr<MessageLog> AttachTo(QOROscSource& source, Settings settings,
                                              std::function<void(const std::string&)> notice,
                                              std::function<int()> signals, std::string& error);
  // Hooks one more source, the run's listener of that index in Settings::listeners.
  void Tap(QOROscSource& source, std::uint32_t listener);
  // The dialog thread's side: copies the message for the writer, or counts it left out.
  void Add(const QOROscSource::Logged& message, std::uint32_t listener = 0);
  // Lines left out so far (the dialog thread's count), for a running total.
  std::int64_t LeftOut() const { return leftOut_; }
  // Writes what is queued (within DrainLimit), closes the file and tells the figures.
  // Harmless when not open.
  void Close();
  Figures GetFigures() const { return figures_; }
  const Settings& GetSettings() const { return settings_; }

 private:
  void Writer();
  // Makes lines of what the queue holds, into the file's pending records and the pane's batch.
  struct Batch;
  void Format(Batch& batch, bool toFile);
  void Stop(const std::string& why);
  // Whether a line of the pane alone is let go: past its share of the window it falls in.
  bool LetGoForThePane(std::int64_t nanos);
  std::string Name() const;

  std::function<void(const std::string&)> notice_;
  std::function<int()> signals_;
  Settings settings_;
  std::unique_ptr<QORDatagramQueue> queue_;
  QORRecordWriter writer_;  // the file; the writer thread's, and its results once joined
  bool toFile_ = false;
  std::thread thread_;
  std::atomic<std::int64_t> paneWritten_{0};  // lines the pane took, while there is no file
  // The dialog thread's own.
  std::int64_t logged_ = 0;
  std::int64_t queued_ = 0;
  std::int64_t paneWindowStart_ = 0;
  int paneInWindow_ = 0;
  std::int64_t paneLetGo_ = 0;  // not yet told
  std::int64_t leftOut_ = 0;
  bool stopped_ = false;
  bool open_ = false;
  Figures figures_;
};
