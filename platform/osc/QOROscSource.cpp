#include "osc/QOROscSource.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <string_view>
#include <system_error>
#include <thread>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include "osc/QORDatagramForwarder.h"
#include "osc/QORDatagramHandOff.h"
#include "osc/QORDatagramQueue.h"
#include "osc/QORDatagramReader.h"
#include "osc/QOROscArguments.h"
#include "osc/QOROscRouteTable.h"
#include "osc/QORSenderFilter.h"
#include "vr/QORVRDeviceEvent.h"
#include "vr/QORVRService.h"

namespace {

using Fate = QORTrafficRecord::Fate;

// A socket as the system's calls take it: a handle on Windows, a descriptor elsewhere.
#ifdef _WIN32
SOCKET Native(int fd) { return static_cast<SOCKET>(static_cast<unsigned>(fd)); }
#else
int Native(int fd) { return fd; }
#endif

constexpr size_t PacketBufferBytes = QORDatagramReader::BufferBytes;
constexpr char BundleTag[8] = {'#', 'b', 'u', 'n', 'd', 'l', 'e', '\0'};

std::uint32_t BigEndian32(const char* at) {
  unsigned char b[4];
  std::memcpy(b, at, 4);
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

bool IsBundle(const char* data, size_t size) { return size >= 8 && std::memcmp(data, BundleTag, 8) == 0; }

// A bundle's elements, each a size and as many bytes, all of them inside the packet.
bool BundleWellFormed(const char* data, size_t size, int depth) {
  if (depth > QOROscSource::MaxBundleDepth || size < 16) return false;
  for (size_t at = 16; at < size;) {
    if (size - at < 4) return false;
    std::uint32_t length = BigEndian32(data + at);
    at += 4;
    if (length == 0 || length % 4 != 0 || length > size - at) return false;
    if (IsBundle(data + at, length) && !BundleWellFormed(data + at, length, depth + 1)) return false;
    at += length;
  }
  return true;
}

// "address:port" of a sender, to tell senders apart; empty when not known.
std::string SenderName(const sockaddr* sender, unsigned length) {
  char host[INET6_ADDRSTRLEN] = "";
  int port = 0;
  if (!sender) return std::string();
  if (sender->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sender);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    port = ntohs(in->sin_port);
  } else if (sender->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sender);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    port = ntohs(in6->sin6_port);
  } else {
    return std::string();
  }
  return std::string(host) + ":" + std::to_string(port);
}

}  // namespace

// The reader's thread and what it shares with the dialog thread: the hand-off (the queue, one
// side each, and the doorbell), and counts that only it writes.
struct QOROscSource::Reading : QORDatagramHandOff {
  // While the socket stays full: a bound on how long the consumer waits for the first of them.
  static constexpr int BatchesPerRing = 8;
  QORDatagramReader reader;  // the thread's own: the dialog thread never touches it
  std::thread thread;
  std::atomic<std::int64_t> kernelDropped{-1};
  // While every datagram read must reach the tap (a recording), a datagram the queue has no
  // room for waits for room instead of being refused: the reader raises wantsRoom and the
  // consumer rings room once it has taken something, by the same handshake as the doorbell's.
  QORDatagramReader::Doorbell room;
  std::atomic<bool> wantsRoom{false};
  std::atomic<bool> finished{false};  // Run has returned: nothing more is pushed

  explicit Reading(size_t bytes) : QORDatagramHandOff(bytes) {}

  // After the consumer took something: the reader waiting for room may try again.
  void Roomier() {
    order.fetch_add(0, std::memory_order_acq_rel);
    if (wantsRoom.exchange(false)) room.Ring();
  }

  // Pushes the entry once there is room. The consumer may be far behind: it is rung first.
  // The wait is bounded, so that a ring missed for any reason costs a millisecond, never a hang.
  void PushWhenRoom(const QORDatagramQueue::Entry& entry) {
    for (;;) {
      wantsRoom.store(true);
      order.fetch_add(0, std::memory_order_acq_rel);
      if (queue.Push(entry)) {
        wantsRoom.store(false);
        return;
      }
      Ring();
      QORDatagramReader::WaitRung(room, 1);
      room.Quiet();
    }
  }

