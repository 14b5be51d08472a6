#include "capture/QORLiveCapture.h"

#include <pcap/pcap.h>

#include <linux/if_packet.h>
#include <sys/socket.h>

#include <cstring>

#ifndef PACKET_IGNORE_OUTGOING
#define PACKET_IGNORE_OUTGOING 23  // Linux 4.20
#endif

namespace {
// Larger than any UDP datagram with its link and IP headers: nothing is cut short.
constexpr int SnapLength = 65280;

std::string Named(const std::string& interfaceName) { return "'" + interfaceName + "'"; }
}  // namespace

QORLiveCapture::QORLiveCapture() = default;

QORLiveCapture::~QORLiveCapture() { Close(); }

std::string QORLiveCapture::Filter(const std::vector<int>& ports) {
  std::string filter = "udp and (";
  for (size_t i = 0; i < ports.size(); ++i) filter += (i ? " or dst port " : "dst port ") + std::to_string(ports[i]);
  return filter + ")";
}

bool QORLiveCapture::Open(const Options& options, std::string& error, Failure* failure) {
  Close();
  auto fail = [&](Failure why, std::string line) {
    if (failure) *failure = why;
    error = std::move(line);
    Close();
    return false;
  };
  if (failure) *failure = Failure::None;
  if (options.ports.empty()) return fail(Failure::Other, "no port to capture");
  for (int port : options.ports)
    if (port < 1 || port > 65535) return fail(Failure::Other, "port " + std::to_string(port) + " is out of range 1..65535");

  char message[PCAP_ERRBUF_SIZE] = "";
  handle_ = pcap_create(options.interfaceName.c_str(), message);
  if (!handle_) return fail(Failure::Other, "cannot capture on " + Named(options.interfaceName) + ": " + message);
  pcap_set_snaplen(handle_, SnapLength);
  pcap_set_promisc(handle_, 0);
  // Every packet handed over as it comes: the panel's intervals are the traffic's, not a
  // block timer's.
  pcap_set_immediate_mode(handle_, 1);
  if (options.bufferBytes > 0) pcap_set_buffer_size(handle_, options.bufferBytes);
  // Stamps to the nanosecond where the system has them (a socket's are), else microseconds
  // scaled; the nanosecond precision is asked for first.
  const bool nanos = pcap_set_tstamp_precision(handle_, PCAP_TSTAMP_PRECISION_NANO) == 0;

  const int activated = pcap_activate(handle_);
  if (activated < 0) {
    const std::string detail = pcap_geterr(handle_);
    switch (activated) {
      case PCAP_ERROR_PERM_DENIED:
        return fail(Failure::Permission, "no permission to capture on " + Named(options.interfaceName) + " (" + detail + ")");
      case PCAP_ERROR_NO_SUCH_DEVICE:
        return fail(Failure::NoInterface, "no interface " + Named(options.interfaceName) +
                                              " (ip link lists them; lo is the loopback, any is every one)");
      case PCAP_ERROR_IFACE_NOT_UP:
        return fail(Failure::Other, "interface " + Named(options.interfaceName) + " is down");
      default:
        return fail(Failure::Other, "cannot capture on " + Named(options.interfaceName) + ": " +
                                        (detail.empty() ? pcap_statustostr(activated) : detail));
    }
  }
  nanos_ = nanos && pcap_get_tstamp_precision(handle_) == PCAP_TSTAMP_PRECISION_NANO;
  // Loopback's packets reach a capture twice, going out and coming in. libpcap discards the
  // outgoing copy, but only once it has taken a place in the kernel's buffer (and counted among
  // its drops when there was none): on lo, and on any (which includes lo), the kernel is asked
  // to leave outgoing packets out, so that each datagram takes one place and is counted once.
  // A named interface shows what this machine sends out through it as well.
  if (options.interfaceName == "lo" || options.interfaceName == "any") {
    const int one = 1;
    if (setsockopt(pcap_fileno(handle_), SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof one) != 0 &&
        pcap_setdirection(handle_, PCAP_D_IN) != 0)
      return fail(Failure::Other, "cannot capture only what comes in on " + Named(options.interfaceName) + ": " +
                                      pcap_geterr(handle_));
  }
  link_ = pcap_datalink(handle_);
  if (!QORPcapReader::KnowsLink(link_))
    return fail(Failure::Other, Named(options.interfaceName) + " is a " + LinkName() +
                                    " link, which carries no IP packets this reads");

  bpf_program program{};
  const std::string filter = Filter(options.ports);
  if (pcap_compile(handle_, &program, filter.c_str(), 1, PCAP_NETMASK_UNKNOWN) != 0)
    return fail(Failure::Other, "cannot compile the filter '" + filter + "': " + pcap_geterr(handle_));
  const int set = pcap_setfilter(handle_, &program);
  pcap_freecode(&program);
  if (set != 0) return fail(Failure::Other, "cannot set the filter '" + filter + "': " + pcap_geterr(handle_));
  if (pcap_setnonblock(handle_, 1, message) != 0) return fail(Failure::Other, std::string("cannot read without blocking: ") + message);
  fd_ = pcap_get_selectable_fd(handle_);
  if (fd_ < 0) return fail(Failure::Other, Named(options.interfaceName) + " gives no descriptor to wait on");
  counts_ = Counts{};
  error_.clear();
  dropped_.reset();
  // Until the filter was set every packet on the interface came in, and those that found no
  // room were counted: the count starts here.
  dropsBefore_ = 0;
  if (const auto before = Dropped()) dropsBefore_ = *before;
  dropped_.reset();
  return true;
}

