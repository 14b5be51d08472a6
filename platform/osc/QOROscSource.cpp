#include "QOROscSource.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <string_view>
#include <unordered_map>

#include <lo/lo.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "QORSenderFilter.h"
#include "QORVRDeviceEvent.h"
#include "QORVRService.h"

namespace {

// Larger than any UDP datagram, so that nothing is cut short unnoticed.
constexpr size_t PacketBufferBytes = 65536;
// Datagrams taken from the socket by one recvmmsg, each into a buffer of its own. The buffers
// are only address space until a datagram lands in them, and a datagram touches only the pages
// it fills.
constexpr int ReceiveBatch = 32;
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

// liblo's arguments sit at 4-byte offsets, so 64-bit values may be misaligned: copy them out.
template <class T>
T Read(const lo_arg* argument) {
  T value;
  std::memcpy(&value, reinterpret_cast<const char*>(argument), sizeof value);
  return value;
}

// Routes are found by the address as it sits in the packet, without making a string of it.
struct AddressHash {
  using is_transparent = void;
  size_t operator()(std::string_view address) const { return std::hash<std::string_view>{}(address); }
};

// liblo reads a blob's four-byte size before it checks that four bytes are left, and reads it
// from its own copy of exactly the argument bytes: a blob that starts with fewer than four
// bytes left is read past the end of that copy. Walks the arguments as liblo sizes them and
// says whether every blob has room for its size; what liblo refuses safely is left to it.
bool BlobSizesFit(const char* arguments, size_t left, const char* tags) {
  for (; *tags; ++tags) {
    size_t length = 0;
    switch (*tags) {
      case 'T': case 'F': case 'N': case 'I': continue;
      case 'i': case 'f': case 'c': case 'm': length = 4; break;
      case 'h': case 'd': case 't': length = 8; break;
      case 's': case 'S': {
        const char* end = static_cast<const char*>(std::memchr(arguments, '\0', left));
        if (!end) return true;
        length = (static_cast<size_t>(end - arguments) / 4 + 1) * 4;
        break;
      }
      case 'b':
        if (left < 4) return false;
        length = 4 + ((size_t{BigEndian32(arguments)} + 3) & ~size_t{3});
        break;
      default: return true;
    }
    if (length > left) return true;
    arguments += length;
    left -= length;
  }
  return true;
}

int Clamp(std::int64_t value) {
  return static_cast<int>(std::clamp<std::int64_t>(value, std::numeric_limits<int>::min(),
                                                   std::numeric_limits<int>::max()));
}

}  // namespace

struct QOROscSource::Impl {
  struct Route {
    std::optional<std::string> key;
    QORString name;
  };
  // One slot of a receive batch: where recvmmsg puts a datagram, its sender and its
  // ancillary data (the kernel's drop count).
  struct Slot {
    sockaddr_storage sender;
    iovec part;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint32_t)) + CMSG_SPACE(sizeof(timespec))];
  };
  QORSenderFilter filter;
  std::unordered_map<std::string, std::vector<Route>, AddressHash, std::equal_to<>> routes;  // by address
  // Left uninitialised: the kernel writes what is read.
  std::unique_ptr<char[]> buffers = std::make_unique_for_overwrite<char[]>(PacketBufferBytes * ReceiveBatch);
  Slot slots[ReceiveBatch];
  mmsghdr headers[ReceiveBatch];
  QORVRDeviceEvent event;
  std::vector<char> copy;  // HandleDatagram's, from a sender

  Impl() {
    for (int i = 0; i < ReceiveBatch; ++i) slots[i].part = {buffers.get() + PacketBufferBytes * i, PacketBufferBytes};
  }
  // Makes the first count headers ready for a recvmmsg; the kernel overwrites their lengths.
  void Arm(int count) {
    for (int i = 0; i < count; ++i) {
      msghdr& header = headers[i].msg_hdr;
      header = msghdr{};
      header.msg_name = &slots[i].sender;
      header.msg_namelen = sizeof slots[i].sender;
      header.msg_iov = &slots[i].part;
      header.msg_iovlen = 1;
      header.msg_control = slots[i].control;
      header.msg_controllen = sizeof slots[i].control;
      headers[i].msg_len = 0;
    }
  }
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

  int lastErrno = 0;
  for (addrinfo* candidate : candidates) {
    int fd = socket(candidate->ai_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      lastErrno = errno;
      continue;
    }
    // Asked before bind, so that a burst arriving at once already finds the room.
    int requested = std::max(options.receiveBufferBytes, 0);
    if (requested > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &requested, sizeof requested);
    if (bind(fd, candidate->ai_addr, candidate->ai_addrlen) != 0) {
      lastErrno = errno;
      ::close(fd);
      continue;
    }
    fd_ = fd;
    break;
  }
  freeaddrinfo(found);
  if (fd_ < 0) {
    error = "cannot listen on " + host + ":" + service + ": " + std::strerror(lastErrno ? lastErrno : EADDRNOTAVAIL);
    return false;
  }

  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &length) == 0) {
    if (bound.ss_family == AF_INET) port = ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    if (bound.ss_family == AF_INET6) port = ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
  }
  int granted = 0;
  length = sizeof granted;
  receiveBufferBytes_ = getsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &granted, &length) == 0 ? granted : 0;
  int on = 1;
  setsockopt(fd_, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);  // a count where the kernel keeps one
  setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  bound_ = bound;

  host_ = host;
  port_ = port;
  packetsPerCall_ = std::max(options.packetsPerCall, 1);
  impl_->filter = std::move(filter);
  stats_ = Stats{};
  SetMap(map);
  return true;
}

