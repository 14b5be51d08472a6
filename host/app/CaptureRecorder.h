#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "osc/QOROscSource.h"

class QORPcapWriter;

// --record: every datagram an OSC source reads, written to a pcap file by a thread of its own.
// The dialog thread only copies each datagram into a ring of fixed size (Add never waits:
// when the writer falls behind, the datagram is left out of the recording and counted, and
// delivery goes on at its own pace); the writer thread, which runs no framework callback,
// turns them into packets, writes and flushes them at least twice a second. The recording
// stops by itself at its size limit or on a write error, and says so once, through the notice.
//
// The path "-" is standard output. A FIFO is opened by the writer thread, so that a run does
// not wait for its reader to come. Close drains the ring and closes the file, complete.
class CaptureRecorder {
 public:
  static constexpr std::int64_t DefaultLimitBytes = std::int64_t{1} << 30;
  static constexpr size_t RingBytes = size_t{32} << 20;

  struct Figures {
    std::int64_t recorded = 0;  // datagrams handed to the writer
    std::int64_t left = 0;      // datagrams left out: the ring was full, or recording had stopped
    std::int64_t bytes = 0;     // the file's size once everything handed over is written
  };

  explicit CaptureRecorder(std::function<void(const std::string&)> notice);
  ~CaptureRecorder();
  CaptureRecorder(const CaptureRecorder&) = delete;
  CaptureRecorder& operator=(const CaptureRecorder&) = delete;

  // Opens the file (a FIFO: later, on the writer thread) and starts the writer. False, with
  // one line in error, when the file cannot be made.
  bool Open(const std::string& path, std::int64_t limitBytes, std::string& error);
  // The dialog thread's side: copies the datagram for the writer, or counts it left out.
  void Add(const QOROscSource::Datagram& datagram);
  // Writes what is queued, closes the file and tells the figures. Harmless when not open.
  void Close();
  Figures GetFigures() const { return figures_; }

 private:
  struct Ring;
  void Writer();
  void Stop(const std::string& why);

  std::function<void(const std::string&)> notice_;
  std::string path_;
  std::int64_t limit_ = DefaultLimitBytes;
  std::unique_ptr<Ring> ring_;
  std::unique_ptr<QORPcapWriter> writer_;
  std::thread thread_;
  std::atomic<bool> closing_{false};
  // Set by the writer thread when writing failed; error_ is written before it is set.
  std::atomic<bool> failed_{false};
  std::string error_;
  int fifo_ = -1;  // a FIFO the writer thread is to open: -1 for none, else 1
  bool stopped_ = false;
  std::uint64_t tailSeen_ = 0;  // the writer's position as the dialog thread last read it
  bool open_ = false;
  Figures figures_;
};