void QORLiveCapture::Close() {
  if (handle_) pcap_close(handle_);
  handle_ = nullptr;
  fd_ = -1;
}

std::string QORLiveCapture::LinkName() const {
  const char* name = pcap_datalink_val_to_name(link_);
  return name ? name : std::to_string(link_);
}

void QORLiveCapture::OnPacket(unsigned char* user, const pcap_pkthdr* header, const unsigned char* bytes) {
  auto* self = reinterpret_cast<QORLiveCapture*>(user);
  ++self->counts_.packets;
  // What the filter lets through but the capture holds only part of is no datagram either.
  if (header->caplen < header->len) {
    ++self->counts_.other;
    return;
  }
  QORPcapReader::Datagram datagram;
  switch (QORPcapReader::Parse(self->link_, bytes, header->caplen, datagram)) {
    case QORPcapReader::Kind::Datagram: break;
    case QORPcapReader::Kind::Fragment: ++self->counts_.fragments; return;
    case QORPcapReader::Kind::NotUdp:
    case QORPcapReader::Kind::Cut: ++self->counts_.other; return;
  }
  // tv_usec holds nanoseconds at nanosecond precision.
  datagram.stampNanos = static_cast<std::int64_t>(header->ts.tv_sec) * 1'000'000'000 +
                        static_cast<std::int64_t>(header->ts.tv_usec) * (self->nanos_ ? 1 : 1000);
  ++self->counts_.datagrams;
  self->take_(self->context_, datagram);
}

int QORLiveCapture::Read(int max, Take take, void* context) {
  if (!handle_) return -1;
  take_ = take;
  context_ = context;
  const int got = pcap_dispatch(handle_, max, &QORLiveCapture::OnPacket, reinterpret_cast<unsigned char*>(this));
  if (got == PCAP_ERROR) {
    error_ = pcap_geterr(handle_);
    Dropped();  // the last count, while the handle still answers
    Close();
    return -1;
  }
  return got < 0 ? 0 : got;
}

std::optional<std::int64_t> QORLiveCapture::Dropped() {
  if (!handle_) return dropped_;
  pcap_stat stats{};
  if (pcap_stats(handle_, &stats) == 0)
    dropped_ = static_cast<std::int64_t>(stats.ps_drop) + static_cast<std::int64_t>(stats.ps_ifdrop) - dropsBefore_;
  return dropped_;
}
