#include "osc/QORDatagramReader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#include <mswsock.h>

#include <system_error>

namespace {

bool StartWinsock() {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

SOCKET Handle(int fd) { return static_cast<SOCKET>(static_cast<unsigned>(fd)); }

// The system time now, in nanoseconds since 1970, as precise as Windows keeps it (about 100 ns).
std::int64_t SystemNanosNow() {
  FILETIME now;
  GetSystemTimePreciseAsFileTime(&now);
  const std::int64_t ticks = static_cast<std::int64_t>((std::uint64_t{now.dwHighDateTime} << 32) | now.dwLowDateTime);
  constexpr std::int64_t From1601To1970 = 116444736000000000;  // in 100 ns ticks
  return (ticks - From1601To1970) * 100;
}

// The stack's receive stamps are performance-counter readings: told in system time by the
// offset between the two clocks, taken once.
std::int64_t CounterToSystemNanos(std::uint64_t counter) {
  static const auto offset = [] {
    LARGE_INTEGER frequency, now;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&now);
    const std::int64_t system = SystemNanosNow();
    struct Offset {
      std::int64_t frequency, counter, system;
    };
    return Offset{frequency.QuadPart, now.QuadPart, system};
  }();
  const std::int64_t ticks = static_cast<std::int64_t>(counter) - offset.counter;
  const std::int64_t seconds = ticks / offset.frequency;
  const std::int64_t rest = ticks % offset.frequency;
  return offset.system + seconds * 1'000'000'000 + rest * 1'000'000'000 / offset.frequency;
}

// The receive stamps of Windows 10 2004 and later, named here since the headers offer them only
// to programs that require that version: asked for on an older one, the call just fails.
struct TimestampingConfig {
  ULONG flags;
  USHORT txTimestampsBuffered;
};
constexpr ULONG TimestampingReceive = 0x1;
constexpr DWORD TimestampingControl = _WSAIOW(IOC_VENDOR, 235);
// The control message that carries the stack's stamp (SO_TIMESTAMP, a counter reading).
constexpr int TimestampMessage = 0x300A;

LPFN_WSARECVMSG FindRecvMsg(SOCKET s) {
  LPFN_WSARECVMSG found = nullptr;
  GUID id = WSAID_WSARECVMSG;
  DWORD bytes = 0;
  if (WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id, &found, sizeof found, &bytes, nullptr, nullptr) != 0)
    return nullptr;
  return found;
}

}  // namespace

struct QORDatagramReader::Impl {
  struct Slot {
    sockaddr_storage sender;
    alignas(WSACMSGHDR) char control[WSA_CMSG_SPACE(sizeof(std::uint64_t))];
  };
  std::unique_ptr<char[]> buffers = std::make_unique_for_overwrite<char[]>(BufferBytes * Batch);
  Slot slots[Batch];
  Datagram datagrams[Batch];
  // WSARecvMsg is an extension found through the socket; found again when the socket changes.
  SOCKET socket = INVALID_SOCKET;
  LPFN_WSARECVMSG recvMsg = nullptr;
};

QORDatagramReader::QORDatagramReader() : impl_(std::make_unique<Impl>()) {}
QORDatagramReader::~QORDatagramReader() = default;

