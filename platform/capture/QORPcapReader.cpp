/*
 * Reads capture files and pipes in the classic pcap and pcapng formats and hands out the UDP
 * datagrams in them one at a time, with sender, receiver, payload and a stamp in nanoseconds. Open
 * looks at the first bytes to pick the format, and Next then walks records or blocks until one
 * holds a whole datagram. Need supplies all input through one sliding buffer, so pointers into it,
 * a datagram's payload included, hold only until the next read or Close. Once Stop has recorded an
 * ending, Next returns false from then on. Parse and ParseIp use no reader state, which lets the
 * live capture share them.
 */
#include "capture/QORPcapReader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include <fcntl.h>
#include <netinet/in.h>
#include <pcap/pcap.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Stamps are worked out in 128 bits, so that no unit, resolution or offset can overflow them.
__extension__ typedef __int128 Wide;
// A 64-bit count times 10^9 stays below 2^94, so the product fits before Stamp shifts it down.
__extension__ typedef unsigned __int128 WideUnsigned;

constexpr std::uint16_t EtherIpv4 = 0x0800;
constexpr std::uint16_t EtherIpv6 = 0x86dd;
constexpr std::uint8_t Udp = 17;

// The link types as files number them.
constexpr int LinkNull = 0, LinkEthernet = 1, LinkRawOld = 12, LinkRaw = 101, LinkLoop = 108, LinkSll = 113,
              LinkSll2 = 276, LinkIpv4 = 228, LinkIpv6 = 229;

constexpr std::uint32_t SectionHeader = 0x0A0D0D0A;
constexpr std::uint32_t InterfaceBlock = 1, ObsoletePacketBlock = 2, SimplePacketBlock = 3, EnhancedPacketBlock = 6;
constexpr std::uint32_t ByteOrderMagic = 0x1A2B3C4D;

// A read gets this much at a time, so that what one read brings is still in the cache when it
// is parsed; a block larger than this grows the buffer to its size.
constexpr size_t ReadChunk = 64 * 1024;
// How often a wait on a pipe asks whether it should end.
constexpr int PollMillis = 100;

// Network byte order, as link, IP and UDP headers have it whatever the file's own order; the
// file's fields go through U16 and U32 instead.
std::uint16_t Get16(const unsigned char* at) { return static_cast<std::uint16_t>((at[0] << 8) | at[1]); }

// Each byte is widened before its shift: as a plain int, a byte of 0x80 or more moved up 24 bits
// would not fit.
std::uint32_t Get32(const unsigned char* at, bool bigEndian) {
  return bigEndian ? (std::uint32_t{at[0]} << 24) | (std::uint32_t{at[1]} << 16) | (std::uint32_t{at[2]} << 8) | at[3]
                   : (std::uint32_t{at[3]} << 24) | (std::uint32_t{at[2]} << 16) | (std::uint32_t{at[1]} << 8) | at[0];
}

// BSD loopback's address family, as the capturing system numbered it: IPv4 is 2 everywhere,
// IPv6 is 24, 28 or 30 on the BSDs and 10 on Linux.
std::uint16_t FamilyToEtherType(std::uint32_t family) {
  if (family == 2) return EtherIpv4;
  if (family == 10 || family == 24 || family == 28 || family == 30) return EtherIpv6;
  // Zero means no known family, which Parse tests to try the other byte order and then to reject
  // the packet.
  return 0;
}

// Keep this in step with the switch in Parse: a link listed here without a case there is decoded
// as raw IP, which is right only for the RAW, IPV4 and IPV6 types.
bool Supported(int link) {
  switch (link) {
    case LinkNull: case LinkEthernet: case LinkRawOld: case LinkRaw: case LinkLoop: case LinkSll: case LinkSll2:
    case LinkIpv4: case LinkIpv6:
      return true;
    default:
      return false;
  }
}

std::string NameOf(int link) {
  switch (link) {
    case LinkNull: return "NULL";
    case LinkEthernet: return "EN10MB";
    case LinkRawOld: case LinkRaw: return "RAW";
    case LinkLoop: return "LOOP";
    case LinkSll: return "LINUX_SLL";
    case LinkSll2: return "LINUX_SLL2";
    case LinkIpv4: return "IPV4";
    case LinkIpv6: return "IPV6";
    default: break;
  }
  // Past the few that files number differently, a file's link type is libpcap's own number.
  const char* name = pcap_datalink_val_to_name(link);
  return name ? name : std::to_string(link);
}

