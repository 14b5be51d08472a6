#pragma once
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "capture/QORRecordingFile.h"

// A recording made of whole records (a capture's packets, a log's lines), written through
// QORRecordingFile by the one thread that makes the records, and counted by what arrived
// whole: a record counts once all of it is in the file, a regular file is cut back to its last
// whole record whatever stopped the writing, and a reader that left takes out of the count
// what it never read. Each record holds a number of items that the count is kept in (a
// packet's one datagram, a line; a file header holds none). Owns the file.
//
// Threads: the owner opens it (Reset, Open) before it starts the writing thread. That thread
// makes records into Pending, ends each with End, and writes with WriteSome and Finish. To
// end, the owner calls Drain and joins the thread: from then on the writes end at the drain's
// deadline, or as soon as an ending signal comes, so that a reader that does not read cannot
// hold the end of a run. The writing thread's results (Written, WrittenBytes, NeverOpened) are
// the owner's once it has joined; Failed may be asked at any time, and Error once it is true.
class QORRecordWriter {
 public:
  using Clock = std::chrono::steady_clock;

  // The owner's, before the writing thread starts: forgets the last recording, then opens
  // the file (QORRecordingFile::Open); false with the system's reason.
  void Reset();
  bool Open(const std::string& path, std::string* reason);

  // The writing thread's, before its first write: a reader that left and a file-size limit
  // then fail the write instead of ending the process (nothing to do on Windows).
  static void HoldWriteSignals();
  // Waits for a FIFO's reader. False when writing cannot start: the file failed (Failed), or
  // the drain has begun and idle() says nothing is queued, or its time is up (NeverOpened).
  bool WaitForReader(const std::function<bool()>& idle);
  // The bytes made and not all written yet: a record's are appended here, then ended.
  std::string& Pending() { return pending_; }
  size_t Unsent() const { return pending_.size() - sent_; }
  void End(int items = 1) { ends_.push_back({pending_.size(), items}); }
  // Writes what it can of Pending within a slice of time, so that the thread gets back to
  // what it takes in while a pipe is full (within the drain's deadline once it has begun);
  // false once a write failed, reason saying why.
  bool WriteSome(std::string* reason);
  // Ends the file after the writing stopped (failed: by reason): a regular file is cut back
  // to its last whole record, a reader that left is counted by what it took (unreadText words
  // a count of the bytes it left in the pipe), and the file is closed.
  void Finish(bool failed, std::string reason, const std::function<std::string(std::int64_t)>& unreadText);
  bool Closing() const { return closing_.load(std::memory_order_acquire); }
  // While draining: its time is up, or an ending signal came since it began.
  bool StopNow() const;
  void Fail(const std::string& what);

  // The owner's: begins the drain, which lasts at most limit; signals tells how many ending
  // signals have come so far (from any thread), null for none. Then join the writing thread.
  void Drain(std::chrono::seconds limit, std::function<int()> signals);
  // An ending signal came since the drain began.
  bool Interrupted() const;
  bool Failed() const { return failed_.load(std::memory_order_acquire); }
  const std::string& Error() const { return error_; }
  std::int64_t Written() const { return written_.load(std::memory_order_relaxed); }
  std::int64_t WrittenBytes() const { return writtenBytes_.load(std::memory_order_relaxed); }
  bool NeverOpened() const { return neverOpened_; }
  // What kept the end from being clean, for the owner's closing line, empty when nothing did:
  // a failure (unless already told), no reader, or queued items left unwritten when the drain
  // ended (one and many name the items).
  std::string EndCause(const std::string& name, std::int64_t queued, bool failureTold, const char* one,
                       const char* many) const;

 private:
  // Where a record ends (in pending_, or in the file) and how many items it holds.
  struct Mark {
    size_t at;
    int items;
  };
  struct FileMark {
    std::int64_t at;
    int items;
  };

  QORRecordingFile file_;
  // The writing thread's own.
  std::string pending_;
  std::vector<Mark> ends_;
  size_t sent_ = 0, nextEnd_ = 0, whole_ = 0;  // in pending_: written, the first end not reached, the last reached
  std::int64_t fileBase_ = 0;                  // the file's length before pending_'s first byte
  std::int64_t headerBytes_ = 0;               // where the last record that holds no items ends
  std::int64_t items_ = 0;
  // On a pipe, where the latest records end in the file: a reader that left took only those
  // before what it left in the pipe.
  std::deque<FileMark> recentEnds_;
  // The drain: its deadline (steady clock, nanoseconds) and the signals' count as it began
  // are written before closing_ is raised.
  std::atomic<bool> closing_{false};
  std::atomic<std::int64_t> drainUntil_{0};
  std::chrono::seconds limit_{0};
  std::function<int()> signals_;
  int signalsAtDrain_ = 0;
  // The results; error_ and neverOpened_ are written before failed_ or the join.
  std::atomic<bool> failed_{false};
  std::string error_;
  std::atomic<std::int64_t> written_{0};       // items whose records reached the file
  std::atomic<std::int64_t> writtenBytes_{0};  // the file's size in whole records
  bool neverOpened_ = false;                   // a FIFO that no reader opened
};
