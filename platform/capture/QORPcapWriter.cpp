#include "capture/QORPcapWriter.h"

#include <algorithm>
#include <cstring>

#include <netinet/in.h>

namespace {

// Bigger than any datagram's packet, so that no reader calls one cut short.
constexpr std::uint32_t SnapLength = 262144;
constexpr std::uint32_t NanosecondMagic = 0xa1b23c4d;
constexpr std::uint32_t LinktypeRaw = 101;  // the file's number for raw IP, whatever the system's DLT_RAW
constexpr std::uint8_t Udp = 17;
constexpr std::uint8_t HopLimit = 64;

struct Endpoint {
  bool v4 = true;
  std::uint8_t address[16] = {};  // v4: the first four bytes
  std::uint16_t port = 0;         // network order
};

Endpoint EndpointOf(const sockaddr_storage& from) {
  Endpoint end;
  if (from.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(from);
    std::memcpy(end.address, &in.sin_addr, 4);
    end.port = in.sin_port;
  } else if (from.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(from);
    end.port = in6.sin6_port;
    if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
      std::memcpy(end.address, in6.sin6_addr.s6_addr + 12, 4);
    } else {
      end.v4 = false;
      std::memcpy(end.address, in6.sin6_addr.s6_addr, 16);
    }
  }
  return end;
}

// An IPv4 address in an IPv6 packet (one end of each family) goes as ::ffff:a.b.c.d.
void MapToV6(Endpoint& end) {
  if (!end.v4) return;
  std::uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  std::memcpy(mapped + 12, end.address, 4);
  std::memcpy(end.address, mapped, 16);
  end.v4 = false;
}

void Put32Le(unsigned char* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>(value >> (8 * i));
}

void Put16(unsigned char* at, std::uint16_t value) {
  at[0] = static_cast<unsigned char>(value >> 8);
  at[1] = static_cast<unsigned char>(value);
}

// The Internet checksum's running sum, over big-endian 16-bit words.
std::uint32_t Sum(const unsigned char* data, size_t size, std::uint32_t sum = 0) {
  for (size_t i = 0; i + 1 < size; i += 2) sum += (std::uint32_t{data[i]} << 8) | data[i + 1];
  if (size & 1) sum += std::uint32_t{data[size - 1]} << 8;
  return sum;
}

std::uint16_t Fold(std::uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

size_t IpHeaderBytes(bool v4) { return v4 ? 20 : 40; }

// The bytes go to either kind of buffer the writers keep: a vector of bytes or a string.
template <typename Bytes>
void AppendFileHeaderTo(Bytes& out) {
  using Byte = typename Bytes::value_type;
  // Little-endian, as the machines this runs on write their own captures; readers take either.
  auto put32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<Byte>(static_cast<unsigned char>(v >> (8 * i))));
  };
  auto put16 = [&](std::uint16_t v) {
    out.push_back(static_cast<Byte>(static_cast<unsigned char>(v)));
    out.push_back(static_cast<Byte>(static_cast<unsigned char>(v >> 8)));
  };
  put32(NanosecondMagic);
  put16(2), put16(4);  // version 2.4
  put32(0), put32(0);  // time zone and accuracy, always 0
  put32(SnapLength);
  put32(LinktypeRaw);
}

template <typename Bytes>
size_t AppendRecordTo(Bytes& out, const void* data, size_t size, const sockaddr_storage& sender,
                      const sockaddr_storage& receiver, std::int64_t stampNanos) {
  Endpoint from = EndpointOf(sender), to = EndpointOf(receiver);
  if (from.v4 != to.v4) {
    MapToV6(from);
    MapToV6(to);
  }
  const bool v4 = from.v4;
  const size_t payload = std::min(size, QORPcapWriter::MaxPayloadBytes);
  const size_t ipBytes = IpHeaderBytes(v4);
  const size_t udpLength = 8 + payload;
  const size_t total = ipBytes + udpLength;
  const size_t start = out.size();
  out.resize(start + 16 + total);
  unsigned char* record = reinterpret_cast<unsigned char*>(out.data()) + start;
  unsigned char* ip = record + 16;
  unsigned char* udp = ip + ipBytes;
  std::memcpy(udp + 8, data, payload);

  // UDP, its checksum over the pseudo header of its IP version: required for IPv6, and
  // written for IPv4 too, so that no tool flags the packets.
  std::memcpy(udp, &from.port, 2);
  std::memcpy(udp + 2, &to.port, 2);
  Put16(udp + 4, static_cast<std::uint16_t>(udpLength));
  Put16(udp + 6, 0);
  std::uint32_t sum = Sum(from.address, v4 ? 4 : 16);
  sum = Sum(to.address, v4 ? 4 : 16, sum);
  sum += Udp;
  sum += static_cast<std::uint32_t>(udpLength);
  std::uint16_t check = Fold(Sum(udp, udpLength, sum));
  if (check == 0) check = 0xffff;  // 0 would mean "no checksum"
  Put16(udp + 6, check);

  if (v4) {
    std::memset(ip, 0, 20);
    ip[0] = 0x45;
    Put16(ip + 2, static_cast<std::uint16_t>(total));
    Put16(ip + 6, 0x4000);  // don't fragment: each record is the whole datagram
    ip[8] = HopLimit;
    ip[9] = Udp;
    std::memcpy(ip + 12, from.address, 4);
    std::memcpy(ip + 16, to.address, 4);
    Put16(ip + 10, Fold(Sum(ip, 20)));
  } else {
    std::memset(ip, 0, 8);
    ip[0] = 0x60;
    Put16(ip + 4, static_cast<std::uint16_t>(udpLength));
    ip[6] = Udp;
    ip[7] = HopLimit;
    std::memcpy(ip + 8, from.address, 16);
    std::memcpy(ip + 24, to.address, 16);
  }

  // Seconds and nanoseconds, as unsigned 32-bit fields: a stamp before 1970 is written as 1970.
  const std::int64_t stamp = std::max<std::int64_t>(stampNanos, 0);
  Put32Le(record, static_cast<std::uint32_t>(stamp / 1'000'000'000));
  Put32Le(record + 4, static_cast<std::uint32_t>(stamp % 1'000'000'000));
  Put32Le(record + 8, static_cast<std::uint32_t>(total));
  Put32Le(record + 12, static_cast<std::uint32_t>(ipBytes + 8 + size));
  return 16 + total;
}

}  // namespace

void QORPcapWriter::AppendFileHeader(std::vector<unsigned char>& out) { AppendFileHeaderTo(out); }
void QORPcapWriter::AppendFileHeader(std::string& out) { AppendFileHeaderTo(out); }

size_t QORPcapWriter::AppendRecord(std::vector<unsigned char>& out, const void* data, size_t size,
                                   const sockaddr_storage& sender, const sockaddr_storage& receiver,
                                   std::int64_t stampNanos) {
  return AppendRecordTo(out, data, size, sender, receiver, stampNanos);
}

size_t QORPcapWriter::AppendRecord(std::string& out, const void* data, size_t size, const sockaddr_storage& sender,
                                   const sockaddr_storage& receiver, std::int64_t stampNanos) {
  return AppendRecordTo(out, data, size, sender, receiver, stampNanos);
}

std::int64_t QORPcapWriter::RecordBytes(size_t size, const sockaddr_storage& sender) {
  // The receiver is always the listening socket's family, which the sender shares.
  const bool v4 = EndpointOf(sender).v4;
  return 16 + static_cast<std::int64_t>(IpHeaderBytes(v4) + 8 + std::min(size, MaxPayloadBytes));
}