  void Run(int fd, const std::atomic<bool>& senders, const std::atomic<bool>& hold,
           std::atomic<std::int64_t>& refused, QORDatagramForwarder* forwarder, const QORSenderFilter& filter) {
    RunReads(fd, senders, hold, refused, forwarder, filter);
    finished.store(true, std::memory_order_release);
    doorbell.Ring();  // a consumer that waits for the end looks again
  }

  void RunReads(int fd, const std::atomic<bool>& senders, const std::atomic<bool>& hold,
                std::atomic<std::int64_t>& refused, QORDatagramForwarder* forwarder, const QORSenderFilter& filter) {
    while (!stopping.load(std::memory_order_relaxed) && QORDatagramReader::WaitReadable(fd, stop)) {
      // Read until the socket is empty, not just until a short batch: what arrived while the
      // last batch was forwarded and handed over is taken without another wait. The consumer
      // is rung once the socket is empty, and every few batches while it is not, rather than
      // for every batch: a ring wakes the consumer's thread, which costs this thread more
      // than reading a batch when that thread sleeps on another core, and it is this thread's
      // pace that sets the rate read without a loss.
      int unrung = 0;  // batches handed over since the consumer was last rung
      for (;;) {
        const int got = reader.Read(fd, QORDatagramReader::Batch, senders.load(std::memory_order_relaxed));
        if (got == 0) break;
        // On before it is handed over, so that the receiver waits on nothing that follows here.
        if (forwarder) forwarder->Forward(reader, got, &filter);
        std::int64_t noRoom = 0;
        for (int i = 0; i < got; ++i) {
          const QORDatagramReader::Datagram& d = reader[i];
          const QORDatagramQueue::Entry entry{.data = d.data,
                                              .stored = std::min(d.size, QORDatagramReader::BufferBytes),
                                              .size = d.size,
                                              .truncated = d.truncated,
                                              .sender = d.sender,
                                              .senderLength = d.senderLength,
                                              .stampNanos = d.receiveNanos};
          if (queue.Push(entry)) continue;
          if (hold.load(std::memory_order_relaxed)) {
            PushWhenRoom(entry);
          } else {
            ++noRoom;
          }
        }
        if (noRoom) refused.fetch_add(noRoom, std::memory_order_relaxed);
        if (const auto dropped = reader.KernelDropped()) kernelDropped.store(*dropped, std::memory_order_relaxed);
        if (got > noRoom) ++unrung;
        if (unrung == BatchesPerRing) {
          Ring();
          unrung = 0;
        }
        if (stopping.load(std::memory_order_relaxed)) break;
      }
      if (unrung) Ring();
    }
    reader.UpdateDrops(fd);
    if (const auto dropped = reader.KernelDropped()) kernelDropped.store(*dropped, std::memory_order_relaxed);
  }
};

struct QOROscSource::Impl {
  QORSenderFilter filter;
  QOROscRouteTable routes;
  QORDatagramReader reader;  // the calling thread's, while no reader's thread reads
  QORVRDeviceEvent event;
  std::unique_ptr<Reading> reading;
  size_t queueBytes = QORDatagramQueue::DefaultBytes;
  std::atomic<bool> senders{false};
  // Whether the reader's thread waits for room rather than refuse a datagram it read.
  std::atomic<bool> hold{false};
  // Datagrams read that the queue had no room for, and the kernel's count as the last reader's
  // thread left it.
  std::atomic<std::int64_t> readerFull{0};
  std::int64_t kernelDroppedLeft = -1;
  // Set at Open, before any reader's thread starts, and left alone until Close has joined it.
  std::unique_ptr<QORDatagramForwarder> forwarder;
};

QOROscSource::QOROscSource() : impl_(std::make_unique<Impl>()) {}

QOROscSource::~QOROscSource() { Close(); }