// Only the address's own bytes are written: clearing the whole storage, twice a datagram, cost
// more than the rest of the parse. The bytes past them are cleared when the family changes, so
// that a datagram's addresses never carry a byte of an earlier one.
void SetV4(sockaddr_storage& to, const unsigned char* address, std::uint16_t port) {
  // The family already in the storage is read before anything is written, so the storage must be
  // initialised before its first use.
  if (to.ss_family != AF_INET) to = sockaddr_storage{};
  sockaddr_in in{};
  in.sin_family = AF_INET;
  std::memcpy(&in.sin_addr, address, 4);
  in.sin_port = htons(port);
  std::memcpy(&to, &in, sizeof in);
}

void SetV6(sockaddr_storage& to, const unsigned char* address, std::uint16_t port) {
  if (to.ss_family != AF_INET6) to = sockaddr_storage{};
  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  std::memcpy(&in6.sin6_addr, address, 16);
  in6.sin6_port = htons(port);
  std::memcpy(&to, &in6, sizeof in6);
}

// A record over the largest any reader takes, whatever the file's snap length claims (a snap
// length is the file's word, and may be anything up to 4 GiB).
std::string TooLong(std::uint32_t size, std::uint32_t snapLength) {
  return "a record of " + std::to_string(size) + " bytes, over the " + std::to_string(QORPcapReader::MaxRecordBytes) +
         " bytes a record may hold (the snap length is " + std::to_string(snapLength) + ")";
}

// A pcapng offset can be negative and a count can be huge, so a stamp before 1970 becomes 0 and
// one past the 64-bit range (in the year 2262) becomes the largest value, instead of wrapping.
std::int64_t Saturate(Wide nanos) {
  if (nanos < 0) return 0;
  if (nanos > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(nanos);
}

}  // namespace

QORPcapReader::QORPcapReader() = default;

QORPcapReader::~QORPcapReader() { Close(); }

std::uint32_t QORPcapReader::U32(const unsigned char* at) const { return Get32(at, bigEndian_); }

std::uint16_t QORPcapReader::U16(const unsigned char* at) const {
  return bigEndian_ ? Get16(at) : static_cast<std::uint16_t>((at[1] << 8) | at[0]);
}

bool QORPcapReader::Open(const std::string& path, std::string& error, Waiting waiting) {
  Close();
  // This has to follow Close, which clears the callbacks.
  waiting_ = std::move(waiting);
  waitedOnce_ = eof_ = pcapng_ = bigEndian_ = heldBlock_ = false;
  begin_ = end_ = 0;
  consumed_ = lastStamp_ = 0;
  interfaces_.clear();
  linksSeen_.clear();
  counts_ = Counts{};
  ending_ = Ending::Reading;
  reason_.clear();

  const bool standardInput = path == "-";
  if (standardInput) {
    // ownsFd_ stays false here, so Close leaves standard input open.
    fd_ = 0;
  } else {
    // Without O_NONBLOCK a FIFO's open waits for a writer, and no signal ends that wait.
    fd_ = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) {
      error = path + ": " + std::strerror(errno);
      return false;
    }
    ownsFd_ = true;
  }
  struct stat status {};
  // When the status cannot be had, the zeroed mode is neither a directory nor a regular file, so
  // the input is treated like a pipe of unknown size.
  if (fstat(fd_, &status) != 0) status = {};
  if (S_ISDIR(status.st_mode)) {
    error = path + ": is a directory, not a capture";
    Close();
    return false;
  }
  if (S_ISREG(status.st_mode) && status.st_size > MaxInputBytes) {
    error = path + ": " + std::to_string(status.st_size) + " bytes, over the limit of " +
            std::to_string(MaxInputBytes) + " bytes for an input file";
    Close();
    return false;
  }
  // Anything that can run dry is polled before each read. The descriptor does not block, so
  // without the poll a quiet pipe would make Need spin, and a FIFO without a writer would read as
  // ended.
  pollable_ = !S_ISREG(status.st_mode) && !S_ISBLK(status.st_mode);
  fileBytes_ = S_ISREG(status.st_mode) ? status.st_size : -1;
  if (!OpenFormat(error)) {
    error = (standardInput ? std::string("standard input") : path) + ": " + error;
    Close();
    return false;
  }
  return true;
}

