#include "osc/QORDatagramReader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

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

void QORDatagramReader::Prepare(int fd) {
  int on = 1;
  // Both are best effort: without them the stamps are 0 and the drops unknown.
  setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
  setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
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