bool QOROscSource::Open(const QORDeviceMap& map, const Options& options, std::string& error) {
  Close();
  std::string host = options.host ? *options.host : map.broker.host;
  if (host.empty()) host = "127.0.0.1";
  int port = options.port ? *options.port : map.broker.port;
  if (port < 0 || port > 65535) {
    error = "port " + std::to_string(port) + " is out of range 0..65535";
    return false;
  }
  QORSenderFilter filter;
  if (!filter.Set(options.allow ? *options.allow : map.allow, error)) {
    error = "allow: " + error;
    return false;
  }
  std::unique_ptr<QORDatagramForwarder> forwarder;
  if (!options.forward.empty()) {
    forwarder = std::make_unique<QORDatagramForwarder>();
    if (!forwarder->Open(options.forward, error)) {
      error = "forward: " + error;
      return false;
    }
  }

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  if (int failure = getaddrinfo(host.c_str(), service.c_str(), &hints, &found)) {
    error = "cannot listen on " + host + ":" + service + ": " + gai_strerror(failure);
    return false;
  }
  // Senders that name "localhost" mostly reach IPv4 first; try its addresses before IPv6.
  std::vector<addrinfo*> candidates;
  for (addrinfo* it = found; it; it = it->ai_next) candidates.push_back(it);
  std::stable_partition(candidates.begin(), candidates.end(), [](addrinfo* a) { return a->ai_family == AF_INET; });

  std::string lastError;
  for (addrinfo* candidate : candidates) {
    int fd = QORDatagramReader::OpenSocket(candidate->ai_family);
    if (fd < 0) {
      lastError = QORDatagramReader::LastError();
      continue;
    }
    // Asked before bind, so that a burst arriving at once already finds the room.
    int requested = std::max(options.receiveBufferBytes, 0);
    if (requested > 0) setsockopt(Native(fd), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&requested), sizeof requested);
    if (bind(Native(fd), candidate->ai_addr, static_cast<socklen_t>(candidate->ai_addrlen)) != 0) {
      lastError = QORDatagramReader::LastError();
      QORDatagramReader::CloseSocket(fd);
      continue;
    }
    fd_ = fd;
    break;
  }
  freeaddrinfo(found);
  if (fd_ < 0) {
    error = "cannot listen on " + host + ":" + service + ": " + (lastError.empty() ? std::strerror(EADDRNOTAVAIL) : lastError);
    return false;
  }

  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  if (getsockname(Native(fd_), reinterpret_cast<sockaddr*>(&bound), &length) == 0) {
    bound_ = bound;
    if (bound.ss_family == AF_INET) port = ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    if (bound.ss_family == AF_INET6) port = ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
  }
  int granted = 0;
  length = sizeof granted;
  receiveBufferBytes_ = getsockopt(Native(fd_), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&granted), &length) == 0 ? granted : 0;
  const bool kernelStamps = QORDatagramReader::Prepare(fd_);
  if (forwarder && forwarder->SendsTo(bound_)) {
    error = "forward: " + options.forward + " is this listener's own address: every datagram would come back";
    QORDatagramReader::CloseSocket(fd_);
    fd_ = -1;
    return false;
  }

  host_ = host;
  port_ = port;
  packetsPerCall_ = std::max(options.packetsPerCall, 1);
  impl_->queueBytes = options.queueBytes;
  impl_->filter = std::move(filter);
  impl_->forwarder = std::move(forwarder);
  listener_ = options.listener;
  impl_->reader.ForgetDrops();  // the count is the new socket's
  impl_->kernelDroppedLeft = -1;
  impl_->readerFull.store(0);
  UpdateSenders();
  traffic_ = QORTrafficRecord{};
  if (QORDatagramReader::CountsDrops()) traffic_.kernelDropped = 0;
  traffic_.stamps = kernelStamps ? QORTrafficRecord::Stamps::Kernel : QORTrafficRecord::Stamps::AtRead;
  SetMap(map);
  return true;
}

void QOROscSource::Close() {
  StopReading();
  impl_->reader.UpdateDrops(fd_);  // the count goes with the socket
  QORDatagramReader::CloseSocket(fd_);
  fd_ = -1;
  port_ = 0;
}