int QORDatagramReader::OpenSocket(int family) {
  if (!StartWinsock()) return -1;
  const SOCKET s = WSASocketW(family, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return -1;
  u_long on = 1;
  ioctlsocket(s, static_cast<long>(FIONBIO), &on);
  // Without this, a datagram sent earlier to a port nobody listened on makes the next read
  // fail with "connection reset" (an ICMP answer), which UDP on other systems never does.
  BOOL off = FALSE;
  DWORD bytes = 0;
  WSAIoctl(s, SIO_UDP_CONNRESET, &off, sizeof off, nullptr, 0, &bytes, nullptr, nullptr);
  return static_cast<int>(s);
}

void QORDatagramReader::CloseSocket(int fd) {
  if (fd >= 0) closesocket(Handle(fd));
}

std::string QORDatagramReader::LastError() {
  return std::system_category().message(WSAGetLastError());
}

bool QORDatagramReader::Prepare(int fd) {
  // Where the stack gives no stamps (before Windows 10 2004, or Wine), Read stamps at the read.
  TimestampingConfig config{};
  config.flags = TimestampingReceive;
  DWORD bytes = 0;
  return WSAIoctl(Handle(fd), TimestampingControl, &config, sizeof config, nullptr, 0, &bytes, nullptr, nullptr) == 0;
}

int QORDatagramReader::Read(int fd, int max, bool senders) {
  const int wanted = max < Batch ? (max > 0 ? max : 0) : Batch;
  if (wanted == 0) return 0;
  const SOCKET s = Handle(fd);
  if (impl_->socket != s) {
    impl_->socket = s;
    impl_->recvMsg = FindRecvMsg(s);
  }
  if (!impl_->recvMsg) return 0;
  int got = 0;
  while (got < wanted) {
    Impl::Slot& slot = impl_->slots[got];
    WSABUF part{static_cast<ULONG>(BufferBytes), impl_->buffers.get() + BufferBytes * static_cast<size_t>(got)};
    WSAMSG message{};
    message.name = senders ? reinterpret_cast<sockaddr*>(&slot.sender) : nullptr;
    message.namelen = senders ? static_cast<INT>(sizeof slot.sender) : 0;
    message.lpBuffers = &part;
    message.dwBufferCount = 1;
    message.Control = WSABUF{static_cast<ULONG>(sizeof slot.control), slot.control};
    DWORD bytes = 0;
    bool truncated = false;
    if (impl_->recvMsg(s, &message, &bytes, nullptr, nullptr) != 0) {
      if (WSAGetLastError() != WSAEMSGSIZE) break;  // none waits, or a failure the next readiness shows again
      truncated = true;
    }
    const std::int64_t readAt = SystemNanosNow();
    Datagram& datagram = impl_->datagrams[got];
    datagram.data = part.buf;
    // Windows does not say how long a datagram cut short was: at least a whole buffer.
    datagram.size = truncated ? BufferBytes + 1 : bytes;
    datagram.truncated = truncated || (message.dwFlags & MSG_TRUNC) != 0;
    datagram.sender = senders ? reinterpret_cast<const sockaddr*>(&slot.sender) : nullptr;
    datagram.senderLength = senders ? static_cast<unsigned>(message.namelen) : 0;
    datagram.receiveNanos = 0;
    for (WSACMSGHDR* c = WSA_CMSG_FIRSTHDR(&message); c; c = WSA_CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == TimestampMessage &&
          c->cmsg_len >= WSA_CMSG_LEN(sizeof(std::uint64_t))) {
        std::uint64_t counter;
        std::memcpy(&counter, WSA_CMSG_DATA(c), sizeof counter);
        datagram.receiveNanos = CounterToSystemNanos(counter);
      }
    }
    datagram.stampedAtRead = datagram.receiveNanos == 0;
    if (datagram.stampedAtRead) datagram.receiveNanos = readAt;
    ++got;
  }
  return got;
}

int QORDatagramReader::SendBatch(int fd, const Outgoing* datagrams, int count) {
  int sent = 0;
  for (; sent < count; ++sent) {
    const Outgoing& d = datagrams[sent];
    if (sendto(Handle(fd), static_cast<const char*>(d.data), static_cast<int>(d.size), 0, d.to,
               static_cast<int>(d.toLength)) < 0)
      break;
  }
  return sent;
}