void QOROscSource::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  port_ = 0;
}

void QOROscSource::SetMap(const QORDeviceMap& map) {
  map_ = map;
  impl_->routes.clear();
  for (const auto& driver : map_.drivers)
    for (const auto& event : driver.events)
      impl_->routes[event.address].push_back(Impl::Route{event.key, QORString(event.name)});
}

bool QOROscSource::Declare(std::string& error) const {
  QORDeviceMap declared = map_;
  declared.broker = {host_, port_};
  return declared.Declare(error);
}

QOROscSource::Stats QOROscSource::GetStats() const {
  Stats stats = stats_;
  stats.queueDropped = QORVRService::Get().GetStats().dropped;
  return stats;
}

int QOROscSource::ReceiveAvailable() {
  if (fd_ < 0) return 0;
  int read = 0;
  while (read < packetsPerCall_) {
    const int wanted = std::min(ReceiveBatch, packetsPerCall_ - read);
    impl_->Arm(wanted);
    // MSG_TRUNC: each length is the datagram's own, so that one cut short shows.
    const int got = recvmmsg(fd_, impl_->headers, static_cast<unsigned>(wanted), MSG_TRUNC | MSG_DONTWAIT, nullptr);
    if (got < 0) {
      if (errno == EINTR) continue;
      break;  // drained (EAGAIN), or an error the next readiness will show again
    }
    for (int i = 0; i < got; ++i) {
      msghdr& header = impl_->headers[i].msg_hdr;
      const size_t size = impl_->headers[i].msg_len;
      ++read;
      ++stats_.packets;
      std::int64_t stamp = 0;
      for (cmsghdr* c = CMSG_FIRSTHDR(&header); c; c = CMSG_NXTHDR(&header, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) {
          std::uint32_t dropped;
          std::memcpy(&dropped, CMSG_DATA(c), sizeof dropped);
          stats_.socketDropped = dropped;
        }
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
          timespec at;
          std::memcpy(&at, CMSG_DATA(c), sizeof at);
          stamp = std::int64_t{at.tv_sec} * 1'000'000'000 + at.tv_nsec;
        }
      }
      impl_->event.SetReceiveTime(stamp);
      if (tap_)
        tap_(Datagram{header.msg_iov->iov_base, std::min(size, PacketBufferBytes), impl_->slots[i].sender, bound_, stamp});
      if (!impl_->filter.Accepts(reinterpret_cast<sockaddr*>(header.msg_name), header.msg_namelen)) {
        ++stats_.notAllowed;
        continue;
      }
      if (size == 0 || size > PacketBufferBytes || (header.msg_flags & MSG_TRUNC)) {
        ++stats_.malformed;
        continue;
      }
      HandlePacket(static_cast<char*>(header.msg_iov->iov_base), size, 0);
    }
    if (got < wanted) break;  // the socket held no more
  }
  return read;
}

void QOROscSource::HandleDatagram(const void* data, size_t size) {
  ++stats_.packets;
  if (size == 0 || size > PacketBufferBytes) {
    ++stats_.malformed;
    return;
  }
  // A copy of exactly the datagram's bytes, not the receive buffer: a read past its end then
  // lands outside the allocation, where a memory checker sees it.
  std::vector<char> packet(static_cast<const char*>(data), static_cast<const char*>(data) + size);
  HandlePacket(packet.data(), packet.size(), 0);
}