bool QORPcapReader::OpenFormat(std::string& error) {
  if (!Need(4)) {
    // An interruption is not a failed open: Open returns true, and Next then returns false at once
    // because ending_ is no longer Reading.
    if (ending_ == Ending::Interrupted) return true;
    if (ending_ == Ending::Malformed) error = reason_;
    else if (end_ == begin_) error = pollable_ ? "nothing came, not a capture" : "an empty file, not a capture";
    else error = "a truncated capture (the file ends inside its header)";
    return false;
  }
  const unsigned char* magic = buffer_.data() + begin_;
  const std::uint32_t little = Get32(magic, false), big = Get32(magic, true);
  if (little == SectionHeader) {
    pcapng_ = true;
    // Loading up to the first packet block takes in the section and the interfaces ahead of it, so
    // that the link types are known for the check below.
    const bool any = LoadBlock();
    if (ending_ == Ending::Interrupted) return true;
    // blockAt_ is 0 only while the first block is being read. Damage further on does not fail the
    // open here; it stays in ending_ as the way the reading ended.
    if (blockAt_ == 0 && ending_ == Ending::Truncated) {
      error = "a truncated capture (the file ends inside its section header)";
      return false;
    }
    if (blockAt_ == 0 && ending_ == Ending::Malformed) {
      error = "not a pcap or pcapng capture (" + reason_ + ")";
      return false;
    }
    // The first packet block is already loaded and still in the buffer; this flag makes NextPcapng
    // take it before loading another.
    heldBlock_ = any;
  } else {
    std::uint64_t fraction = 0;
    size_t header = 16;
    // The magic is tried in both byte orders, and the one that matches sets the order for the
    // whole file. Bytes d4 c3 b2 a1 read as 0xa1b2c3d4 in little-endian order, giving bigEndian_
    // false and 1000 nanoseconds to a fraction unit.
    for (bool be : {false, true}) {
      const std::uint32_t m = be ? big : little;
      if (m == 0xa1b2c3d4) fraction = 1000;
      else if (m == 0xa1b23c4d) fraction = 1;
      else if (m == 0xa1b2cd34) fraction = 1000, header = 24;  // the modified format's longer record header
      else continue;
      bigEndian_ = be;
      break;
    }
    if (!fraction) {
      error = "not a pcap or pcapng capture";
      return false;
    }
    // The 24 bytes include the magic, which has not been consumed yet.
    if (!Need(24)) {
      if (ending_ == Ending::Interrupted) return true;
      error = ending_ == Ending::Malformed ? reason_ : "a truncated capture (the file ends inside its header)";
      return false;
    }
    // Fetched again, since Need may have moved or reallocated the buffer under the earlier
    // pointer.
    const unsigned char* at = buffer_.data() + begin_;
    Interface face;
    face.snapLength = U32(at + 16);
    face.link = static_cast<int>(U32(at + 20) & 0xffff);  // the upper bits tell of frame check sequences
    interfaces_.push_back(face);
    linksSeen_.push_back(face.link);
    fractionNanos_ = fraction;
    recordHeader_ = header;
    begin_ += 24;
    consumed_ += 24;
  }
  // One readable link is enough to go on; packets of the others are counted as notUdp by Deliver.
  // A pcapng file that has described no interface yet passes as well.
  if (!linksSeen_.empty() && std::none_of(linksSeen_.begin(), linksSeen_.end(), Supported)) {
    error = "unsupported link type " + NameOf(linksSeen_.front()) +
            " (Ethernet, loopback, Linux cooked and raw IP are read)";
    return false;
  }
  return true;
}

// Releases the descriptor and the buffer but leaves the counts, the ending and the links, which
// can still be asked for until the next Open resets them.
void QORPcapReader::Close() {
  if (ownsFd_ && fd_ >= 0) close(fd_);
  fd_ = -1;
  ownsFd_ = false;
  waiting_ = {};
  buffer_.clear();
  buffer_.shrink_to_fit();
  begin_ = end_ = 0;
}

std::string QORPcapReader::LinkName() const {
  std::string names;
  std::vector<int> named;
  for (int link : linksSeen_) {
    if (std::find(named.begin(), named.end(), link) != named.end()) continue;
    const std::string name = NameOf(link);
    if (names.find(name) != std::string::npos) continue;  // 12 and 101 are both RAW
    named.push_back(link);
    names += (names.empty() ? "" : ", ") + name;
  }
  return names.empty() ? "no link" : names;
}