// Windows has no batched send: one non-blocking send each, stopping at the first refused.
int QORDatagramReader::SendBatch(int fd, const sockaddr* to, unsigned toLength, const Datagram* const* datagrams,
                                 int count, bool& wouldBlock, bool* grouped) {
  if (grouped) *grouped = false;
  wouldBlock = false;
  int sent = 0;
  for (; sent < count && sent < Batch; ++sent) {
    const Datagram& d = *datagrams[sent];
    if (sendto(Handle(fd), d.data, static_cast<int>(d.size), 0, to, static_cast<int>(toLength)) < 0) {
      if (sent == 0) wouldBlock = WSAGetLastError() == WSAEWOULDBLOCK;
      break;
    }
  }
  return sent;
}

std::optional<std::uint32_t> QORDatagramReader::AskDrops(int) { return std::nullopt; }

void QORDatagramReader::UpdateDrops(int) {}

const QORDatagramReader::Datagram& QORDatagramReader::operator[](int index) const { return impl_->datagrams[index]; }

// A loopback UDP socket connected to itself: a ring is a byte sent to it, readable until
// Quiet reads every ring there is.
QORDatagramReader::Doorbell::Doorbell() {
  const int fd = OpenSocket(AF_INET);
  if (fd < 0) return;
  sockaddr_in self{};
  self.sin_family = AF_INET;
  self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof self;
  const SOCKET s = Handle(fd);
  if (bind(s, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&self), &length) != 0 ||
      connect(s, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0) {
    CloseSocket(fd);
    return;
  }
  fd_ = fd;
}

QORDatagramReader::Doorbell::~Doorbell() { CloseSocket(fd_); }

void QORDatagramReader::Doorbell::Ring() {
  const char one = 1;
  send(Handle(fd_), &one, 1, 0);
}

void QORDatagramReader::Doorbell::Quiet() {
  char rings[64];
  while (recv(Handle(fd_), rings, sizeof rings, 0) > 0) {
  }
}

bool QORDatagramReader::WaitReadable(int fd, const Doorbell& stop) {
  for (;;) {
    WSAPOLLFD watch[2] = {{Handle(fd), POLLRDNORM, 0}, {Handle(stop.Fd()), POLLRDNORM, 0}};
    if (WSAPoll(watch, 2, -1) < 0) return false;  // a socket gone: nothing more to read
    if (watch[1].revents) return false;
    if (watch[0].revents) return true;
  }
}

bool QORDatagramReader::WaitReadable(int fd, int timeoutMillis) {
  WSAPOLLFD watch{Handle(fd), POLLRDNORM, 0};
  return WSAPoll(&watch, 1, timeoutMillis) > 0;
}

bool QORDatagramReader::WaitRung(const Doorbell& bell, int milliseconds) {
  WSAPOLLFD watch{Handle(bell.Fd()), POLLRDNORM, 0};
  return WSAPoll(&watch, 1, milliseconds) > 0 && (watch.revents & POLLRDNORM);
}

bool QORDatagramReader::WaitAnyReadable(const std::vector<int>& fds, std::vector<bool>& ready, int timeoutMillis) {
  std::vector<WSAPOLLFD> watch;
  for (int fd : fds) watch.push_back({Handle(fd), POLLRDNORM, 0});
  ready.assign(fds.size(), false);
  if (WSAPoll(watch.data(), static_cast<ULONG>(watch.size()), timeoutMillis) <= 0) return false;
  for (size_t i = 0; i < watch.size(); ++i) ready[i] = watch[i].revents != 0;
  return true;
}

// Windows delivers no signals to threads: Ctrl-C and the console's close come to a handler
// on a thread of their own (SetConsoleCtrlHandler), so any thread will do.
std::thread QORDatagramReader::StartThread(std::function<void()> body) { return std::thread(std::move(body)); }

#else
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

