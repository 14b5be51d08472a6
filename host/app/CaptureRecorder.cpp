/*
 * Moves datagrams from the dialog thread to a capture file through a byte ring that two threads
 * share without a lock. Add checks the size limit and the free room, copies a header and the
 * payload, then publishes the new head; Writer watches head, has Format turn the ring's bytes into
 * pcap records, gives the room back through tail and writes the records out. Head is stored by Add
 * alone and tail by Writer alone. Open sets up the ring and the counters before it starts the
 * thread, and Close joins the thread before it reads the writer's results.
 */
#include "app/CaptureRecorder.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <vector>

#include <netinet/in.h>
#include <time.h>

#include "capture/QORPcapWriter.h"
#include "text/QORSafeText.h"

namespace {
// Stands where a record's size would be; a UDP datagram is far too small to have this size.
constexpr std::uint32_t WrapMarker = 0xffffffffu;
constexpr auto IdleSleep = std::chrono::milliseconds(1);
// How much the writer formats ahead of the file.
constexpr size_t BatchBytes = size_t{1} << 20;

// An address as the ring holds it: the family, the port and the bytes, not the 128 bytes of
// a sockaddr_storage.
struct Address {
  std::uint16_t family;
  std::uint16_t port;  // network order
  std::uint8_t bytes[16];
};

// Another family than these two keeps only its number, with port and bytes zero.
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

// Records start on multiples of 8 and the ring's size is one too, so any room left before the end
// is at least 8 bytes and a marker fits. A 56-byte header with 21 bytes of payload takes 80, not
// 77.
size_t Align8(size_t n) { return (n + 7) & ~size_t{7}; }

std::int64_t RealtimeNanos() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

std::string Count(std::int64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Only an exact multiple gets a unit: 1,048,576 is "1 MiB", 1,000,000 is "1000000 bytes".
std::string Bytes(std::int64_t n) {
  if (n >= (std::int64_t{1} << 30) && n % (std::int64_t{1} << 30) == 0) return std::to_string(n >> 30) + " GiB";
  if (n >= (std::int64_t{1} << 20) && n % (std::int64_t{1} << 20) == 0) return std::to_string(n >> 20) + " MiB";
  return Count(n, "byte", "bytes");
}
}  // namespace

// One producer (the dialog thread), one consumer (the writer thread). Positions only grow;
// a record never wraps: where one would not fit before the end, a marker sends the reader
// back to the start.
struct CaptureRecorder::Ring {
  std::vector<unsigned char> bytes = std::vector<unsigned char>(RingBytes);
  // Each position has a cache line of its own, so one thread's store does not slow the other's.
  // Head minus tail is the number of bytes in use.
  alignas(64) std::atomic<std::uint64_t> head{0};  // written by the producer
  alignas(64) std::atomic<std::uint64_t> tail{0};  // written by the consumer
};

CaptureRecorder::CaptureRecorder(std::function<void(const std::string&)> notice, std::function<int()> signals)
    : notice_(std::move(notice)), signals_(std::move(signals)) {}

CaptureRecorder::~CaptureRecorder() { Close(); }

std::string CaptureRecorder::Name() const { return path_ == "-" ? "standard output" : QORSafeText(path_); }

bool CaptureRecorder::Open(const std::string& path, std::int64_t limitBytes, std::string& error) {
  // Ends an earlier recording while path_ still holds its name, which the closing notice prints.
  Close();
  path_ = path;
  limit_ = limitBytes;
  ring_ = std::make_unique<Ring>();
  figures_ = Figures{};
  offered_ = queued_ = 0;
  queuedBytes_ = QORPcapWriter::FileHeaderBytes;
  stopped_ = false;
  tailSeen_ = 0;
  std::string reason;
  if (!writer_.Open(path, &reason)) {
    error = "--record: " + Name() + ": " + reason;
    return false;
  }
  open_ = true;
  thread_ = std::thread([this] { Writer(); });
  return true;
}

void CaptureRecorder::Add(const QOROscSource::Datagram& datagram) {
  // Counted before any early return, so that whatever is dropped below shows up as left out.
  ++offered_;
  if (stopped_) return;
  if (writer_.Failed()) {
    Stop(": writing failed (" + writer_.Error() + ")");
    return;
  }
  const std::int64_t record = QORPcapWriter::RecordBytes(datagram.size, datagram.sender);
  // Tests the size the file will have once the queue is written, so the limit holds although the
  // writer lags behind.
  if (queuedBytes_ + record > limit_) {
    Stop(" at its limit of " + Bytes(limit_));
    return;
  }
  Ring& ring = *ring_;
  const size_t need = Align8(sizeof(RecordHeader) + datagram.size);
  std::uint64_t head = ring.head.load(std::memory_order_relaxed);
  const size_t at = head % RingBytes;
  // With 64 bytes before the end and a need of 80, pad is 64 and the ring must have 144 bytes
  // free.
  const size_t pad = RingBytes - at < need ? RingBytes - at : 0;
  // The writer's position is read again only when the last one read leaves no room, so that
  // the two threads do not pass its cache line back and forth for every datagram.
  if (RingBytes - (head - tailSeen_) < pad + need) {
    // An old position can only understate the free room, so relying on it never overwrites unread
    // bytes.
    tailSeen_ = ring.tail.load(std::memory_order_acquire);
    if (RingBytes - (head - tailSeen_) < pad + need) return;  // the writer is behind: the recording gives way, delivery does not
  }
  if (pad) {
    std::memcpy(ring.bytes.data() + at, &WrapMarker, sizeof WrapMarker);
    head += pad;
  }
  RecordHeader header{};
  header.size = static_cast<std::uint32_t>(datagram.size);
  // A datagram without a receive time gets the present one.
  header.stampNanos = datagram.stampNanos ? datagram.stampNanos : RealtimeNanos();
  header.sender = Pack(datagram.sender);
  header.receiver = Pack(datagram.receiver);
  unsigned char* slot = ring.bytes.data() + head % RingBytes;
  std::memcpy(slot, &header, sizeof header);
  std::memcpy(slot + sizeof header, datagram.data, datagram.size);
  // Publishes marker, header and payload together; stored any earlier, the writer could read a
  // half-copied record.
  ring.head.store(head + need, std::memory_order_release);
  queuedBytes_ += record;
  ++queued_;
}

void CaptureRecorder::Stop(const std::string& why) {
  if (stopped_) return;
  stopped_ = true;
  if (notice_) notice_("--record: stopped recording to " + Name() + why + "; the run goes on");
}

void CaptureRecorder::Writer() {
  QORRecordWriter::HoldWriteSignals();
  Ring& ring = *ring_;
  std::uint64_t tail = ring.tail.load(std::memory_order_relaxed);
  if (!writer_.WaitForReader([&] { return tail == ring.head.load(std::memory_order_acquire); })) return;

  writer_.Pending().reserve(BatchBytes + 2 * (sizeof(RecordHeader) + 65536));
  QORPcapWriter::AppendFileHeader(writer_.Pending());
  writer_.End(0);
  std::string reason;
  bool failed = false;
  for (;;) {
    const std::uint64_t head = ring.head.load(std::memory_order_acquire);
    const bool took = tail != head;
    Format(tail, head);
    // Handed back a batch at a time: the room comes back a little later, and the producer
    // seldom has to look.
    if (took) ring.tail.store(tail, std::memory_order_release);

    if (writer_.Unsent() > 0) {
      if (!writer_.WriteSome(&reason)) {
        failed = true;
        break;
      }
    } else if (tail == ring.head.load(std::memory_order_acquire)) {
      // Reached with the ring empty and nothing unsent, so a normal close loses no queued
      // datagram.
      if (writer_.Closing()) break;
      std::this_thread::sleep_for(IdleSleep);
    }
    if (writer_.StopNow()) break;
  }
  writer_.Finish(failed, std::move(reason), Bytes);
}

void CaptureRecorder::Format(std::uint64_t& tail, std::uint64_t head) {
  Ring& ring = *ring_;
  std::string& pending = writer_.Pending();
  while (tail != head && pending.size() < BatchBytes) {
    const unsigned char* slot = ring.bytes.data() + tail % RingBytes;
    std::uint32_t size;
    // The size is read alone first, because a marker may have only 8 bytes before the ring's end,
    // less than a whole header.
    std::memcpy(&size, slot, sizeof size);
    if (size == WrapMarker) {
      // Moves to the next multiple of RingBytes, which is the ring's start again.
      tail += RingBytes - tail % RingBytes;
      continue;
    }
    RecordHeader header;
    std::memcpy(&header, slot, sizeof header);
    QORPcapWriter::AppendRecord(pending, slot + sizeof header, header.size, Unpack(header.sender),
                                Unpack(header.receiver), header.stampNanos);
    writer_.End();
    tail += Align8(sizeof header + header.size);
  }
}

void CaptureRecorder::Close() {
  if (!open_) return;
  open_ = false;
  writer_.Drain(DrainLimit, signals_);
  if (thread_.joinable()) thread_.join();
  // The join above makes these results the dialog thread's to read.
  figures_.recorded = writer_.Written();
  figures_.bytes = writer_.WrittenBytes();
  // Covers datagrams refused by the limit, by a full ring or after a stop, and those queued but
  // not written.
  figures_.left = offered_ - figures_.recorded;
  const std::string cause = writer_.EndCause(Name(), queued_, stopped_, "datagram", "datagrams");
  figures_.failed = writer_.Failed() || queued_ > figures_.recorded;
  if (notice_) {
    if (!cause.empty()) notice_("--record: " + cause);
    std::string line = "--record: " + Count(figures_.recorded, "datagram", "datagrams") + " recorded to " + Name() +
                       " (" + Bytes(figures_.bytes) + ")";
    if (figures_.left) line += ", " + std::to_string(figures_.left) + " left out";
    notice_(line);
  }
}