// The position is a byte offset in the input, and it enters the reason only when there is a reason
// to give; a clean end and an interruption have none.
void QORPcapReader::Stop(Ending ending, const std::string& why, std::int64_t at) {
  ending_ = ending;
  reason_ = why.empty() ? std::string() : why + " at byte " + std::to_string(at);
  if (ending == Ending::Truncated) counts_.truncated = 1;
}

// Makes n unread bytes available in one piece from begin_. It may move or reallocate the buffer,
// so callers must fetch their pointers again afterwards. On false, ending_ still at Reading means
// the input ran out, and the caller decides whether that is a clean end or a truncation; otherwise
// Stop has already been called.
bool QORPcapReader::Need(size_t n) {
  if (end_ - begin_ >= n) return true;
  // Moving the unread bytes to the front overwrites consumed ones, which ends the life of the last
  // datagram's payload. With begin_ at 0, end_ is the number of unread bytes, which the loop below
  // relies on.
  if (begin_) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  // The buffer grows with what arrives, not with what a block claims: a length in a file of a
  // hundred bytes costs no 16 MiB.
  if (buffer_.empty())
    buffer_.resize(fileBytes_ >= 0 ? std::clamp<size_t>(static_cast<size_t>(fileBytes_), 64, ReadChunk) : ReadChunk);
  while (end_ < n) {
    if (eof_) return false;
    // Reached only with a full buffer smaller than n, so it does grow. For a 1 MiB block it goes
    // from 64 KiB through 128, 256 and 512 KiB to 1 MiB, and each step waits until the last one
    // has been filled.
    if (end_ == buffer_.size()) buffer_.resize(std::min(std::max(n, ReadChunk), buffer_.size() * 2));
    if (pollable_) {
      if (waiting_.interrupted && waiting_.interrupted()) {
        Stop(Ending::Interrupted, "", 0);
        return false;
      }
      pollfd wait{fd_, POLLIN, 0};
      // The short timeout is used while there is an interruption to ask about or a first notice
      // still to give; otherwise the wait has no limit.
      const int timeout = waiting_.interrupted || (!waitedOnce_ && waiting_.waiting) ? PollMillis : -1;
      const int ready = poll(&wait, 1, timeout);
      // The notice is given at most once per Open, and only when a full interval has passed before
      // the first byte of input.
      if (ready == 0 && !waitedOnce_ && consumed_ + static_cast<std::int64_t>(end_) == 0) {
        waitedOnce_ = true;
        if (waiting_.waiting) waiting_.waiting();
      }
      if (ready < 0 && errno != EINTR) {
        Stop(Ending::Malformed, std::string("a wait for input failed (") + std::strerror(errno) + ")",
             consumed_ + static_cast<std::int64_t>(end_));
        return false;
      }
      if (ready <= 0) continue;  // a signal, or time to ask again
    }
    const ssize_t got = read(fd_, buffer_.data() + end_, buffer_.size() - end_);
    if (got > 0) {
      end_ += static_cast<size_t>(got);
    } else if (got == 0) {
      // The end is remembered, so later calls fail without reading again.
      eof_ = true;
    } else if (errno != EINTR && errno != EAGAIN) {
      Stop(Ending::Malformed, std::string("a read failed (") + std::strerror(errno) + ")",
           consumed_ + static_cast<std::int64_t>(end_));
      return false;
    }
  }
  return true;
}

bool QORPcapReader::Next(Datagram& datagram) {
  if (fd_ < 0 || ending_ != Ending::Reading) return false;
  return pcapng_ ? NextPcapng(datagram) : NextClassic(datagram);
}

// Adds each packet to exactly one of datagrams, fragments, notUdp and cut, so those four sum to
// packets. False means the packet holds nothing to hand over, and the caller goes on to the next
// one.
bool QORPcapReader::Deliver(int link, const unsigned char* data, size_t size, std::int64_t stamp, Datagram& datagram) {
  ++counts_.packets;
  // Set even for packets that are then skipped, because a following simple packet block borrows
  // this stamp.
  lastStamp_ = stamp;
  if (!Supported(link)) {
    ++counts_.notUdp;
    return false;
  }
  // A record whose datagram fits in what was captured is whole, whatever the frame's
  // trailing bytes the capture left out.
  switch (Parse(link, data, size, datagram)) {
    case Kind::Datagram:
      ++counts_.datagrams;
      datagram.stampNanos = stamp;
      return true;
    case Kind::Fragment: ++counts_.fragments; break;
    case Kind::NotUdp: ++counts_.notUdp; break;
    case Kind::Cut: ++counts_.cut; break;
  }
  return false;
}