struct QORDatagramReader::Impl {
  // Where recvmmsg puts one datagram, its sender and its ancillary data: the drop count and
  // the stamp, both of which the kernel may attach to the same datagram.
  struct Slot {
    sockaddr_storage sender;
    iovec part;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint32_t)) + CMSG_SPACE(sizeof(timespec))];
  };
  // Left uninitialised: the kernel writes what is read. Only address space until a datagram
  // lands in it, and a datagram touches only the pages it fills.
  std::unique_ptr<char[]> buffers = std::make_unique_for_overwrite<char[]>(BufferBytes * Batch);
  Slot slots[Batch];
  mmsghdr headers[Batch];
  Datagram datagrams[Batch];

  Impl() {
    for (std::size_t i = 0; i < Batch; ++i) slots[i].part = {buffers.get() + BufferBytes * i, BufferBytes};
  }
  void Arm(int count, bool senders) {
    for (int i = 0; i < count; ++i) {
      msghdr& header = headers[i].msg_hdr;
      header = msghdr{};
      header.msg_name = senders ? &slots[i].sender : nullptr;
      header.msg_namelen = senders ? sizeof slots[i].sender : 0;
      header.msg_iov = &slots[i].part;
      header.msg_iovlen = 1;
      header.msg_control = slots[i].control;
      header.msg_controllen = sizeof slots[i].control;
      headers[i].msg_len = 0;
    }
  }
};

QORDatagramReader::QORDatagramReader() : impl_(std::make_unique<Impl>()) {}
QORDatagramReader::~QORDatagramReader() = default;

bool QORDatagramReader::Prepare(int fd) {
  int on = 1;
  // Both are best effort: without them the stamps are 0 and the drops unknown.
  setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
  return setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) == 0;
}

int QORDatagramReader::Read(int fd, int max, bool senders) {
  const int wanted = max < Batch ? (max > 0 ? max : 0) : Batch;
  if (wanted == 0) return 0;
  impl_->Arm(wanted, senders);
  int got;
  // MSG_TRUNC: each length is the datagram's own, so that one cut short shows.
  do got = recvmmsg(fd, impl_->headers, static_cast<unsigned>(wanted), MSG_TRUNC | MSG_DONTWAIT, nullptr);
  while (got < 0 && errno == EINTR);
  if (got <= 0) return 0;
  for (int i = 0; i < got; ++i) {
    msghdr& header = impl_->headers[i].msg_hdr;
    Datagram& datagram = impl_->datagrams[i];
    datagram.data = static_cast<const char*>(header.msg_iov->iov_base);
    datagram.size = impl_->headers[i].msg_len;
    datagram.truncated = (header.msg_flags & MSG_TRUNC) != 0 || datagram.size > BufferBytes;
    datagram.sender = senders ? reinterpret_cast<const sockaddr*>(header.msg_name) : nullptr;
    datagram.senderLength = senders ? header.msg_namelen : 0;
    datagram.receiveNanos = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&header); c; c = CMSG_NXTHDR(&header, c)) {
      if (c->cmsg_level != SOL_SOCKET) continue;
      if (c->cmsg_type == SO_RXQ_OVFL && c->cmsg_len >= CMSG_LEN(sizeof(std::uint32_t))) {
        std::uint32_t dropped;
        std::memcpy(&dropped, CMSG_DATA(c), sizeof dropped);
        kernelDropped_ = dropped;
      } else if (c->cmsg_type == SCM_TIMESTAMPNS && c->cmsg_len >= CMSG_LEN(sizeof(timespec))) {
        timespec stamp;
        std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
        datagram.receiveNanos = static_cast<std::int64_t>(stamp.tv_sec) * 1'000'000'000 + stamp.tv_nsec;
      }
    }
  }
  return got;
}

namespace {
// One send of a run of equal datagrams, handed to the kernel as one buffer it cuts (UDP
// segmentation offload): on loopback, and wherever the device segments, the run crosses the
// stack once instead of once a datagram, and the receiver is woken once. Each datagram still
// arrives whole and alone. Runs stay under the kernel's bounds: 64 segments, one IP packet.
constexpr int MostSegments = 64;
constexpr size_t MostRunBytes = 65000;
// Larger datagrams go alone: a segment over the path's MTU is refused, and one that large gains
// little from company.
constexpr size_t MostSegmentBytes = 1400;
}  // namespace

