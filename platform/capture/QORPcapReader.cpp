#include "capture/QORPcapReader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <netinet/in.h>
#include <pcap/pcap.h>
#include <sys/stat.h>

namespace {

constexpr std::uint16_t EtherIpv4 = 0x0800;
constexpr std::uint16_t EtherIpv6 = 0x86dd;
constexpr std::uint8_t Udp = 17;

std::uint16_t Get16(const unsigned char* at) { return static_cast<std::uint16_t>((at[0] << 8) | at[1]); }

std::uint32_t Get32(const unsigned char* at, bool bigEndian) {
  return bigEndian ? (std::uint32_t{at[0]} << 24) | (std::uint32_t{at[1]} << 16) | (std::uint32_t{at[2]} << 8) | at[3]
                   : (std::uint32_t{at[3]} << 24) | (std::uint32_t{at[2]} << 16) | (std::uint32_t{at[1]} << 8) | at[0];
}

// BSD loopback's address family, as the capturing system numbered it: IPv4 is 2 everywhere,
// IPv6 is 24, 28 or 30 on the BSDs and 10 on Linux.
std::uint16_t FamilyToEtherType(std::uint32_t family) {
  if (family == 2) return EtherIpv4;
  if (family == 10 || family == 24 || family == 28 || family == 30) return EtherIpv6;
  return 0;
}

bool Supported(int link) {
  switch (link) {
    case DLT_EN10MB: case DLT_NULL: case DLT_LOOP: case DLT_LINUX_SLL: case DLT_LINUX_SLL2:
    case DLT_RAW: case DLT_IPV4: case DLT_IPV6:
      return true;
    default:
      return false;
  }
}

void SetV4(sockaddr_storage& to, const unsigned char* address, std::uint16_t port) {
  to = sockaddr_storage{};
  auto& in = reinterpret_cast<sockaddr_in&>(to);
  in.sin_family = AF_INET;
  std::memcpy(&in.sin_addr, address, 4);
  in.sin_port = htons(port);
}

void SetV6(sockaddr_storage& to, const unsigned char* address, std::uint16_t port) {
  to = sockaddr_storage{};
  auto& in6 = reinterpret_cast<sockaddr_in6&>(to);
  in6.sin6_family = AF_INET6;
  std::memcpy(&in6.sin6_addr, address, 16);
  in6.sin6_port = htons(port);
}

}  // namespace

QORPcapReader::QORPcapReader() = default;

QORPcapReader::~QORPcapReader() { Close(); }

bool QORPcapReader::Open(const std::string& path, std::string& error) {
  Close();
  counts_ = Counts{};
  truncation_.clear();
  // "-" is standard input, as libpcap reads it: a pipe from a capture running elsewhere.
  struct stat status {};
  if (path == "-") {
    if (fstat(0, &status) != 0) status = {};
  } else if (stat(path.c_str(), &status) != 0) {
    error = path + ": " + std::strerror(errno);
    return false;
  }
  if (S_ISDIR(status.st_mode)) {
    error = path + ": is a directory, not a capture";
    return false;
  }
  if (S_ISREG(status.st_mode) && status.st_size > MaxInputBytes) {
    error = path + ": " + std::to_string(status.st_size) + " bytes, over the limit of " +
            std::to_string(MaxInputBytes) + " bytes for an input file";
    return false;
  }
  char message[PCAP_ERRBUF_SIZE] = {};
  pcap_t* pcap = pcap_open_offline_with_tstamp_precision(path.c_str(), PCAP_TSTAMP_PRECISION_NANO, message);
  if (!pcap) {
    const std::string said = message;
    if (said.find("truncated") != std::string::npos)
      error = path + ": a truncated capture (" + said + ")";
    else if (said.find("unknown file format") != std::string::npos)
      error = path + ": not a pcap or pcapng capture";
    else
      error = path + ": cannot read the capture: " + said;
    return false;
  }
  const int link = pcap_datalink(pcap);
  if (!Supported(link)) {
    const char* name = pcap_datalink_val_to_name(link);
    error = path + ": unsupported link type " + (name ? name : std::to_string(link)) +
            " (Ethernet, loopback, Linux cooked and raw IP are read)";
    pcap_close(pcap);
    return false;
  }
  pcap_ = pcap;
  link_ = link;
  return true;
}

void QORPcapReader::Close() {
  if (pcap_) pcap_close(static_cast<pcap_t*>(pcap_));
  pcap_ = nullptr;
}

std::string QORPcapReader::LinkName() const {
  const char* name = pcap_datalink_val_to_name(link_);
  return name ? name : std::to_string(link_);
}

bool QORPcapReader::Next(Datagram& datagram) {
  if (!pcap_) return false;
  for (;;) {
    pcap_pkthdr* header = nullptr;
    const u_char* data = nullptr;
    const int got = pcap_next_ex(static_cast<pcap_t*>(pcap_), &header, &data);
    if (got == PCAP_ERROR_BREAK) return false;  // the end
    if (got != 1) {
      // libpcap reads whole records only: a file that ends inside one (a capture still being
      // written, a copy cut short) ends here, its tail counted.
      ++counts_.truncated;
      truncation_ = pcap_geterr(static_cast<pcap_t*>(pcap_));
      Close();
      return false;
    }
    ++counts_.packets;
    Kind kind = Parse(data, header->caplen, datagram);
    // A record whose datagram fits in what was captured is whole, whatever the frame's
    // trailing bytes the capture left out.
    switch (kind) {
      case Kind::Datagram:
        ++counts_.datagrams;
        datagram.stampNanos =
            static_cast<std::int64_t>(header->ts.tv_sec) * 1'000'000'000 + static_cast<std::int64_t>(header->ts.tv_usec);
        return true;
      case Kind::Fragment: ++counts_.fragments; break;
      case Kind::NotUdp: ++counts_.notUdp; break;
      case Kind::Cut: ++counts_.cut; break;
    }
  }
}

