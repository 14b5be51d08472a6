#include "osc/QORDatagramReader.h"

#include <cerrno>
#include <cstring>
#include <ctime>

#include <linux/sock_diag.h>
#include <netinet/in.h>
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

int QORDatagramReader::SendBatch(int fd, const sockaddr* to, unsigned toLength, const Datagram* const* datagrams,
                                 int count, bool& wouldBlock) {
  wouldBlock = false;
  if (count <= 0) return 0;
  mmsghdr headers[Batch];
  iovec parts[Batch];
  const int n = count < Batch ? count : Batch;
  for (int i = 0; i < n; ++i) {
    parts[i] = {const_cast<char*>(datagrams[i]->data), datagrams[i]->size};
    headers[i] = mmsghdr{};
    headers[i].msg_hdr.msg_name = const_cast<sockaddr*>(to);
    headers[i].msg_hdr.msg_namelen = toLength;
    headers[i].msg_hdr.msg_iov = &parts[i];
    headers[i].msg_hdr.msg_iovlen = 1;
  }
  int sent;
  do sent = sendmmsg(fd, headers, static_cast<unsigned>(n), MSG_DONTWAIT | MSG_NOSIGNAL);
  while (sent < 0 && errno == EINTR);
  if (sent < 0) {
    wouldBlock = errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS;
    return 0;
  }
  return sent;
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