void QOROscSource::HandleDatagram(const void* data, size_t size, const sockaddr_storage& sender,
                                  std::int64_t stampNanos) {
  ++stats_.packets;
  if (!impl_->filter.Accepts(reinterpret_cast<const sockaddr*>(&sender), sizeof sender)) {
    ++stats_.notAllowed;
    return;
  }
  if (size == 0 || size > PacketBufferBytes) {
    ++stats_.malformed;
    return;
  }
  impl_->event.SetReceiveTime(stampNanos);
  // Into a buffer kept between calls: a replay feeds millions.
  impl_->copy.assign(static_cast<const char*>(data), static_cast<const char*>(data) + size);
  HandlePacket(impl_->copy.data(), size, 0);
}

bool QOROscSource::SetAllow(const std::vector<std::string>& addresses, std::string& error) {
  return impl_->filter.Set(addresses, error);
}

void QOROscSource::HandlePacket(char* data, size_t size, int depth) {
  if (!IsBundle(data, size)) {
    HandleMessage(data, size);
    return;
  }
  // A bundle is dispatched only whole: one cut short or lying about a size is dropped entirely.
  if (depth == 0 && !BundleWellFormed(data, size, 0)) {
    ++stats_.malformed;
    return;
  }
  for (size_t at = 16; at < size;) {
    size_t length = BigEndian32(data + at);
    HandlePacket(data + at + 4, length, depth + 1);
    at += 4 + length;
  }
}

void QOROscSource::HandleMessage(char* data, size_t size) {
  if (size > static_cast<size_t>(MaxMessageBytes)) {
    ++stats_.oversized;
    return;
  }
  const char* pathEnd = static_cast<const char*>(std::memchr(data, '\0', size));
  if (!pathEnd) {
    ++stats_.malformed;
    return;
  }
  // Count the type tags before liblo allocates anything for them.
  size_t tagsAt = (static_cast<size_t>(pathEnd - data) + 4) & ~size_t{3};
  if (tagsAt < size && data[tagsAt] == ',') {
    const void* tagsEnd = std::memchr(data + tagsAt, '\0', size - tagsAt);
    if (tagsEnd && static_cast<const char*>(tagsEnd) - (data + tagsAt) - 1 > MaxArguments) {
      ++stats_.oversized;
      return;
    }
    const size_t argumentsAt =
        tagsEnd ? (static_cast<size_t>(static_cast<const char*>(tagsEnd) - data) + 4) & ~size_t{3} : size + 1;
    if (argumentsAt <= size && !BlobSizesFit(data + argumentsAt, size - argumentsAt, data + tagsAt + 1)) {
      ++stats_.malformed;
      return;
    }
  }
  int result = 0;
  std::unique_ptr<void, void (*)(lo_message)> owned(lo_message_deserialise(data, size, &result), lo_message_free);
  lo_message message = owned.get();
  if (!message) {
    ++stats_.malformed;
    return;
  }
  ++stats_.messages;

  MessageView view;
  view.address = std::string_view(data, static_cast<size_t>(pathEnd - data));
  const char* types = lo_message_get_types(message);
  int argc = lo_message_get_argc(message);
  lo_arg** argv = lo_message_get_argv(message);
  view.types = std::string_view(types ? types : "", types ? std::strlen(types) : 0);

  QORVRDeviceEvent& event = impl_->event;
  event.Doubles().clear();
  event.Integers().clear();
  event.Booleans().clear();
  for (int i = 0; i < argc && types && types[i]; ++i) {
    switch (types[i]) {
      case LO_FLOAT: event.Doubles().push_back(Read<float>(argv[i])); break;
      case LO_DOUBLE: event.Doubles().push_back(Read<double>(argv[i])); break;
      case LO_INT32: event.Integers().push_back(Read<std::int32_t>(argv[i])); break;
      case LO_INT64: event.Integers().push_back(Clamp(Read<std::int64_t>(argv[i]))); break;
      case LO_TRUE: event.Booleans().push_back(1); break;
      case LO_FALSE: event.Booleans().push_back(0); break;
      case LO_STRING:
      case LO_SYMBOL:
        if (!view.key) {
          view.key = std::string_view(reinterpret_cast<const char*>(argv[i]));
          view.keyIsFirstArgument = i == 0;
        }
        break;
      default: break;  // blobs, time tags, colours, MIDI, nil, impulse: not values
    }
  }
  view.doubles = static_cast<int>(event.Doubles().size());
  view.integers = static_cast<int>(event.Integers().size());
  view.booleans = static_cast<int>(event.Booleans().size());

  auto found = impl_->routes.find(view.address);
  if (found != impl_->routes.end()) {
    for (const auto& route : found->second) {
      if (route.key && (!view.key || *view.key != *route.key)) continue;
      event.SetEventName(route.name);
      QORVRService::Get().Push(event);
      ++stats_.pushed;
      view.routed = true;
    }
  }
  if (!view.routed) ++stats_.unrouted;
  if (observer_) observer_(view);
}