QORPcapReader::Kind QORPcapReader::Parse(const unsigned char* data, size_t size, Datagram& datagram) const {
  std::uint16_t type = 0;
  size_t at = 0;
  switch (link_) {
    case DLT_EN10MB:
      if (size < 14) return Kind::NotUdp;
      type = Get16(data + 12);
      at = 14;
      // 802.1Q and 802.1ad tags, stacked or not.
      while ((type == 0x8100 || type == 0x88a8 || type == 0x9100) && size >= at + 4) {
        type = Get16(data + at + 2);
        at += 4;
      }
      break;
    case DLT_NULL:
    case DLT_LOOP:
      if (size < 4) return Kind::NotUdp;
      // DLT_NULL is in the capturing host's byte order: try both.
      type = FamilyToEtherType(Get32(data, true));
      if (!type && link_ == DLT_NULL) type = FamilyToEtherType(Get32(data, false));
      at = 4;
      break;
    case DLT_LINUX_SLL:
      if (size < 16) return Kind::NotUdp;
      type = Get16(data + 14);
      at = 16;
      break;
    case DLT_LINUX_SLL2:
      if (size < 20) return Kind::NotUdp;
      type = Get16(data);
      at = 20;
      break;
    default:  // raw IP: the version says which
      if (size < 1) return Kind::NotUdp;
      type = (data[0] >> 4) == 4 ? EtherIpv4 : (data[0] >> 4) == 6 ? EtherIpv6 : 0;
      if (link_ == DLT_IPV4 && type != EtherIpv4) type = 0;
      if (link_ == DLT_IPV6 && type != EtherIpv6) type = 0;
      break;
  }
  if (type != EtherIpv4 && type != EtherIpv6) return Kind::NotUdp;
  if (size <= at || (data[at] >> 4) != (type == EtherIpv4 ? 4 : 6)) return Kind::NotUdp;
  return ParseIp(data + at, size - at, datagram);
}

QORPcapReader::Kind QORPcapReader::ParseIp(const unsigned char* ip, size_t size, Datagram& datagram) const {
  const unsigned char* udp = nullptr;
  size_t left = 0;  // bytes of the IP payload the capture holds
  size_t length = 0;  // the IP payload's length as the header gives it
  const bool v4 = (ip[0] >> 4) == 4;
  if (v4) {
    const size_t headerBytes = size_t{ip[0] & 0x0fu} * 4;
    if (headerBytes < 20 || size < headerBytes) return size < 20 ? Kind::Cut : Kind::NotUdp;
    const size_t total = Get16(ip + 2);
    if (total < headerBytes) return Kind::NotUdp;
    const std::uint16_t fragment = Get16(ip + 6);
    if ((fragment & 0x2000) || (fragment & 0x1fff)) return Kind::Fragment;
    if (ip[9] != Udp) return Kind::NotUdp;
    udp = ip + headerBytes;
    length = total - headerBytes;
    left = std::min(size, total) - headerBytes;
  } else {
    if (size < 40) return Kind::Cut;
    const size_t payload = Get16(ip + 4);
    if (payload == 0) return Kind::NotUdp;  // a jumbogram, or nothing
    std::uint8_t next = ip[6];
    size_t at = 40;
    const size_t end = 40 + payload;
    // Walk the extension headers a datagram may carry before its UDP header.
    for (;;) {
      if (next == Udp) break;
      if (next == 44) return Kind::Fragment;
      if (next != 0 && next != 43 && next != 60 && next != 51) return Kind::NotUdp;
      if (size < at + 2 || end < at + 2) return Kind::Cut;
      const size_t extension = next == 51 ? (size_t{ip[at + 1]} + 2) * 4 : (size_t{ip[at + 1]} + 1) * 8;
      next = ip[at];
      at += extension;
      if (at > end) return Kind::NotUdp;
    }
    udp = ip + at;
    length = end - at;
    left = at <= std::min(size, end) ? std::min(size, end) - at : 0;
  }
  if (left < 8) return length < 8 ? Kind::NotUdp : Kind::Cut;
  const size_t udpLength = Get16(udp + 4);
  if (udpLength < 8 || udpLength > length) return Kind::NotUdp;
  if (left < udpLength) return Kind::Cut;
  const std::uint16_t from = Get16(udp), to = Get16(udp + 2);
  if (v4) {
    SetV4(datagram.sender, ip + 12, from);
    SetV4(datagram.receiver, ip + 16, to);
  } else {
    SetV6(datagram.sender, ip + 8, from);
    SetV6(datagram.receiver, ip + 24, to);
  }
  datagram.port = to;
  datagram.payload = udp + 8;
  datagram.size = udpLength - 8;
  return Kind::Datagram;
}