bool QORPcapReader::NextClassic(Datagram& datagram) {
  const Interface& face = interfaces_.front();
  for (;;) {
    const std::int64_t at = consumed_;
    if (!Need(recordHeader_)) {
      if (ending_ != Ending::Reading) return false;
      // Input that stops exactly between two records is a clean end; a single byte of a further
      // record makes it a truncation.
      if (end_ == begin_) Stop(Ending::End, "", 0);
      else Stop(Ending::Truncated, "ends inside a record", at);
      return false;
    }
    const std::uint32_t size = U32(buffer_.data() + begin_ + 8);
    // Checked before Need, so that a false length cannot make the reader collect up to 4 GiB.
    if (size > MaxRecordBytes) {
      Stop(Ending::Malformed, TooLong(size, face.snapLength), at);
      return false;
    }
    if (!Need(recordHeader_ + size)) {
      if (ending_ == Ending::Reading) Stop(Ending::Truncated, "ends inside a record", at);
      return false;
    }
    // With microsecond fractions, 10 seconds and 500000 units give 10 * 10^9 + 500000 * 1000 =
    // 10500000000 ns. The largest 32-bit seconds come to about 4.3 * 10^18, so the sum cannot
    // overflow.
    const unsigned char* record = buffer_.data() + begin_;
    // Seconds are unsigned: a stamp after 2038-01-19 is a later one, not one in 1901.
    const std::uint64_t nanos = std::uint64_t{U32(record)} * 1'000'000'000 + std::uint64_t{U32(record + 4)} * fractionNanos_;
    // The record is consumed before it is delivered, yet its bytes stay where they are until the
    // next Need.
    begin_ += recordHeader_ + size;
    consumed_ += static_cast<std::int64_t>(recordHeader_ + size);
    if (Deliver(face.link, record + recordHeader_, size, Saturate(nanos), datagram)) return true;
  }
}

// Takes in section and interface blocks and skips unknown ones until a packet block is whole in
// the buffer. That block is left unconsumed at begin_, with blockType_, blockLength_ and blockAt_
// describing it, and NextPcapng must step past it. On false, ending_ tells why.
bool QORPcapReader::LoadBlock() {
  for (;;) {
    blockAt_ = consumed_;
    if (!Need(8)) {
      if (ending_ != Ending::Reading) return false;
      if (end_ == begin_) Stop(Ending::End, "", 0);
      else Stop(Ending::Truncated, "ends inside a block", blockAt_);
      return false;
    }
    const unsigned char* block = buffer_.data() + begin_;
    const std::uint32_t type = Get32(block, false);  // the section header's type reads the same either way
    // A section sets its own byte order, so its magic must be read before its length can be. One
    // file may hold sections of both orders.
    if (type == SectionHeader) {
      if (!Need(12)) {
        if (ending_ == Ending::Reading) Stop(Ending::Truncated, "ends inside a section header", blockAt_);
        return false;
      }
      block = buffer_.data() + begin_;
      if (Get32(block + 8, false) == ByteOrderMagic) bigEndian_ = false;
      else if (Get32(block + 8, true) == ByteOrderMagic) bigEndian_ = true;
      else {
        Stop(Ending::Malformed, "a section header without pcapng's byte-order magic", blockAt_);
        return false;
      }
    }
    const std::uint32_t length = U32(block + 4);
    // Twelve bytes are the type and the two lengths. The larger minimum for a section header also
    // guarantees the version fields that TakeSection reads.
    if (length < 12 || length % 4 != 0 || (type == SectionHeader && length < 28)) {
      Stop(Ending::Malformed, "a block length of " + std::to_string(length) + ", which no block can have", blockAt_);
      return false;
    }
    if (length > MaxBlockBytes) {
      Stop(Ending::Malformed,
           "a block of " + std::to_string(length) + " bytes, over the " + std::to_string(MaxBlockBytes) +
               " a block may hold",
           blockAt_);
      return false;
    }
    if (!Need(length)) {
      if (ending_ == Ending::Reading) Stop(Ending::Truncated, "ends inside a block", blockAt_);
      return false;
    }
    block = buffer_.data() + begin_;
    // The length is repeated at the end of a block; a mismatch shows that the walk has lost its
    // place, and going on would read arbitrary bytes as blocks.
    const std::uint32_t closing = U32(block + length - 4);
    if (closing != length) {
      Stop(Ending::Malformed,
           "a block whose closing length (" + std::to_string(closing) + ") does not match its opening length (" +
               std::to_string(length) + ")",
           blockAt_);
      return false;
    }
    blockType_ = U32(block);
    blockLength_ = length;
    if (blockType_ == EnhancedPacketBlock || blockType_ == SimplePacketBlock || blockType_ == ObsoletePacketBlock)
      return true;  // left in place for NextPcapng
    if (blockType_ == SectionHeader && !TakeSection(block, length)) return false;
    // The body leaves out the 8 bytes of type and length in front and the 4 of closing length
    // behind.
    if (blockType_ == InterfaceBlock && !TakeInterface(block + 8, length - 12)) return false;
    begin_ += length;  // any other block: name resolution, statistics, a tool's own
    consumed_ += length;
  }
}

