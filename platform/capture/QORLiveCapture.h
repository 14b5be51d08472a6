#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "capture/QORPcapReader.h"

// The UDP datagrams sent to some ports on one network interface, read as they pass through
// libpcap's live capture, so that a monitor sees what an app receives without taking the app's
// port: the app keeps every datagram. The kernel's filter (compiled from the ports, IPv4 and
// IPv6 alike) hands over only those datagrams, in immediate mode, so that a packet is handed
// over as it comes instead of waiting for a block of them to fill, each with the kernel's
// stamp in nanoseconds on the system realtime clock (the stamp a socket reports). Every link
// the capture files' reader knows is decoded by its decoder (QORPcapReader::Parse): "lo" and
// Ethernet interfaces, and "any" with its cooked header.
//
// This is the part of reading that is libpcap's; the thread that reads is its user's. One
// thread at a time: Open, Read, Dropped and Close from the same one (or one after another).
class QORLiveCapture {
 public:
  // Room the kernel keeps for packets not read yet: a burst of a few thousand datagrams.
  static constexpr int DefaultBufferBytes = 32 << 20;

  struct Options {
    std::string interfaceName;  // "lo", "eth0", "any"
    std::vector<int> ports;     // the receivers' UDP ports, 1..65535
    int bufferBytes = DefaultBufferBytes;
  };
  enum class Failure {
    None,
    Permission,  // the process may not capture (no root, no CAP_NET_RAW and CAP_NET_ADMIN)
    NoInterface,
    Other,
  };
  // What was read besides the datagrams handed over.
  struct Counts {
    std::int64_t packets = 0;    // every packet the filter let through
    std::int64_t datagrams = 0;  // whole UDP datagrams, handed over
    std::int64_t fragments = 0;  // the first fragment of a datagram too large for one packet
    std::int64_t other = 0;      // packets that are not UDP over IP after all, or cut short
  };

  QORLiveCapture();
  ~QORLiveCapture();
  QORLiveCapture(const QORLiveCapture&) = delete;
  QORLiveCapture& operator=(const QORLiveCapture&) = delete;

  // Starts capturing; false, with one line in error and the cause in failure, when it cannot.
  // Opening an open capture closes it first.
  bool Open(const Options& options, std::string& error, Failure* failure = nullptr);
  void Close();
  bool IsOpen() const { return handle_ != nullptr; }
  // Readable while packets wait: what a reader's thread waits on.
  int Fd() const { return fd_; }
  // The link's name as libpcap knows it ("EN10MB", "LINUX_SLL").
  std::string LinkName() const;

  // Hands each whole datagram among up to max waiting packets to take(context, datagram),
  // without blocking; the datagram's bytes live for the call. Returns the packets read (0
  // when none waited), or -1 once the capture failed (the interface went away): error() says
  // how, and the capture reads nothing more.
  using Take = void (*)(void* context, const QORPcapReader::Datagram& datagram);
  int Read(int max, Take take, void* context);
  const std::string& Error() const { return error_; }
  const Counts& GetCounts() const { return counts_; }
  // The packets the kernel dropped for this capture since it opened, libpcap's two counts
  // together (its buffer was full; the interface dropped them): empty when libpcap cannot say.
  std::optional<std::int64_t> Dropped();

  // The kernel's filter for datagrams to those ports ("udp and (dst port 9000 or dst port
  // 9001)").
  static std::string Filter(const std::vector<int>& ports);

 private:
  static void OnPacket(unsigned char* user, const struct pcap_pkthdr* header, const unsigned char* bytes);

  struct pcap* handle_ = nullptr;
  int fd_ = -1;
  int link_ = 0;
  bool nanos_ = false;  // the stamps' fraction is in nanoseconds, not microseconds
  Take take_ = nullptr;
  void* context_ = nullptr;
  Counts counts_;
  std::string error_;
  std::optional<std::int64_t> dropped_;
  std::int64_t dropsBefore_ = 0;  // counted before the filter was set: other traffic
};
