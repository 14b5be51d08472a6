#include "app/CaptureRecorder.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "capture/QORPcapWriter.h"
#include "text/QORSafeText.h"

namespace {
constexpr std::uint32_t WrapMarker = 0xffffffffu;
constexpr auto FlushPeriod = std::chrono::milliseconds(500);
constexpr auto IdleFlushPeriod = std::chrono::milliseconds(100);
constexpr auto IdleSleep = std::chrono::milliseconds(1);
constexpr auto FifoRetry = std::chrono::milliseconds(20);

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

std::string Bytes(std::int64_t n) {
  if (n >= (std::int64_t{1} << 30) && n % (std::int64_t{1} << 30) == 0) return std::to_string(n >> 30) + " GiB";
  if (n >= (std::int64_t{1} << 20) && n % (std::int64_t{1} << 20) == 0) return std::to_string(n >> 20) + " MiB";
  return std::to_string(n) + " bytes";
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

CaptureRecorder::CaptureRecorder(std::function<void(const std::string&)> notice) : notice_(std::move(notice)) {}

CaptureRecorder::~CaptureRecorder() { Close(); }

bool CaptureRecorder::Open(const std::string& path, std::int64_t limitBytes, std::string& error) {
  Close();
  path_ = path;
  limit_ = limitBytes;
  ring_ = std::make_unique<Ring>();
  writer_ = std::make_unique<QORPcapWriter>();
  figures_ = Figures{};
  figures_.bytes = QORPcapWriter::FileHeaderBytes;
  stopped_ = false;
  tailSeen_ = 0;
  failed_ = false;
  closing_ = false;
  fifo_ = -1;

  struct stat status {};
  if (path != "-" && stat(path.c_str(), &status) == 0 && S_ISFIFO(status.st_mode)) {
    fifo_ = 1;
  } else {
    std::FILE* stream = nullptr;
    if (path == "-") {
      const int fd = dup(STDOUT_FILENO);
      stream = fd >= 0 ? fdopen(fd, "wb") : nullptr;
      if (!stream && fd >= 0) ::close(fd);
    } else {
      stream = std::fopen(path.c_str(), "wb");
    }
    if (!stream) {
      error = "--record: " + (path == "-" ? std::string("standard output") : path) + ": " + std::strerror(errno);
      return false;
    }
    if (!writer_->Open(stream, error)) {
      error = "--record: " + path + ": " + error;
      return false;
    }
  }
  open_ = true;
  thread_ = std::thread([this] { Writer(); });
  return true;
}

void CaptureRecorder::Add(const QOROscSource::Datagram& datagram) {
  if (stopped_) {
    ++figures_.left;
    return;
  }
  if (failed_.load(std::memory_order_acquire)) {
    Stop("writing failed (" + error_ + ")");
    ++figures_.left;
    return;
  }
  const std::int64_t record = QORPcapWriter::RecordBytes(datagram.size, datagram.sender);
  if (figures_.bytes + record > limit_) {
    Stop("reached its limit of " + Bytes(limit_));
    ++figures_.left;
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
    if (RingBytes - (head - tailSeen_) < pad + need) {
      ++figures_.left;  // the writer is behind: the recording gives way, delivery does not
      return;
    }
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
  ++figures_.recorded;
  figures_.bytes += record;
}

void CaptureRecorder::Stop(const std::string& why) {
  if (stopped_) return;
  stopped_ = true;
  if (notice_)
    notice_("--record: stopped recording to " + QORSafeText(path_ == "-" ? "standard output" : path_) + ": it " + why +
            "; the run goes on");
}

void CaptureRecorder::Writer() {
  // A pipe whose reader went away makes the write fail (EPIPE) instead of ending the process:
  // the signal goes to the thread that wrote, and this thread does not take it.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

  auto fail = [this](const std::string& what) {
    error_ = what;
    failed_.store(true, std::memory_order_release);
  };
  if (fifo_ == 1) {
    // Opened without waiting, again and again, until a reader comes or the run ends.
    int fd = -1;
    while (fd < 0) {
      fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) break;
      if (errno != ENXIO && errno != EINTR) {
        fail(std::strerror(errno));
        return;
      }
      if (closing_.load(std::memory_order_acquire)) return;
      std::this_thread::sleep_for(FifoRetry);
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    std::FILE* stream = fdopen(fd, "wb");
    std::string error;
    if (!stream) {
      ::close(fd);
      fail(std::strerror(errno));
      return;
    }
    if (!writer_->Open(stream, error)) {
      fail(error);
      return;
    }
  }

  Ring& ring = *ring_;
  std::uint64_t tail = ring.tail.load(std::memory_order_relaxed);
  auto lastFlush = std::chrono::steady_clock::now();
  bool dirty = false;
  for (;;) {
    const std::uint64_t head = ring.head.load(std::memory_order_acquire);
    const bool had = tail != head;
    while (tail != head) {
      const unsigned char* slot = ring.bytes.data() + tail % RingBytes;
      std::uint32_t size;
      std::memcpy(&size, slot, sizeof size);
      if (size == WrapMarker) {
        tail += RingBytes - tail % RingBytes;
        continue;
      }
      RecordHeader header;
      std::memcpy(&header, slot, sizeof header);
      if (!writer_->Failed())
        writer_->Write(slot + sizeof header, header.size, Unpack(header.sender), Unpack(header.receiver),
                       header.stampNanos);
      tail += Align8(sizeof header + header.size);
      dirty = true;
    }
    // Handed back a batch at a time: the room comes back a little later, and the producer
    // seldom has to look.
    if (had) ring.tail.store(tail, std::memory_order_release);
    const auto now = std::chrono::steady_clock::now();
    if (dirty && (now - lastFlush >= FlushPeriod || (!had && now - lastFlush >= IdleFlushPeriod))) {
      writer_->Flush();
      lastFlush = now;
      dirty = false;
    }
    if (writer_->Failed() && !failed_.load(std::memory_order_relaxed)) fail(writer_->Error());
    if (!had) {
      if (closing_.load(std::memory_order_acquire) && tail == ring.head.load(std::memory_order_acquire)) break;
      std::this_thread::sleep_for(IdleSleep);
    }
  }
  if (!writer_->Close() && !failed_.load(std::memory_order_relaxed)) fail(writer_->Error());
}

void CaptureRecorder::Close() {
  if (!open_) return;
  open_ = false;
  closing_.store(true, std::memory_order_release);
  if (thread_.joinable()) thread_.join();
  writer_->Close();
  const std::string name = QORSafeText(path_ == "-" ? "standard output" : path_);
  if (failed_.load(std::memory_order_acquire) && !stopped_) {
    stopped_ = true;
    if (notice_) notice_("--record: " + name + ": writing failed (" + error_ + "); the recording is incomplete");
  }
  if (notice_) {
    std::string line = "--record: " + std::to_string(figures_.recorded) + " datagrams recorded to " + name + " (" +
                       std::to_string(figures_.bytes) + " bytes)";
    if (figures_.left) line += ", " + std::to_string(figures_.left) + " left out";
    notice_(line);
  }
}