bool QORPcapReader::TakeSection(const unsigned char* block, std::uint32_t /*length*/) {
  const std::uint16_t major = U16(block + 12), minor = U16(block + 14);
  if (major != 1) {
    Stop(Ending::Malformed, "a section of version " + std::to_string(major) + "." + std::to_string(minor), blockAt_);
    return false;
  }
  // A new section describes its interfaces anew.
  interfaces_.clear();
  return true;
}

bool QORPcapReader::TakeInterface(const unsigned char* body, std::uint32_t length) {
  if (length < 8) {
    Stop(Ending::Malformed, "an interface block of " + std::to_string(length + 12) + " bytes", blockAt_);
    return false;
  }
  Interface face;
  face.link = U16(body);
  face.snapLength = U32(body + 4);
  // Without a resolution option, units are microseconds (10^-6 s).
  int resolution = 6;
  for (std::uint32_t at = 8; at + 4 <= length;) {
    const std::uint16_t code = U16(body + at), size = U16(body + at + 2);
    // An option that would run past the block ends the walk, and the interface is kept with what
    // was read up to there.
    if (code == 0 || at + 4 + size > length) break;
    const unsigned char* value = body + at + 4;
    if (code == 9 && size >= 1) resolution = value[0];
    if (code == 14 && size >= 8) {
      // The offset is one 64-bit number in the file's byte order, so the half that comes first
      // depends on that order.
      const std::uint64_t low = U32(value + (bigEndian_ ? 4 : 0)), high = U32(value + (bigEndian_ ? 0 : 4));
      face.offsetSeconds = static_cast<std::int64_t>((high << 32) | low);
    }
    // Values are padded to four bytes: one of 5 bytes takes 8, so the next option starts 12 bytes
    // on.
    at += 4 + ((size + 3u) & ~3u);
  }
  if (resolution & 0x80) {
    face.shift = resolution & 0x7f;  // units of 2^-n seconds
  } else if (resolution <= 9) {
    // Nanoseconds per unit: resolution 6 goes round three times and gives 1000, resolution 9 gives
    // 1.
    face.multiply = 1;
    for (int i = resolution; i < 9; ++i) face.multiply *= 10;
  } else {
    // Units finer than a nanosecond are divided instead: resolution 12 gives exponent 3, a
    // thousand units to the nanosecond.
    face.divideExponent = resolution - 9;
  }
  interfaces_.push_back(face);
  // Unlike interfaces_, this list is not cleared by a new section, so LinkName covers the links of
  // earlier sections too.
  linksSeen_.push_back(face.link);
  return true;
}