void QOROscSource::SetMap(const QORDeviceMap& map) { SetMap(std::make_shared<const QORDeviceMap>(map)); }

void QOROscSource::SetMap(std::shared_ptr<const QORDeviceMap> map) {
  map_ = map ? std::move(map) : std::make_shared<const QORDeviceMap>();
  impl_->routes.Clear();
  for (const auto& driver : map_->drivers)
    for (const auto& event : driver.events)
      impl_->routes.Add(event.address, event.key, QORString(event.name), event.splitByKey && !event.key);
}

void QOROscSource::AddRoute(const QORDeviceMap::EventType& type) {
  impl_->routes.Add(type.address, type.key, QORString(type.name), type.splitByKey && !type.key);
}

void QOROscSource::RemoveRoute(const QORDeviceMap::EventType& type) {
  impl_->routes.Remove(type.address, type.key, QORString(type.name));
}

void QOROscSource::GiveUp(std::int64_t messages) {
  traffic_[Fate::NotWatched] -= messages;
  traffic_[Fate::DiscoveryFull] += messages;
  traffic_.events -= messages;
}

bool QOROscSource::Declare(std::string& error) const {
  QORDeviceMap declared = *map_;
  declared.broker = {host_, port_};
  return declared.Declare(error);
}

QORTrafficRecord QOROscSource::GetTraffic(bool withService) const {
  QORTrafficRecord traffic = traffic_;
  if (const QORDatagramForwarder* forwarder = impl_->forwarder.get()) {
    traffic.forwarded = forwarder->Forwarded();
    traffic.forwardLost = forwarder->Lost();
  }
  if (const std::int64_t full = impl_->readerFull.load(std::memory_order_relaxed)) {
    traffic.datagrams += full;
    traffic.messages += full;  // refused whole, never looked into: one message each
    traffic[Fate::ReaderFull] += full;
  }
  if (traffic.kernelDropped) {
    impl_->reader.UpdateDrops(fd_);
    std::int64_t dropped = std::max<std::int64_t>(impl_->reader.KernelDropped().value_or(0), impl_->kernelDroppedLeft);
    if (impl_->reading) dropped = std::max(dropped, impl_->reading->kernelDropped.load(std::memory_order_relaxed));
    traffic.kernelDropped = dropped;
  }
  if (withService) QORVRService::Get().FillTraffic(traffic);
  return traffic;
}

void QOROscSource::Count(Fate fate, std::int64_t messages) {
  traffic_.messages += messages;
  traffic_[fate] += messages;
}

void QOROscSource::UpdateSenders() {
  // Senders cost the kernel a copy each: asked for only when someone looks at them.
  impl_->senders.store(!impl_->filter.AcceptsEveryone() || tap_ || log_ || observerWantsSenders_ || discovererWantsSenders_,
                       std::memory_order_relaxed);
  // A recording holds every datagram read: with a tap, what the queue cannot take yet waits
  // in the kernel's buffer (whose overflow the kernel counts) rather than being read and left out.
  impl_->hold.store(static_cast<bool>(tap_), std::memory_order_relaxed);
}

int QOROscSource::GetReadyFd() const { return impl_->reading ? impl_->reading->doorbell.Fd() : fd_; }

bool QOROscSource::IsReading() const { return impl_->reading != nullptr; }

bool QOROscSource::ForwardsTo(const QOROscSource& other) const {
  return impl_->forwarder && other.IsOpen() && impl_->forwarder->SendsTo(other.bound_);
}

bool QOROscSource::StartReading(std::string& error) {
  if (impl_->reading) return true;
  if (fd_ < 0) {
    error = "no socket to read";
    return false;
  }
  auto reading = std::make_unique<Reading>(impl_->queueBytes);
  if (!reading->stop.Valid() || !reading->doorbell.Valid() || !reading->room.Valid()) {
    error = std::string("cannot make the reader's doorbell: ") + std::strerror(errno);
    return false;
  }
  // The thread's count starts where the calling thread's reads left it.
  impl_->reader.UpdateDrops(fd_);
  if (const auto dropped = impl_->reader.KernelDropped()) reading->kernelDropped.store(*dropped);
  Reading* r = reading.get();
  try {
    reading->thread = QORDatagramReader::StartThread(
        [r, fd = fd_, impl = impl_.get()] {
          r->Run(fd, impl->senders, impl->hold, impl->readerFull, impl->forwarder.get(), impl->filter);
        });
  } catch (const std::system_error& failure) {
    error = std::string("cannot start the reader's thread: ") + failure.what();
    return false;
  }
  impl_->reading = std::move(reading);
  return true;
}

