#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <sys/socket.h>

// Reads the UDP datagrams out of a pcap or pcapng capture, whichever tool took it: Ethernet
// (VLAN tags too), BSD loopback, Linux cooked (SLL, SLL2) and raw IP links, IPv4 and IPv6.
// Both formats are read here, not through libpcap, so that everything other tools read is read
// too: every section of a pcapng (what `cat` of two captures makes), every interface with its
// own link and time resolution, and classic files with stamps past 2038. Everything else a
// capture holds is skipped and counted: fragments (a datagram is taken only whole), packets
// that are not UDP or on a link this reader does not know, packets the capture cut short.
//
// The file is read as a stream, one block in memory at a time, so standard input and FIFOs
// read like files. How a capture ends is told apart: at its end, inside a record (truncated:
// a capture still being written, a copy cut short), or at a malformed block, whose cause and
// byte offset are kept. Stamps are nanoseconds since 1970, saturating at the ends of
// [0, INT64_MAX] instead of wrapping.
//
// One thread; a datagram's bytes live until the next call.
class QORPcapReader {
 public:
  // Regular files over this size are refused rather than read.
  static constexpr std::int64_t MaxInputBytes = std::int64_t{1} << 30;
  // The largest record taken, whatever the snap length says, as other readers take it; a
  // larger one is malformed.
  static constexpr std::uint32_t MaxRecordBytes = 262144;
  // The largest pcapng block read; a larger one is malformed.
  static constexpr std::uint32_t MaxBlockBytes = 16u << 20;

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
    std::int64_t notUdp = 0;     // other links, other link protocols, other IP protocols, unreadable headers
    std::int64_t cut = 0;        // datagrams the capture holds only a part of
    std::int64_t truncated = 0;  // 1 when the file ends inside a record
  };
  enum class Ending {
    Reading,      // not at the end yet
    End,          // the file ended after a whole record
    Truncated,    // the file ended inside a record
    Malformed,    // a block or record no reader can take; the rest is not read
    Interrupted,  // the wait for data was given up (a signal)
  };
  // How a read from a pipe or a FIFO waits: interrupted is asked every little while and ends
  // the wait when true; waiting is called once, when nothing has come yet after a moment.
  struct Waiting {
    std::function<bool()> interrupted;
    std::function<void()> waiting;
  };

  QORPcapReader();
  ~QORPcapReader();
  QORPcapReader(const QORPcapReader&) = delete;
  QORPcapReader& operator=(const QORPcapReader&) = delete;

  // False, with one line in error, for a file that cannot be read, is too large, is empty, is
  // not a capture, is truncated in its header, or was taken on no link this reader knows. "-"
  // is standard input. A FIFO or pipe with no writer yet does not block: the wait is the
  // reads', which waiting bounds. True and Interrupted when the wait was given up before the
  // capture's header came.
  bool Open(const std::string& path, std::string& error, Waiting waiting = {});
  void Close();
  bool IsOpen() const { return fd_ >= 0; }
  // The next whole datagram, in file order; false at the end of the capture, however it ends.
  bool Next(Datagram& datagram);
  const Counts& GetCounts() const { return counts_; }
  Ending GetEnding() const { return ending_; }
  // For Truncated and Malformed: the cause and the byte offset ("a block length of 13 at byte
  // 96"); empty otherwise.
  const std::string& EndingReason() const { return reason_; }
  // The links' names as libpcap knows them ("EN10MB", "RAW, EN10MB"), of the interfaces seen.
  std::string LinkName() const;

  // One packet as a link of libpcap's numbering carries it, decoded down to its UDP payload
  // (which stays in data) with both ends and the receiver's port; the stamp is left alone. A
  // live capture decodes its packets with this too, so that a link read from a file and one
  // read from an interface are read alike.
  enum class Kind { Datagram, Fragment, NotUdp, Cut };
  static Kind Parse(int link, const unsigned char* data, size_t size, Datagram& datagram);
  // Whether Parse knows the link.
  static bool KnowsLink(int link);

 private:
  struct Interface {
    int link = 0;
    std::uint32_t snapLength = 0;
    // Units to nanoseconds: times multiply, or over 10^divideExponent, or (times 10^9) shifted
    // right by shift.
    std::uint64_t multiply = 1000;
    int divideExponent = 0;
    int shift = -1;
    std::int64_t offsetSeconds = 0;
  };
  static Kind ParseIp(const unsigned char* ip, size_t size, Datagram& datagram);

  bool OpenFormat(std::string& error);
  // Makes n bytes from the read position available; false at the end of the input, or when
  // the wait is given up (ending_ says which).
  bool Need(size_t n);
  bool NextClassic(Datagram& datagram);
  bool NextPcapng(Datagram& datagram);
  // The next pcapng block into block_ (its type, body and body length); false at the end or
  // on an error. Section headers and interfaces are taken in on the way.
  bool LoadBlock();
  bool TakeSection(const unsigned char* block, std::uint32_t length);
  bool TakeInterface(const unsigned char* body, std::uint32_t length);
  bool Deliver(int link, const unsigned char* data, size_t size, std::int64_t stamp, Datagram& datagram);
  void Stop(Ending ending, const std::string& why, std::int64_t at);
  std::uint32_t U32(const unsigned char* at) const;
  std::uint16_t U16(const unsigned char* at) const;
  std::int64_t Stamp(const Interface& face, std::uint64_t units) const;

  int fd_ = -1;
  bool ownsFd_ = false;
  bool pollable_ = false;  // a pipe, FIFO or socket: reads wait through poll
  std::int64_t fileBytes_ = -1;  // a regular file's size; -1 for the others
  Waiting waiting_;
  bool waitedOnce_ = false;
  std::vector<unsigned char> buffer_;
  size_t begin_ = 0, end_ = 0;  // the unread bytes of buffer_
  std::int64_t consumed_ = 0;   // the file offset of buffer_[begin_]
  bool eof_ = false;

  bool pcapng_ = false;
  bool bigEndian_ = false;
  bool heldBlock_ = false;  // a packet block loaded by Open, not yet given
  // Classic files: the fraction's unit, the record header's size, the one interface.
  std::uint64_t fractionNanos_ = 1000;
  size_t recordHeader_ = 16;
  std::vector<Interface> interfaces_;
  std::vector<int> linksSeen_;
  std::uint32_t blockType_ = 0;
  std::uint32_t blockLength_ = 0;  // the whole block's
  std::int64_t blockAt_ = 0;
  std::int64_t lastStamp_ = 0;
  Counts counts_;
  Ending ending_ = Ending::Reading;
  std::string reason_;
};
