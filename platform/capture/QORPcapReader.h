#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include <sys/socket.h>

// Reads the UDP datagrams out of a pcap or pcapng capture (libpcap reads both), whichever
// tool took it: Ethernet (VLAN tags too), BSD loopback, Linux cooked (SLL, SLL2) and raw IP
// links, IPv4 and IPv6. Everything else a capture holds is skipped and counted: fragments
// (a datagram is taken only whole), packets that are not UDP, packets the capture cut short,
// and a last packet the file ends in the middle of. Stamps are read at nanosecond precision
// whatever the file's own.
//
// One thread; a datagram's bytes live until the next call.
class QORPcapReader {
 public:
  // Files over this size are refused rather than read.
  static constexpr std::int64_t MaxInputBytes = std::int64_t{1} << 30;

  struct Datagram {
    const unsigned char* payload = nullptr;
    size_t size = 0;
    sockaddr_storage sender{};
    sockaddr_storage receiver{};
    int port = 0;  // the receiver's
    std::int64_t stampNanos = 0;
  };
  struct Counts {
    std::int64_t packets = 0;    // records read
    std::int64_t datagrams = 0;  // whole UDP datagrams
    std::int64_t fragments = 0;  // IPv4 or IPv6 fragments
    std::int64_t notUdp = 0;     // other link protocols, other IP protocols, unreadable headers
    std::int64_t cut = 0;        // datagrams the capture holds only a part of
    std::int64_t truncated = 0;  // 1 when the file ends inside a record
  };

  QORPcapReader();
  ~QORPcapReader();
  QORPcapReader(const QORPcapReader&) = delete;
  QORPcapReader& operator=(const QORPcapReader&) = delete;

  // False, with one line in error, for a file that cannot be read, is too large, is not a
  // capture, or was taken on a link this reader does not know. "-" is standard input.
  bool Open(const std::string& path, std::string& error);
  void Close();
  bool IsOpen() const { return pcap_ != nullptr; }
  // The next whole datagram, in file order; false at the end of the capture.
  bool Next(Datagram& datagram);
  const Counts& GetCounts() const { return counts_; }
  // What libpcap said about a file that ended inside a record; empty otherwise.
  const std::string& TruncationError() const { return truncation_; }
  // The link's name as libpcap knows it ("EN10MB").
  std::string LinkName() const;

 private:
  enum class Kind { Datagram, Fragment, NotUdp, Cut };
  Kind Parse(const unsigned char* data, size_t size, Datagram& datagram) const;
  Kind ParseIp(const unsigned char* data, size_t size, Datagram& datagram) const;

  void* pcap_ = nullptr;  // pcap_t
  int link_ = 0;
  Counts counts_;
  std::string truncation_;
};