int QORDatagramReader::SendBatch(int fd, const sockaddr* to, unsigned toLength, const Datagram* const* datagrams,
                                 int count, bool& wouldBlock, bool* grouped) {
  wouldBlock = false;
  if (count <= 0) return 0;
  struct Send {
    int first = 0, datagrams = 0;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))];
  };
  mmsghdr headers[Batch];
  Send sends[Batch];
  iovec parts[Batch];
  const int n = count < Batch ? count : Batch;
  int messages = 0;
  for (int i = 0; i < n; ++i) {
    parts[i] = {const_cast<char*>(datagrams[i]->data), datagrams[i]->size};
    const size_t size = datagrams[i]->size;
    Send* last = messages ? &sends[messages - 1] : nullptr;
    if (grouped && *grouped && last && size > 0 && size <= MostSegmentBytes && datagrams[last->first]->size == size &&
        last->datagrams < MostSegments && (static_cast<size_t>(last->datagrams) + 1) * size <= MostRunBytes) {
      ++last->datagrams;
      continue;
    }
    sends[messages].first = i;
    sends[messages].datagrams = 1;
    ++messages;
  }
  for (int m = 0; m < messages; ++m) {
    Send& send = sends[m];
    msghdr& header = headers[m].msg_hdr;
    header = msghdr{};
    headers[m].msg_len = 0;
    header.msg_name = const_cast<sockaddr*>(to);
    header.msg_namelen = toLength;
    header.msg_iov = &parts[send.first];
    header.msg_iovlen = static_cast<size_t>(send.datagrams);
    if (send.datagrams > 1) {
      header.msg_control = send.control;
      header.msg_controllen = sizeof send.control;
      cmsghdr* c = CMSG_FIRSTHDR(&header);
      c->cmsg_level = SOL_UDP;
      c->cmsg_type = UDP_SEGMENT;
      c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
      const auto segment = static_cast<std::uint16_t>(datagrams[send.first]->size);
      std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
    }
  }
  int sent;
  do sent = sendmmsg(fd, headers, static_cast<unsigned>(messages), MSG_DONTWAIT | MSG_NOSIGNAL);
  while (sent < 0 && errno == EINTR);
  int taken = 0;
  for (int m = 0; m < std::max(sent, 0); ++m) taken += sends[m].datagrams;
  if (sent >= 0 && sent < messages) {
    // The refusal's reason comes with the next call, which starts at the refused one.
    return taken;
  }
  if (sent < 0) {
    const int failure = errno;
    // A system or a path that does not segment refuses the grouped send itself: never again
    // on this socket, and this batch goes datagram by datagram.
    if (grouped && *grouped && sends[0].datagrams > 1 && (failure == EINVAL || failure == EIO || failure == ENOTSUP ||
                                                           failure == EOPNOTSUPP || failure == EMSGSIZE)) {
      *grouped = false;
      return SendBatch(fd, to, toLength, datagrams, count, wouldBlock, grouped);
    }
    wouldBlock = failure == EAGAIN || failure == EWOULDBLOCK || failure == ENOBUFS;
    return 0;
  }
  return taken;
}

std::optional<std::uint32_t> QORDatagramReader::AskDrops(int fd) {
  std::uint32_t info[SK_MEMINFO_VARS] = {};
  socklen_t length = sizeof info;
  if (fd < 0 || getsockopt(fd, SOL_SOCKET, SO_MEMINFO, info, &length) != 0) return std::nullopt;
  if (length < sizeof(std::uint32_t) * (SK_MEMINFO_DROPS + 1)) return std::nullopt;
  return info[SK_MEMINFO_DROPS];
}

