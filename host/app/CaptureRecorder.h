#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "capture/QORRecordWriter.h"
#include "osc/QOROscSource.h"

// --record: every datagram an OSC source reads, written to a pcap file by a thread of its own.
// The dialog thread only copies each datagram into a ring of fixed size (Add never waits:
// when the writer falls behind, the datagram is left out of the recording and counted, and
// delivery goes on at its own pace); the writer thread, which runs no framework callback,
// turns them into records and writes them, checking every write. A datagram counts as
// recorded once its whole record has been written; a reader that left before taking what was
// written takes it out of the count again.
//
// The recording stops by itself at its size limit or when a write fails (a full disk, a
// file-size limit, a reader that left); a regular file is then cut back to its last whole
// record, and the notice says so once. The path "-" is standard output. A FIFO is opened by
// the writer thread once a reader comes, so that a run never waits for one. Close writes what
// is queued for at most DrainLimit (a reader that does not read cannot hold the run's end),
// less if an ending signal comes meanwhile, then closes the file and tells the figures.
class CaptureRecorder {
 public:
  static constexpr std::int64_t DefaultLimitBytes = std::int64_t{1} << 30;
  static constexpr size_t RingBytes = size_t{32} << 20;
  static constexpr std::chrono::seconds DrainLimit{2};

  struct Figures {
    std::int64_t recorded = 0;  // datagrams whose whole record was written
    std::int64_t left = 0;      // datagrams read but not recorded, whatever the cause
    std::int64_t bytes = 0;     // the file's size: its header and the recorded datagrams' records
    bool failed = false;        // writing failed, or nothing ever read a FIFO that had datagrams for it
  };

  // notice takes lines for the person (on the dialog thread); signals tells how many ending
  // signals have come so far (from any thread): one that comes while Close writes ends it.
  CaptureRecorder(std::function<void(const std::string&)> notice, std::function<int()> signals = nullptr);
  ~CaptureRecorder();
  CaptureRecorder(const CaptureRecorder&) = delete;
  CaptureRecorder& operator=(const CaptureRecorder&) = delete;

  // Opens the file (a FIFO: later, on the writer thread) and starts the writer. False, with
  // one line in error, when the file cannot be made.
  bool Open(const std::string& path, std::int64_t limitBytes, std::string& error);
  // The dialog thread's side: copies the datagram for the writer, or counts it left out.
  void Add(const QOROscSource::Datagram& datagram);
  // Writes what is queued (within DrainLimit), closes the file and tells the figures.
  // Harmless when not open.
  void Close();
  Figures GetFigures() const { return figures_; }

 private:
  struct Ring;
  void Writer();
  void Stop(const std::string& why);
  std::string Name() const;
  // Formats what the ring holds from tail up to head into the writer's pending records.
  void Format(std::uint64_t& tail, std::uint64_t head);

  std::function<void(const std::string&)> notice_;
  std::function<int()> signals_;
  std::string path_;
  std::int64_t limit_ = DefaultLimitBytes;
  std::unique_ptr<Ring> ring_;
  QORRecordWriter writer_;  // the file; the writer thread's, and its results once joined
  std::thread thread_;
  // The dialog thread's own.
  std::int64_t offered_ = 0;      // every datagram Add saw
  std::int64_t queued_ = 0;       // those it put in the ring
  std::int64_t queuedBytes_ = 0;  // the file's size once the queued records are in
  bool stopped_ = false;
  std::uint64_t tailSeen_ = 0;  // the writer's position as the dialog thread last read it
  bool open_ = false;
  Figures figures_;
};