void QOROscSource::StopReading() {
  if (!impl_->reading) return;
  Reading& reading = *impl_->reading;
  reading.stopping.store(true, std::memory_order_relaxed);
  reading.stop.Ring();
  // A reader that waits for room ends its batch only once this side takes what it pushed.
  QORDatagramQueue::Entry entry;
  while (!reading.finished.load(std::memory_order_acquire)) {
    bool took = false;
    while (reading.queue.Front(entry)) {
      Take(entry.data, entry.stored, entry.size, entry.truncated, entry.sender, entry.senderLength, entry.stampNanos);
      reading.queue.Pop();
      took = true;
    }
    if (took) reading.Roomier();
    reading.Rearm();
    if (!took) QORDatagramReader::WaitRung(reading.doorbell, 1);
  }
  reading.thread.join();
  impl_->kernelDroppedLeft = std::max(impl_->kernelDroppedLeft, reading.kernelDropped.load());
  // What was read is handled now, before the source says it stopped: nothing after.
  while (reading.queue.Front(entry)) {
    Take(entry.data, entry.stored, entry.size, entry.truncated, entry.sender, entry.senderLength, entry.stampNanos);
    reading.queue.Pop();
  }
  impl_->reading.reset();
}

void QOROscSource::Take(const char* data, size_t stored, size_t size, bool cut, const sockaddr* sender,
                        unsigned senderLength, std::int64_t stampNanos) {
  if (tap_) {
    sockaddr_storage from{};
    if (sender) std::memcpy(&from, sender, std::min<size_t>(senderLength, sizeof from));
    tap_(Datagram{data, stored, from, bound_, stampNanos, listener_});
  }
  Intake(Arrival{.data = data, .size = size, .cut = cut, .sender = sender, .senderLength = senderLength,
                 .stampNanos = stampNanos});
}

int QOROscSource::ReceiveAvailable() {
  if (Reading* reading = impl_->reading.get()) {
    int taken = 0;
    QORDatagramQueue::Entry entry;
    while (taken < packetsPerCall_ && reading->queue.Front(entry)) {
      Take(entry.data, entry.stored, entry.size, entry.truncated, entry.sender, entry.senderLength, entry.stampNanos);
      reading->queue.Pop();
      ++taken;
    }
    if (taken) reading->Roomier();
    reading->Rearm();
    return taken;
  }
  if (fd_ < 0) return 0;
  int read = 0;
  QORDatagramReader& reader = impl_->reader;
  while (read < packetsPerCall_) {
    const int wanted = std::min(QORDatagramReader::Batch, packetsPerCall_ - read);
    const int got = reader.Read(fd_, wanted, impl_->senders.load(std::memory_order_relaxed));
    if (impl_->forwarder) impl_->forwarder->Forward(reader, got, &impl_->filter);
    for (int i = 0; i < got; ++i) {
      const QORDatagramReader::Datagram& d = reader[i];
      ++read;
      Take(d.data, std::min(d.size, QORDatagramReader::BufferBytes), d.size, d.truncated, d.sender, d.senderLength,
           d.receiveNanos);
    }
    if (got < wanted) break;  // the socket held no more
  }
  return read;
}

void QOROscSource::HandleDatagram(const void* data, size_t size, std::int64_t receiveNanos) {
  Intake(Arrival{.data = static_cast<const char*>(data),
                 .size = size,
                 .cut = size > PacketBufferBytes,
                 .vouched = true,
                 .borrowed = true,
                 .stampNanos = receiveNanos});
}

