/*
 * Parses a host and port, resolves them and opens a non-blocking UDP socket, then passes the
 * reader's batches on to that one address. Forward leaves out what the filter refuses, points at
 * the reader's own buffers instead of copying them, and calls SendBatch until the batch is used
 * up. Open must succeed first: while fd_ is negative, Forward does nothing and SendsTo answers
 * false. The counts are gathered per batch and then added to two atomic totals.
 */
#include "osc/QORDatagramForwarder.h"

#include <cstring>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <netinet/in.h>
#endif

#include "osc/QORSenderFilter.h"

namespace {
// Room for a burst the receiver's side takes a moment to drain; the kernel caps it at its
// wmem_max.
constexpr int SendBufferBytes = 4 << 20;

bool SameAddress(const sockaddr_storage& a, const sockaddr_storage& b) {
  auto v4 = [](const sockaddr_storage& s, in_addr& address, std::uint16_t& port) {
    if (s.ss_family == AF_INET) {
      const auto& in = reinterpret_cast<const sockaddr_in&>(s);
      address = in.sin_addr;
      port = in.sin_port;
      return true;
    }
    if (s.ss_family == AF_INET6) {
      const auto& in6 = reinterpret_cast<const sockaddr_in6&>(s);
      if (!IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) return false;
      // The last four of the sixteen bytes are the IPv4 address, already in network order, so
      // nothing is swapped.
      std::memcpy(&address, in6.sin6_addr.s6_addr + 12, 4);
      port = in6.sin6_port;
      return true;
    }
    return false;
  };
  in_addr aa{}, ba{};
  std::uint16_t ap = 0, bp = 0;
  if (v4(a, aa, ap) && v4(b, ba, bp))
    return ap == bp && (aa.s_addr == ba.s_addr || aa.s_addr == htonl(INADDR_ANY));
  if (a.ss_family == AF_INET6 && b.ss_family == AF_INET6) {
    const auto& a6 = reinterpret_cast<const sockaddr_in6&>(a);
    const auto& b6 = reinterpret_cast<const sockaddr_in6&>(b);
    return a6.sin6_port == b6.sin6_port &&
           (std::memcmp(&a6.sin6_addr, &b6.sin6_addr, sizeof a6.sin6_addr) == 0 || IN6_IS_ADDR_UNSPECIFIED(&a6.sin6_addr));
  }
  return false;
}
}  // namespace

QORDatagramForwarder::~QORDatagramForwarder() {
  if (fd_ >= 0) QORDatagramReader::CloseSocket(fd_);
}

bool QORDatagramForwarder::Open(const std::string& hostAndPort, std::string& error) {
  std::string host, port;
  if (!hostAndPort.empty() && hostAndPort.front() == '[') {
    const size_t close = hostAndPort.find(']');
    // The port's colon must directly follow the bracket: "[::1]:9000" has close at 4, giving host
    // "::1" and port "9000".
    if (close == std::string::npos || close + 1 >= hostAndPort.size() || hostAndPort[close + 1] != ':') {
      error = "'" + hostAndPort + "' is not [ADDR]:PORT";
      return false;
    }
    host = hostAndPort.substr(1, close - 1);
    port = hostAndPort.substr(close + 2);
  } else {
    const size_t colon = hostAndPort.rfind(':');
    // A second colon means a bare IPv6 address, where the port could not be told from the last
    // group.
    if (colon == std::string::npos || colon == 0 || hostAndPort.find(':') != colon) {
      error = "'" + hostAndPort + "' is not HOST:PORT";
      return false;
    }
    host = hostAndPort.substr(0, colon);
    port = hostAndPort.substr(colon + 1);
  }
  int number = 0;
  // A character that is no digit makes number negative, and later digits do not bring it back:
  // "x80" goes -1, -2, -20 and fails the range check below.
  for (char c : port) number = c >= '0' && c <= '9' && number <= 65535 ? number * 10 + (c - '0') : -1;
  if (port.empty() || port.size() > 5 || number < 1 || number > 65535) {
    error = "bad port '" + port + "' in '" + hostAndPort + "' (1 to 65535)";
    return false;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (const int failure = getaddrinfo(host.c_str(), port.c_str(), &hints, &found)) {
    error = "cannot send to " + hostAndPort + ": " + gai_strerror(failure);
    return false;
  }
  if (!found) {
    error = "cannot send to " + hostAndPort + ": no address";
    return false;
  }
  // IPv4 first, as the listener takes it.
  const addrinfo* chosen = found;
  for (const addrinfo* it = found; it; it = it->ai_next)
    if (it->ai_family == AF_INET) {
      chosen = it;
      break;
    }
  const int fd = QORDatagramReader::OpenSocket(chosen->ai_family);
  if (fd < 0) {
    error = "cannot send to " + hostAndPort + ": " + QORDatagramReader::LastError();
    freeaddrinfo(found);
    return false;
  }
  int room = SendBufferBytes;
  setsockopt(static_cast<decltype(socket(0, 0, 0))>(fd), SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&room),
             sizeof room);
  std::memcpy(&to_, chosen->ai_addr, chosen->ai_addrlen);
  toLength_ = static_cast<socklen_t>(chosen->ai_addrlen);
  freeaddrinfo(found);
  // The old socket is closed only now, so an Open that fails leaves the earlier target in use.
  if (fd_ >= 0) QORDatagramReader::CloseSocket(fd_);
  fd_ = fd;
  shown_ = hostAndPort;
  return true;
}

bool QORDatagramForwarder::SendsTo(const sockaddr_storage& bound) const {
  // The bound address first: a socket bound to every address hears what is sent to any.
  return fd_ >= 0 && SameAddress(bound, to_);
}

void QORDatagramForwarder::Forward(const QORDatagramReader& reader, int count, const QORSenderFilter* filter) {
  if (fd_ < 0 || count <= 0) return;
  const QORDatagramReader::Datagram* batch[QORDatagramReader::Batch];
  int n = 0;
  std::int64_t lost = 0;
  for (int i = 0; i < count && i < QORDatagramReader::Batch; ++i) {
    const QORDatagramReader::Datagram& d = reader[i];
    if (filter && !filter->AcceptsEveryone() && !filter->Accepts(d.sender, static_cast<socklen_t>(d.senderLength))) continue;
    if (d.truncated) {
      ++lost;  // only its start was read: it cannot go on unchanged
      continue;
    }
    batch[n++] = &d;
  }
  std::int64_t sent = 0;
  // Each turn moves at forward or ends the loop. Say five datagrams go singly and the third is too
  // large: the first call takes 2, the second takes 0 and counts one lost, the third takes the
  // last 2, so sent is 4 and lost is 1.
  for (int at = 0; at < n;) {
    bool wouldBlock = false;
    const int took = QORDatagramReader::SendBatch(fd_, reinterpret_cast<const sockaddr*>(&to_),
                                                  static_cast<unsigned>(toLength_), batch + at,
                                                  n - at, wouldBlock, &grouped_);
    sent += took;
    at += took;
    if (took > 0) continue;  // stopped short: the next call says why, or goes on
    if (wouldBlock) {
      lost += n - at;  // the buffer is full now: the rest would only wait
      break;
    }
    ++lost;  // this one alone was refused (too large, no route): the next may pass
    ++at;
  }
  if (sent) forwarded_.fetch_add(sent, std::memory_order_relaxed);
  if (lost) lost_.fetch_add(lost, std::memory_order_relaxed);
}
