#include "app/CaptureRecorder.h"

#include <chrono>
#include <csignal>
#include <cstring>
#include <deque>
#include <vector>

#include <netinet/in.h>
#include <pthread.h>
#include <time.h>

#include "capture/QORPcapWriter.h"
#include "text/QORSafeText.h"

namespace {
constexpr std::uint32_t WrapMarker = 0xffffffffu;
constexpr auto IdleSleep = std::chrono::milliseconds(1);
constexpr auto FifoRetry = std::chrono::milliseconds(20);
// How long one write may wait for a full pipe while the run goes on, so that the thread keeps
// taking the ring's datagrams, and how much it formats ahead of the file.
constexpr auto WriteSlice = std::chrono::milliseconds(50);
constexpr size_t BatchBytes = size_t{1} << 20;
// A pipe holds at most this much (Linux's largest pipe by default is 1 MiB): what a reader
// that left never took lies within it.
constexpr std::int64_t PipeMemoryBytes = std::int64_t{4} << 20;

// An address as the ring holds it: the family, the port and the bytes, not the 128 bytes of
// a sockaddr_storage.
struct Address {
  std::uint16_t family;
  std::uint16_t port;  // network order
  std::uint8_t bytes[16];
};

Address Pack(const sockaddr_storage& from) {
  Address a{};
  a.family = from.ss_family;
  if (from.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(from);
    a.port = in.sin_port;
    std::memcpy(a.bytes, &in.sin_addr, 4);
  } else if (from.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(from);
    a.port = in6.sin6_port;
    std::memcpy(a.bytes, &in6.sin6_addr, 16);
  }
  return a;
}

sockaddr_storage Unpack(const Address& a) {
  sockaddr_storage to{};
  to.ss_family = a.family;
  if (a.family == AF_INET) {
    auto& in = reinterpret_cast<sockaddr_in&>(to);
    in.sin_port = a.port;
    std::memcpy(&in.sin_addr, a.bytes, 4);
  } else if (a.family == AF_INET6) {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(to);
    in6.sin6_port = a.port;
    std::memcpy(&in6.sin6_addr, a.bytes, 16);
  }
  return to;
}

struct RecordHeader {
  std::uint32_t size;  // the datagram's, or WrapMarker
  std::uint32_t unused;
  std::int64_t stampNanos;
  Address sender;
  Address receiver;
};

size_t Align8(size_t n) { return (n + 7) & ~size_t{7}; }

std::int64_t RealtimeNanos() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

std::string Count(std::int64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string Bytes(std::int64_t n) {
  if (n >= (std::int64_t{1} << 30) && n % (std::int64_t{1} << 30) == 0) return std::to_string(n >> 30) + " GiB";
  if (n >= (std::int64_t{1} << 20) && n % (std::int64_t{1} << 20) == 0) return std::to_string(n >> 20) + " MiB";
  return Count(n, "byte", "bytes");
}

std::int64_t SteadyNanos(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
}  // namespace

// One producer (the dialog thread), one consumer (the writer thread). Positions only grow;
// a record never wraps: where one would not fit before the end, a marker sends the reader
// back to the start.
struct CaptureRecorder::Ring {
  std::vector<unsigned char> bytes = std::vector<unsigned char>(RingBytes);
  alignas(64) std::atomic<std::uint64_t> head{0};  // written by the producer
  alignas(64) std::atomic<std::uint64_t> tail{0};  // written by the consumer
};

CaptureRecorder::CaptureRecorder(std::function<void(const std::string&)> notice, std::function<int()> signals)
    : notice_(std::move(notice)), signals_(std::move(signals)) {}

CaptureRecorder::~CaptureRecorder() { Close(); }

std::string CaptureRecorder::Name() const { return path_ == "-" ? "standard output" : QORSafeText(path_); }

bool CaptureRecorder::Open(const std::string& path, std::int64_t limitBytes, std::string& error) {
  Close();
  path_ = path;
  limit_ = limitBytes;
  ring_ = std::make_unique<Ring>();
  figures_ = Figures{};
  offered_ = queued_ = 0;
  queuedBytes_ = QORPcapWriter::FileHeaderBytes;
  stopped_ = false;
  tailSeen_ = 0;
  failed_ = false;
  neverOpened_ = false;
  written_ = 0;
  writtenBytes_ = 0;
  closing_ = false;
  std::string reason;
  if (!file_.Open(path, &reason)) {
    error = "--record: " + Name() + ": " + reason;
    return false;
  }
  open_ = true;
  thread_ = std::thread([this] { Writer(); });
  return true;
}

void CaptureRecorder::Add(const QOROscSource::Datagram& datagram) {
  ++offered_;
  if (stopped_) return;
  if (failed_.load(std::memory_order_acquire)) {
    Stop(": writing failed (" + error_ + ")");
    return;
  }
  const std::int64_t record = QORPcapWriter::RecordBytes(datagram.size, datagram.sender);
  if (queuedBytes_ + record > limit_) {
    Stop(" at its limit of " + Bytes(limit_));
    return;
  }
  Ring& ring = *ring_;
  const size_t need = Align8(sizeof(RecordHeader) + datagram.size);
  std::uint64_t head = ring.head.load(std::memory_order_relaxed);
  const size_t at = head % RingBytes;
  const size_t pad = RingBytes - at < need ? RingBytes - at : 0;
  // The writer's position is read again only when the last one read leaves no room, so that
  // the two threads do not pass its cache line back and forth for every datagram.
  if (RingBytes - (head - tailSeen_) < pad + need) {
    tailSeen_ = ring.tail.load(std::memory_order_acquire);
    if (RingBytes - (head - tailSeen_) < pad + need) return;  // the writer is behind: the recording gives way, delivery does not
  }
  if (pad) {
    std::memcpy(ring.bytes.data() + at, &WrapMarker, sizeof WrapMarker);
    head += pad;
  }
  RecordHeader header{};
  header.size = static_cast<std::uint32_t>(datagram.size);
  header.stampNanos = datagram.stampNanos ? datagram.stampNanos : RealtimeNanos();
  header.sender = Pack(datagram.sender);
  header.receiver = Pack(datagram.receiver);
  unsigned char* slot = ring.bytes.data() + head % RingBytes;
  std::memcpy(slot, &header, sizeof header);
  std::memcpy(slot + sizeof header, datagram.data, datagram.size);
  ring.head.store(head + need, std::memory_order_release);
  queuedBytes_ += record;
  ++queued_;
}

void CaptureRecorder::Stop(const std::string& why) {
  if (stopped_) return;
  stopped_ = true;
  if (notice_) notice_("--record: stopped recording to " + Name() + why + "; the run goes on");
}

// What the writer formatted and how much of it reached the file. pending holds formatted
// records not yet all written; ends says where each ends in it and how many datagrams it holds
// (the file header holds none).
struct CaptureRecorder::Output {
  struct End {
    size_t at;
    int datagrams;
  };
  std::vector<unsigned char> pending;
  std::vector<End> ends;
  size_t sent = 0, nextEnd = 0, whole = 0;  // in pending: written, the first end not yet reached, the last one reached
  std::int64_t fileBase = 0;                // the file's length before pending's first byte
  std::int64_t recorded = 0;
  // On a pipe, the file offsets where the latest recorded datagrams end: a reader that left
  // took only those before what it left in the pipe.
  std::deque<std::int64_t> recentEnds;
};

void CaptureRecorder::Writer() {
  // A reader that left and a file-size limit make the write fail (EPIPE, EFBIG) instead of
  // ending the process: both signals go to the thread that wrote, and this one holds them.
  sigset_t held;
  sigemptyset(&held);
  sigaddset(&held, SIGPIPE);
  sigaddset(&held, SIGXFSZ);
  pthread_sigmask(SIG_BLOCK, &held, nullptr);

  Ring& ring = *ring_;
  std::uint64_t tail = ring.tail.load(std::memory_order_relaxed);
  if (!WaitForReader(tail)) return;

  Output output;
  output.pending.reserve(BatchBytes + 2 * (sizeof(RecordHeader) + 65536));
  QORPcapWriter::AppendFileHeader(output.pending);
  output.ends.push_back({output.pending.size(), 0});
  std::string reason;
  bool failed = false;
  for (;;) {
    const std::uint64_t head = ring.head.load(std::memory_order_acquire);
    const bool took = tail != head;
    Format(output, tail, head);
    // Handed back a batch at a time: the room comes back a little later, and the producer
    // seldom has to look.
    if (took) ring.tail.store(tail, std::memory_order_release);

    if (output.sent < output.pending.size()) {
      if (!WriteSome(output, &reason)) {
        failed = true;
        break;
      }
    } else if (tail == ring.head.load(std::memory_order_acquire)) {
      if (Closing()) break;
      std::this_thread::sleep_for(IdleSleep);
    }
    if (StopNow()) break;
  }
  Finish(output, failed, std::move(reason));
}

bool CaptureRecorder::Closing() const { return closing_.load(std::memory_order_acquire); }

std::chrono::steady_clock::time_point CaptureRecorder::Deadline() const {
  return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(drainUntil_.load(std::memory_order_relaxed)));
}

bool CaptureRecorder::StopNow() const {
  if (!Closing()) return false;
  return std::chrono::steady_clock::now() >= Deadline() || (signals_ && signals_() != signalsAtClose_);
}

void CaptureRecorder::Fail(const std::string& what) {
  error_ = what;
  failed_.store(true, std::memory_order_release);
}

bool CaptureRecorder::WaitForReader(std::uint64_t tail) {
  std::string reason;
  for (;;) {
    const int ready = file_.Ready(&reason);
    if (ready > 0) return true;
    if (ready < 0) {
      Fail(reason);
      return false;
    }
    if (Closing() && (tail == ring_->head.load(std::memory_order_acquire) || StopNow())) {
      neverOpened_ = true;
      return false;
    }
    std::this_thread::sleep_for(FifoRetry);
  }
}

void CaptureRecorder::Format(Output& output, std::uint64_t& tail, std::uint64_t head) {
  Ring& ring = *ring_;
  while (tail != head && output.pending.size() < BatchBytes) {
    const unsigned char* slot = ring.bytes.data() + tail % RingBytes;
    std::uint32_t size;
    std::memcpy(&size, slot, sizeof size);
    if (size == WrapMarker) {
      tail += RingBytes - tail % RingBytes;
      continue;
    }
    RecordHeader header;
    std::memcpy(&header, slot, sizeof header);
    QORPcapWriter::AppendRecord(output.pending, slot + sizeof header, header.size, Unpack(header.sender),
                                Unpack(header.receiver), header.stampNanos);
    output.ends.push_back({output.pending.size(), 1});
    tail += Align8(sizeof header + header.size);
  }
}

bool CaptureRecorder::WriteSome(Output& output, std::string* reason) {
  const auto until = Closing() ? Deadline() : std::chrono::steady_clock::now() + WriteSlice;
  const QORRecordingFile::Written put = file_.Write(output.pending.data() + output.sent,
                                                    output.pending.size() - output.sent, until,
                                                    [this] { return StopNow(); }, reason);
  output.sent += put.bytes;
  for (; output.nextEnd < output.ends.size() && output.ends[output.nextEnd].at <= output.sent; ++output.nextEnd) {
    output.whole = output.ends[output.nextEnd].at;
    if (output.ends[output.nextEnd].datagrams == 0) continue;
    output.recorded += output.ends[output.nextEnd].datagrams;
    if (!file_.CanCutBack()) {
      output.recentEnds.push_back(output.fileBase + static_cast<std::int64_t>(output.whole));
      while (output.recentEnds.back() - output.recentEnds.front() > PipeMemoryBytes) output.recentEnds.pop_front();
    }
  }
  written_.store(output.recorded, std::memory_order_relaxed);
  writtenBytes_.store(output.fileBase + static_cast<std::int64_t>(output.whole), std::memory_order_relaxed);
  if (put.failed) return false;
  if (output.sent == output.pending.size()) {
    output.fileBase += static_cast<std::int64_t>(output.pending.size());
    output.pending.clear();
    output.ends.clear();
    output.sent = output.nextEnd = output.whole = 0;
  }
  return true;
}

void CaptureRecorder::Finish(Output& output, bool failed, std::string reason) {
  // A regular file ends with its last whole record, whatever stopped the writing.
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
      --output.recorded;
    }
    written_.store(output.recorded, std::memory_order_relaxed);
    const std::int64_t header = taken >= QORPcapWriter::FileHeaderBytes ? QORPcapWriter::FileHeaderBytes : 0;
    writtenBytes_.store(!output.recentEnds.empty() ? output.recentEnds.back() : header, std::memory_order_relaxed);
    if (!failed) {
      reason = "its reader left without reading " + Bytes(unread);
      failed = true;
    }
  }
  std::string closed;
  if (!file_.Close(&closed) && !failed) {
    reason = closed;
    failed = true;
  }
  if (failed) Fail(reason);
}