void QORDatagramReader::UpdateDrops(int fd) {
  const std::optional<std::uint32_t> asked = AskDrops(fd);
  // The count only grows: never let an older report win over a newer one.
  if (asked && (!kernelDropped_ || *asked > *kernelDropped_)) kernelDropped_ = asked;
}

const QORDatagramReader::Datagram& QORDatagramReader::operator[](int index) const { return impl_->datagrams[index]; }

QORDatagramReader::Doorbell::Doorbell() : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

QORDatagramReader::Doorbell::~Doorbell() {
  if (fd_ >= 0) ::close(fd_);
}

void QORDatagramReader::Doorbell::Ring() {
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t written = ::write(fd_, &one, sizeof one);
}

void QORDatagramReader::Doorbell::Quiet() {
  std::uint64_t count;
  [[maybe_unused]] ssize_t got = ::read(fd_, &count, sizeof count);
}

bool QORDatagramReader::WaitReadable(int fd, const Doorbell& stop) {
  pollfd watch[2] = {{fd, POLLIN, 0}, {stop.Fd(), POLLIN, 0}};
  for (;;) {
    if (poll(watch, 2, -1) < 0) continue;  // interrupted: wait again
    if (watch[1].revents) return false;
    if (watch[0].revents) return true;
  }
}

bool QORDatagramReader::WaitRung(const Doorbell& bell, int milliseconds) {
  pollfd watch{bell.Fd(), POLLIN, 0};
  return poll(&watch, 1, milliseconds) > 0 && (watch.revents & POLLIN);
}

std::thread QORDatagramReader::StartThread(std::function<void()> body) {
  sigset_t all, before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  struct Restore {
    sigset_t& mask;
    ~Restore() { pthread_sigmask(SIG_SETMASK, &mask, nullptr); }
  } restore{before};
  return std::thread(std::move(body));
}

int QORDatagramReader::OpenSocket(int family) { return socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0); }

void QORDatagramReader::CloseSocket(int fd) {
  if (fd >= 0) ::close(fd);
}

std::string QORDatagramReader::LastError() { return std::strerror(errno); }

int QORDatagramReader::SendBatch(int fd, const Outgoing* datagrams, int count) {
  constexpr int Most = 64;
  mmsghdr headers[Most];
  iovec parts[Most];
  int sent = 0;
  while (sent < count) {
    const int now = count - sent < Most ? count - sent : Most;
    for (int i = 0; i < now; ++i) {
      const Outgoing& d = datagrams[sent + i];
      parts[i] = {const_cast<void*>(d.data), d.size};
      headers[i] = mmsghdr{};
      headers[i].msg_hdr.msg_name = const_cast<sockaddr*>(d.to);
      headers[i].msg_hdr.msg_namelen = d.toLength;
      headers[i].msg_hdr.msg_iov = &parts[i];
      headers[i].msg_hdr.msg_iovlen = 1;
    }
    int got;
    do got = sendmmsg(fd, headers, static_cast<unsigned>(now), MSG_DONTWAIT);
    while (got < 0 && errno == EINTR);
    if (got <= 0) break;
    sent += got;
    if (got < now) break;
  }
  return sent;
}

bool QORDatagramReader::WaitReadable(int fd, int timeoutMillis) {
  pollfd watch{fd, POLLIN, 0};
  return poll(&watch, 1, timeoutMillis) > 0;
}

bool QORDatagramReader::WaitAnyReadable(const std::vector<int>& fds, std::vector<bool>& ready, int timeoutMillis) {
  std::vector<pollfd> watch;
  for (int fd : fds) watch.push_back({fd, POLLIN, 0});
  ready.assign(fds.size(), false);
  if (poll(watch.data(), watch.size(), timeoutMillis) <= 0) return false;
  for (size_t i = 0; i < watch.size(); ++i) ready[i] = watch[i].revents != 0;
  return true;
}
#endif
