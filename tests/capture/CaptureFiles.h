// The capture suite's own fixtures: small pcap and pcapng files written packet by packet, on
// any of the links a replay reads, with IPv4 and IPv6 datagrams, fragments and other
// protocols, so that no capture has to come from elsewhere.
#pragma once
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <lo/lo.h>
#include <pcap/pcap.h>

namespace capturetest {

struct Udp {
  std::string from = "127.0.0.1";
  int fromPort = 40000;
  std::string to = "127.0.0.1";
  int toPort = 9000;
  std::string payload;
};

inline void Put16(std::string& out, size_t at, std::uint32_t value) {
  out[at] = static_cast<char>(value >> 8);
  out[at + 1] = static_cast<char>(value);
}

inline std::string Address(const std::string& text, bool v6) {
  std::string bytes(v6 ? 16 : 4, '\0');
  inet_pton(v6 ? AF_INET6 : AF_INET, text.c_str(), bytes.data());
  return bytes;
}

inline std::string UdpHeader(const Udp& d) {
  std::string udp(8, '\0');
  Put16(udp, 0, d.fromPort);
  Put16(udp, 2, d.toPort);
  Put16(udp, 4, 8 + d.payload.size());
  return udp + d.payload;  // checksum 0: none, which IPv4 allows and readers accept
}

// An IPv4 packet; fragment is the flags-and-offset field (0x2000: more fragments follow).
inline std::string Ipv4(const Udp& d, std::uint16_t fragment = 0x4000, std::uint8_t protocol = 17) {
  const std::string body = UdpHeader(d);
  std::string ip(20, '\0');
  ip[0] = 0x45;
  Put16(ip, 2, 20 + body.size());
  Put16(ip, 6, fragment);
  ip[8] = 64;
  ip[9] = static_cast<char>(protocol);
  ip.replace(12, 4, Address(d.from, false));
  ip.replace(16, 4, Address(d.to, false));
  return ip + body;
}

// An IPv6 packet, with a fragment header before the UDP header when asked, or a destination
// options header (which a reader must walk past).
inline std::string Ipv6(const Udp& d, bool fragmentHeader = false, bool optionsHeader = false) {
  std::string body = UdpHeader(d);
  std::uint8_t next = 17;
  if (optionsHeader) {
    std::string options(8, '\0');
    options[0] = static_cast<char>(next);
    options[2] = 1;  // PadN over the rest
    options[3] = 4;
    body = options + body;
    next = 60;
  }
  if (fragmentHeader) {
    std::string fragment(8, '\0');
    fragment[0] = static_cast<char>(next);
    fragment[3] = 1;  // more fragments
    body = fragment + body;
    next = 44;
  }
  std::string ip(40, '\0');
  ip[0] = 0x60;
  Put16(ip, 4, body.size());
  ip[6] = static_cast<char>(next);
  ip[7] = 64;
  ip.replace(8, 16, Address(d.from, true));
  ip.replace(24, 16, Address(d.to, true));
  return ip + body;
}

// The packet wrapped in the link's own header.
inline std::string Frame(int link, const std::string& ip) {
  const bool v6 = !ip.empty() && (static_cast<unsigned char>(ip[0]) >> 4) == 6;
  const std::uint16_t etherType = v6 ? 0x86dd : 0x0800;
  std::string header;
  switch (link) {
    case DLT_EN10MB:  // with an 802.1Q tag, which a reader must step over
      header = std::string(12, '\x02') + std::string(4, '\0') + std::string(2, '\0');
      Put16(header, 12, 0x8100);
      Put16(header, 14, 7);
      Put16(header, 16, etherType);
      break;
    case DLT_NULL: {  // little-endian, with the BSDs' number for IPv6
      const std::uint32_t family = v6 ? 30 : 2;
      header = std::string(4, '\0');
      header[0] = static_cast<char>(family);
      break;
    }
    case DLT_LOOP:  // big-endian
      header = std::string(4, '\0');
      header[3] = static_cast<char>(v6 ? 24 : 2);
      break;
    case DLT_LINUX_SLL:
      header = std::string(16, '\0');
      Put16(header, 2, 772);  // ARPHRD_LOOPBACK
      Put16(header, 4, 6);
      Put16(header, 14, etherType);
      break;
    case DLT_LINUX_SLL2:
      header = std::string(20, '\0');
      Put16(header, 0, etherType);
      Put16(header, 8, 772);
      header[11] = 6;
      break;
    default:  // raw IP, IPv4, IPv6: nothing before the packet
      break;
  }
  return header + ip;
}

inline std::string EthernetArp() {
  std::string frame(14 + 28, '\0');
  Put16(frame, 12, 0x0806);
  return frame;
}

struct Record {
  std::int64_t stampNanos = 0;
  std::string bytes;
  std::uint32_t length = 0;  // on the wire; 0: the bytes' size
};

// Through libpcap's own writer, at nanosecond precision.
inline bool WritePcap(const std::string& path, int link, const std::vector<Record>& records) {
  pcap_t* pcap = pcap_open_dead_with_tstamp_precision(link, 65535, PCAP_TSTAMP_PRECISION_NANO);
  if (!pcap) return false;
  pcap_dumper_t* dumper = pcap_dump_open(pcap, path.c_str());
  if (!dumper) {
    pcap_close(pcap);
    return false;
  }
  for (const auto& record : records) {
    pcap_pkthdr header{};
    header.ts.tv_sec = static_cast<time_t>(record.stampNanos / 1'000'000'000);
    header.ts.tv_usec = static_cast<suseconds_t>(record.stampNanos % 1'000'000'000);
    header.caplen = static_cast<bpf_u_int32>(record.bytes.size());
    header.len = record.length ? record.length : header.caplen;
    pcap_dump(reinterpret_cast<u_char*>(dumper), &header, reinterpret_cast<const u_char*>(record.bytes.data()));
  }
  pcap_dump_close(dumper);
  pcap_close(pcap);
  return true;
}

// pcapng by hand (libpcap reads it but does not write it), section after section, each with
// its interfaces (a link, a time resolution as if_tsresol gives it, an offset in seconds as
// if_tsoffset does) and its packets as enhanced packet blocks, a packet's stamp in its
// interface's units.
struct Interface {
  int link = DLT_RAW;
  std::uint8_t resolution = 9;
  std::int64_t offsetSeconds = 0;
  std::uint32_t snapLength = 65535;
};
struct Packet {
  std::uint32_t interface = 0;
  std::uint64_t units = 0;
  std::string bytes;
};
struct Section {
  std::vector<Interface> interfaces;
  std::vector<Packet> packets;
  bool bigEndian = false;  // the section's byte order; little-endian is this machine's
};

inline std::string PcapngBytes(const std::vector<Section>& sections) {
  std::string out;
  bool big = false;
  auto u32 = [&](std::uint32_t v) {
    if (big) v = __builtin_bswap32(v);
    out.append(reinterpret_cast<const char*>(&v), 4);
  };
  auto u16 = [&](std::uint16_t v) {
    if (big) v = __builtin_bswap16(v);
    out.append(reinterpret_cast<const char*>(&v), 2);
  };
  for (const Section& section : sections) {
    big = section.bigEndian;
    u32(0x0A0D0D0A), u32(28), u32(0x1A2B3C4D), u16(1), u16(0), u32(0xffffffff), u32(0xffffffff), u32(28);
    for (const Interface& face : section.interfaces) {
      // Link, snap length, if_tsresol, if_tsoffset, end of options.
      const std::uint32_t total = 16 + 8 + 12 + 4 + 4;
      u32(1), u32(total), u16(static_cast<std::uint16_t>(face.link)), u16(0), u32(face.snapLength);
      u16(9), u16(1), out += std::string(1, static_cast<char>(face.resolution)) + std::string(3, '\0');
      const auto offset = static_cast<std::uint64_t>(face.offsetSeconds);
      u16(14), u16(8);
      if (big) u32(static_cast<std::uint32_t>(offset >> 32)), u32(static_cast<std::uint32_t>(offset));
      else u32(static_cast<std::uint32_t>(offset)), u32(static_cast<std::uint32_t>(offset >> 32));
      u16(0), u16(0), u32(total);
    }
    for (const Packet& packet : section.packets) {
      const std::uint32_t padded = static_cast<std::uint32_t>((packet.bytes.size() + 3) & ~size_t{3});
      const std::uint32_t total = 32 + padded;
      u32(6), u32(total), u32(packet.interface), u32(static_cast<std::uint32_t>(packet.units >> 32)),
          u32(static_cast<std::uint32_t>(packet.units));
      u32(static_cast<std::uint32_t>(packet.bytes.size())), u32(static_cast<std::uint32_t>(packet.bytes.size()));
      out += packet.bytes + std::string(padded - packet.bytes.size(), '\0');
      u32(total);
    }
  }
  return out;
}

inline bool WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream file(path, std::ios::binary);
  file << bytes;
  return static_cast<bool>(file);
}

// One section, one interface with nanosecond stamps.
inline bool WritePcapng(const std::string& path, int link, const std::vector<Record>& records) {
  Section section{{Interface{link}}, {}};
  for (const auto& record : records) {
    // The wire length is the captured one here: a cut record is written as classic pcap.
    section.packets.push_back({0, static_cast<std::uint64_t>(record.stampNanos), record.bytes});
  }
  return WriteBytes(path, PcapngBytes({section}));
}

// One OSC message as liblo writes it: a string first (for keyed types), then floats, then an
// optional integer.
inline std::string Osc(const char* path, const std::vector<float>& floats, const char* key = nullptr) {
  lo_message message = lo_message_new();
  if (key) lo_message_add_string(message, key);
  for (float f : floats) lo_message_add_float(message, f);
  size_t size = 0;
  void* data = lo_message_serialise(message, path, nullptr, &size);
  std::string bytes(static_cast<const char*>(data), size);
  std::free(data);
  lo_message_free(message);
  return bytes;
}

inline std::string RootPose(float x) { return Osc("/VMC/Ext/Root/Pos", {x, 2, 3, 0, 0, 0, 1}, "root"); }

// The whole packets a pcap file (not pcapng) holds so far: a writer still at work may be part
// of the way through the next one, or not yet past the file's header.
inline size_t PcapPacketsSoFar(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (bytes.size() < 24) return 0;
  auto u32 = [&](size_t at, bool swapped) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
      v |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + (swapped ? 3 - i : i)])) << (8 * i);
    return v;
  };
  const std::uint32_t magic = u32(0, false);
  const bool swapped = magic == 0xd4c3b2a1 || magic == 0x4d3cb2a1;
  size_t packets = 0;
  for (size_t at = 24; at + 16 <= bytes.size(); ++packets) {
    const size_t next = at + 16 + u32(at + 8, swapped);
    if (next > bytes.size()) break;
    at = next;
  }
  return packets;
}

}  // namespace capturetest