void QOROscSource::HandleDatagram(const void* data, size_t size, const sockaddr_storage& sender,
                                  std::int64_t receiveNanos) {
  Intake(Arrival{.data = static_cast<const char*>(data),
                 .size = size,
                 .cut = size > PacketBufferBytes,
                 .sender = reinterpret_cast<const sockaddr*>(&sender),
                 .senderLength = sizeof sender,
                 .borrowed = true,
                 .stampNanos = receiveNanos});
}

void QOROscSource::HandleReadDatagram(const void* data, size_t size, const sockaddr_storage& sender,
                                      std::int64_t receiveNanos) {
  Intake(Arrival{.data = static_cast<const char*>(data),
                 .size = size,
                 .cut = size > PacketBufferBytes,
                 .sender = reinterpret_cast<const sockaddr*>(&sender),
                 .senderLength = sizeof sender,
                 .stampNanos = receiveNanos});
}

void QOROscSource::Intake(const Arrival& arrival) {
  ++traffic_.datagrams;
  // Refused whole, never looked into: one message each.
  if (!arrival.vouched && !impl_->filter.AcceptsEveryone() &&
      !impl_->filter.Accepts(arrival.sender, static_cast<socklen_t>(arrival.senderLength))) {
    Count(Fate::NotAllowed);
    return;
  }
  if (arrival.size == 0 || arrival.cut) {
    if (log_)
      log_(Logged{nullptr, arrival.size, arrival.size ? "longer than the receive buffer" : "empty", arrival.sender,
                  arrival.senderLength, arrival.stampNanos});
    Count(Fate::Malformed);
    return;
  }
  arrivalSender_ = arrival.sender;
  arrivalSenderLength_ = arrival.senderLength;
  if (observerWantsSenders_ || discovererWantsSenders_) sender_ = SenderName(arrival.sender, arrival.senderLength);
  stamp_ = arrival.stampNanos;
  if (!arrival.borrowed) {
    HandlePacket(arrival.data, arrival.size, 0);
    return;
  }
  // A copy of exactly the datagram's bytes, not a buffer it lies in: a read past its end then
  // lands outside the allocation, where a memory checker sees it.
  const std::vector<char> packet(arrival.data, arrival.data + arrival.size);
  HandlePacket(packet.data(), packet.size(), 0);
}

bool QOROscSource::SetAllow(const std::vector<std::string>& addresses, std::string& error) {
  const bool set = impl_->filter.Set(addresses, error);
  UpdateSenders();
  return set;
}

void QOROscSource::HandlePacket(const char* data, size_t size, int depth) {
  if (!IsBundle(data, size)) {
    HandleMessage(data, size);
    return;
  }
  // A bundle is dispatched only whole: one cut short or lying about a size is dropped entirely.
  if (depth == 0 && !BundleWellFormed(data, size, 0)) {
    if (log_)
      log_(Logged{nullptr, size, "a bundle whose sizes do not add up", arrivalSender_, arrivalSenderLength_, stamp_});
    Count(Fate::Malformed);
    return;
  }
  const std::int64_t before = traffic_.messages;
  for (size_t at = 16; at < size;) {
    size_t length = BigEndian32(data + at);
    HandlePacket(data + at + 4, length, depth + 1);
    at += 4 + length;
  }
  // A datagram that held no message still has its fate.
  if (depth == 0 && traffic_.messages == before) Count(Fate::EmptyBundle);
}