std::int64_t QORPcapReader::Stamp(const Interface& face, std::uint64_t units) const {
  Wide nanos = 0;
  if (face.shift >= 0) {
    // With shift 10, 1536 units give 1536 * 10^9 / 1024 = 1500000000 ns. The product is below
    // 2^94, so a shift of 100 or more could leave nothing but the zero already set.
    if (face.shift < 100)
      nanos = static_cast<Wide>((static_cast<WideUnsigned>(units) * 1'000'000'000) >> face.shift);
  } else if (face.divideExponent > 0) {
    // Past 10^-29 s a unit is so small that any 64-bit count of them is under a nanosecond.
    std::uint64_t left = units;
    // Stopping at zero bounds the loop to 20 rounds, the digits of the largest 64-bit count.
    for (int i = 0; i < face.divideExponent && left; ++i) left /= 10;
    nanos = left;
  } else {
    nanos = static_cast<Wide>(units) * face.multiply;
  }
  return Saturate(nanos + static_cast<Wide>(face.offsetSeconds) * 1'000'000'000);
}

bool QORPcapReader::NextPcapng(Datagram& datagram) {
  for (;;) {
    if (!heldBlock_ && !LoadBlock()) return false;
    heldBlock_ = false;
    // Need is not called again before this packet is delivered, so the pointer stays good even
    // after begin_ moves on.
    const unsigned char* body = buffer_.data() + begin_ + 8;
    const std::uint32_t space = blockLength_ - 12;
    const std::int64_t at = blockAt_;
    std::uint32_t interface = 0, size = 0;
    std::uint64_t units = 0;
    const bool stamped = blockType_ != SimplePacketBlock;
    size_t header = 20;
    if (blockType_ == SimplePacketBlock) {
      header = 4;
      if (space < 4) {
        Stop(Ending::Malformed, "a simple packet block of " + std::to_string(blockLength_) + " bytes", at);
        return false;
      }
      // A simple packet block gives only the packet's original length, so the captured size is the
      // least of that, the room in the block and, below, the snap length. An original length of
      // 1500 in a block of 112 bytes leaves 100 - 4 = 96.
      size = std::min(U32(body), space - 4);
    } else {
      if (space < 20) {
        Stop(Ending::Malformed, "a packet block of " + std::to_string(blockLength_) + " bytes", at);
        return false;
      }
      // The obsolete block has a 16-bit interface number; reading 32 bits would mix in the field
      // beside it.
      interface = blockType_ == ObsoletePacketBlock ? U16(body) : U32(body);
      // The high half comes first in either byte order, unlike the interface's 64-bit offset.
      units = (std::uint64_t{U32(body + 4)} << 32) | U32(body + 8);
      size = U32(body + 12);
      if (size > space - 20) {
        Stop(Ending::Malformed,
             "a packet whose captured length (" + std::to_string(size) + ") runs past its block", at);
        return false;
      }
    }
    // This also catches a simple packet, which belongs to interface 0, in a section that has
    // described no interface.
    if (interface >= interfaces_.size()) {
      Stop(Ending::Malformed,
           "a packet of interface " + std::to_string(interface) + ", which its section does not describe (it describes " +
               std::to_string(interfaces_.size()) + ")",
           at);
      return false;
    }
    const Interface& face = interfaces_[interface];
    // A snap length of 0 means no limit.
    if (blockType_ == SimplePacketBlock && face.snapLength) size = std::min(size, face.snapLength);
    if (size > MaxRecordBytes) {
      Stop(Ending::Malformed, TooLong(size, face.snapLength), at);
      return false;
    }
    // A simple packet carries no stamp: it is taken at the moment of the one before.
    const std::int64_t stamp = stamped ? Stamp(face, units) : lastStamp_;
    begin_ += blockLength_;
    consumed_ += blockLength_;
    if (Deliver(face.link, body + header, size, stamp, datagram)) return true;
  }
}

// The live capture asks this when it opens, so that its packets reach Parse only with a link that
// Parse can decode.
bool QORPcapReader::KnowsLink(int link) { return Supported(link); }

// Finds the IP packet behind the link header and leaves the rest to ParseIp. The datagram is
// written only when the result is Kind::Datagram; its payload then points into data, and its stamp
// is left to the caller.
QORPcapReader::Kind QORPcapReader::Parse(int link, const unsigned char* data, size_t size, Datagram& datagram) {
  std::uint16_t type = 0;
  size_t at = 0;
  switch (link) {
    case LinkEthernet:
      if (size < 14) return Kind::NotUdp;
      type = Get16(data + 12);
      at = 14;
      // 802.1Q and 802.1ad tags, stacked or not.
      while ((type == 0x8100 || type == 0x88a8 || type == 0x9100) && size >= at + 4) {
        // The real type follows the tag. With one tag, at is 14, the type is read at byte 16 and
        // the IP header starts at 18. A frame cut inside a tag keeps the tag's type and ends as
        // NotUdp.
        type = Get16(data + at + 2);
        at += 4;
      }
      break;
    case LinkNull:
    case LinkLoop:
      if (size < 4) return Kind::NotUdp;
      // NULL is in the capturing host's byte order: try both.
      type = FamilyToEtherType(Get32(data, true));
      // IPv4 from a little-endian host is 02 00 00 00, which reads as 0x02000000 the first time
      // and as 2 here. LOOP is in network order, so it gets no second try.
      if (!type && link == LinkNull) type = FamilyToEtherType(Get32(data, false));
      at = 4;
      break;
    case LinkSll:
      if (size < 16) return Kind::NotUdp;
      type = Get16(data + 14);
      at = 16;
      break;
    case LinkSll2:
      if (size < 20) return Kind::NotUdp;
      type = Get16(data);
      at = 20;
      break;
    default:  // raw IP: the version says which
      if (size < 1) return Kind::NotUdp;
      type = (data[0] >> 4) == 4 ? EtherIpv4 : (data[0] >> 4) == 6 ? EtherIpv6 : 0;
      if (link == LinkIpv4 && type != EtherIpv4) type = 0;
      if (link == LinkIpv6 && type != EtherIpv6) type = 0;
      break;
  }
  if (type != EtherIpv4 && type != EtherIpv6) return Kind::NotUdp;
  // The version in the packet must agree with the link's type. This also guarantees ParseIp its
  // first byte and a version of 4 or 6.
  if (size <= at || (data[at] >> 4) != (type == EtherIpv4 ? 4 : 6)) return Kind::NotUdp;
  return ParseIp(data + at, size - at, datagram);
}

QORPcapReader::Kind QORPcapReader::ParseIp(const unsigned char* ip, size_t size, Datagram& datagram) {
  const unsigned char* udp = nullptr;
  size_t left = 0;  // bytes of the IP payload the capture holds
  size_t length = 0;  // the IP payload's length as the header gives it
  const bool v4 = (ip[0] >> 4) == 4;
  if (v4) {
    // The low four bits count 4-byte words: a first byte of 0x45 means a 20-byte header.
    const size_t headerBytes = size_t{ip[0] & 0x0fu} * 4;
    if (headerBytes < 20 || size < headerBytes) return size < 20 ? Kind::Cut : Kind::NotUdp;
    const size_t total = Get16(ip + 2);
    if (total < headerBytes) return Kind::NotUdp;
    const std::uint16_t fragment = Get16(ip + 6);
    // More fragments to come, or an offset other than zero, marks a fragment; the don't-fragment
    // bit (0x4000) passes. The test comes before the protocol's, so fragments of other protocols
    // are counted here too.
    if ((fragment & 0x2000) || (fragment & 0x1fff)) return Kind::Fragment;
    if (ip[9] != Udp) return Kind::NotUdp;
    udp = ip + headerBytes;
    length = total - headerBytes;
    // Capping by the total length drops a short frame's padding: 46 bytes captured with a total of
    // 32 leave 12 after a 20-byte header. Both values are at least headerBytes by now, so the
    // subtraction cannot wrap.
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
      // The authentication header (51) counts 4-byte words less two, the others 8-byte units
      // beyond the first: a length byte of 4 means 24 bytes for the former and 40 for the latter.
      // No step is under 8 bytes, so the walk ends.
      const size_t extension = next == 51 ? (size_t{ip[at + 1]} + 2) * 4 : (size_t{ip[at + 1]} + 1) * 8;
      next = ip[at];
      at += extension;
      if (at > end) return Kind::NotUdp;
    }
    udp = ip + at;
    length = end - at;
    // When the capture stops before the UDP header, the subtraction would wrap to a huge size,
    // hence the 0.
    left = at <= std::min(size, end) ? std::min(size, end) - at : 0;
  }
  // If even the whole packet has no room for a UDP header it is not UDP; if only the captured part
  // is too short, it is cut.
  if (left < 8) return length < 8 ? Kind::NotUdp : Kind::Cut;
  const size_t udpLength = Get16(udp + 4);
  // The UDP length counts its own 8-byte header and must fit in the IP payload. With an IP payload
  // of 28, a UDP length of 28 gives 20 bytes of data, while 29 is refused.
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
  // The payload is not copied, so it lives only as long as the caller's bytes. A size of 0 is a
  // valid, empty datagram.
  datagram.payload = udp + 8;
  datagram.size = udpLength - 8;
  return Kind::Datagram;
}