void CaptureRecorder::Close() {
  if (!open_) return;
  open_ = false;
  signalsAtClose_ = signals_ ? signals_() : 0;
  drainUntil_.store(SteadyNanos(std::chrono::steady_clock::now() + DrainLimit), std::memory_order_relaxed);
  closing_.store(true, std::memory_order_release);
  if (thread_.joinable()) thread_.join();
  figures_.recorded = written_.load();
  figures_.bytes = writtenBytes_.load();
  figures_.left = offered_ - figures_.recorded;
  const bool failed = failed_.load(std::memory_order_acquire);
  std::string cause;
  if (failed) {
    if (!stopped_) cause = "writing to " + Name() + " failed (" + error_ + ")";
  } else if (neverOpened_) {
    cause = "no reader opened " + Name();  // said even when nothing came for it: the FIFO stays unread
  } else if (queued_ > figures_.recorded) {
    // Neither written nor failed: the time to write them ran out, or a signal ended the writing.
    const std::int64_t unwritten = queued_ - figures_.recorded;
    cause = signals_ && signals_() != signalsAtClose_
                ? "a signal ended the writing to " + Name() + " before its last " + Count(unwritten, "datagram", "datagrams")
                : Name() + " did not take its last " + Count(unwritten, "datagram", "datagrams") + " within " +
                      std::to_string(DrainLimit.count()) + " s";
  }
  figures_.failed = failed || queued_ > figures_.recorded;
  if (notice_) {
    if (!cause.empty()) notice_("--record: " + cause);
    std::string line = "--record: " + Count(figures_.recorded, "datagram", "datagrams") + " recorded to " + Name() +
                       " (" + Bytes(figures_.bytes) + ")";
    if (figures_.left) line += ", " + std::to_string(figures_.left) + " left out";
    notice_(line);
  }
}