void QOROscSource::HandleMessage(const char* data, size_t size) {
  // Shown as it lies, before anything is judged: the log's reader judges it itself.
  if (log_) log_(Logged{data, size, nullptr, arrivalSender_, arrivalSenderLength_, stamp_});
  if (size > static_cast<size_t>(MaxMessageBytes)) {
    Count(Fate::Oversized);
    return;
  }
  // An address begins with a slash: what does not is no OSC at all, and that much needs no
  // parsing to see.
  const char* pathEnd = static_cast<const char*>(std::memchr(data, '\0', size));
  if (!pathEnd || data[0] != '/') {
    Count(Fate::Malformed);
    return;
  }
  MessageView view;
  view.listener = listener_;
  view.address = std::string_view(data, static_cast<size_t>(pathEnd - data));
  const QOROscRouteTable::Address* routes = impl_->routes.Find(view.address);
  if (!routes && !observer_ && !discoverAddresses_) {
    Count(Fate::UnknownAddress);
    return;
  }
  // Past here the message is parsed: a routed one, or any one for the observer. A message to
  // an address nobody names keeps that fate even when it does not parse, so that the counts
  // do not depend on whether discovery listens.
  const Fate unparsed = routes ? Fate::Malformed : Fate::UnknownAddress;
  const size_t tagsAt = (static_cast<size_t>(pathEnd - data) / 4 + 1) * 4;
  if (QOROscArguments::PaddedString(data, size) != tagsAt || tagsAt >= size || data[tagsAt] != ',') {
    Count(unparsed);
    return;
  }
  const size_t tagsLength = QOROscArguments::PaddedString(data + tagsAt, size - tagsAt);
  if (tagsLength == 0) {
    Count(unparsed);
    return;
  }
  view.types = std::string_view(data + tagsAt + 1);
  if (view.types.size() > static_cast<size_t>(MaxArguments)) {
    Count(routes ? Fate::Oversized : Fate::UnknownAddress);
    return;
  }
  const size_t argumentsAt = tagsAt + tagsLength;
  QORVRDeviceEvent& event = impl_->event;
  event.Doubles().clear();
  event.Integers().clear();
  event.Booleans().clear();
  if (!QOROscArguments::ReadValues(data + argumentsAt, size - argumentsAt, view.types, event, view.key,
                                   view.keyIsFirstArgument)) {
    Count(unparsed);
    return;
  }
  view.doubles = static_cast<int>(event.Doubles().size());
  view.integers = static_cast<int>(event.Integers().size());
  view.booleans = static_cast<int>(event.Booleans().size());

  // A message no type takes by its key may make a type of its own, which then takes it: the
  // message that made a stream is that stream's first.
  bool full = false;
  const std::vector<QOROscRouteTable::Route>* keyed = routes ? routes->KeyedFor(view.key) : nullptr;
  if (discoverer_) {
    const bool none = !routes || (!keyed && routes->unkeyed.empty() && routes->split.empty());
    const bool newKey = routes && !keyed && view.key && view.keyIsFirstArgument && !routes->split.empty();
    if (none || newKey) {
      if (observerWantsSenders_ || discovererWantsSenders_) view.sender = sender_;
      switch (discoverer_(view)) {
        case Discovered::Made:
          routes = impl_->routes.Find(view.address);
          keyed = routes ? routes->KeyedFor(view.key) : nullptr;
          break;
        case Discovered::Full: full = true; break;
        case Discovered::No: break;
      }
    }
  }

  Fate fate = full ? Fate::DiscoveryFull : Fate::UnknownAddress;
  if (routes) {
    event.SetReceiveTime(stamp_);
    QORVRService& service = QORVRService::Get();
    bool taken = false;
    // The last type's event is the message's own values, moved on rather than copied; the
    // service hands back a spent event's room in its place, so that the next message's
    // values land without an allocation.
    const int takers = routes->TakerCount(keyed);
    int nth = 0;
    // Counted until one is taken: the message's fate is that of the first event taken.
    if (!dryRun_)
      routes->ForEachTakerOf(keyed, [&](const QORString& name) {
        event.SetEventName(name);
        ++traffic_.events;
        const bool pushed = ++nth == takers ? service.Push(std::move(event), !taken) : service.Push(event, !taken);
        if (pushed) taken = true;
      });
    view.routed = takers > 0;
    if (takers > 1) traffic_.shared += takers - 1;
    fate = takers > 0 ? Fate::NotWatched : full ? Fate::DiscoveryFull : Fate::NotMapped;
    if (taken) {
      ++traffic_.messages;  // its fate is the service's to count
    } else {
      Count(fate);
    }
  } else {
    Count(fate);
  }
  if (observer_) {
    view.sender = sender_;
    observer_(view);
  }
}
