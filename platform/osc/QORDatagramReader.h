#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

struct sockaddr;

// The part of reading a UDP socket that differs between systems: a batch of datagrams in one
// call, each into a buffer of its own, with its sender, the kernel's receive stamp and the
// kernel's count of datagrams it dropped on a full buffer. On Linux: recvmmsg, with
// SO_TIMESTAMPNS and SO_RXQ_OVFL. On Windows: WSARecvMsg a datagram at a time until none waits,
// the stack's receive stamp where it gives one (SIO_TIMESTAMPING) and else the precise system
// time as the datagram is read, and no count of drops (Windows keeps none a program can ask
// for). Owns its buffers, not the socket. Socket handles are ints on every system: a Windows
// socket handle fits in one.
class QORDatagramReader {
 public:
  // Larger than any UDP datagram, so that nothing is cut short unnoticed.
  static constexpr size_t BufferBytes = 65536;
  static constexpr int Batch = 32;

  struct Datagram {
    const char* data = nullptr;
    size_t size = 0;         // the datagram's own length, even when it was cut short
    bool truncated = false;  // longer than BufferBytes: only the start of it is in data
    const sockaddr* sender = nullptr;
    unsigned senderLength = 0;
    std::int64_t receiveNanos = 0;  // the kernel's stamp on the system realtime clock; 0 unknown
    bool stampedAtRead = false;     // receiveNanos is the system time at the read, not the kernel's
  };

  // One datagram to send, and where to.
  struct Outgoing {
    const void* data = nullptr;
    size_t size = 0;
    const sockaddr* to = nullptr;
    unsigned toLength = 0;
  };
  // Sends up to count datagrams without blocking, in one call where the system has one
  // (sendmmsg); returns how many left (fewer once the socket's buffer is full or a send fails).
  static int SendBatch(int fd, const Outgoing* datagrams, int count);

  // A UDP socket of family (AF_INET, AF_INET6) that never blocks nor passes to a child
  // process; -1 on failure, with LastError's reason.
  static int OpenSocket(int family);
  static void CloseSocket(int fd);
  // The reason the last socket call on this thread failed, in the system's words.
  static std::string LastError();

  // What a reader's thread needs of the system besides reading: a flag one thread raises and
  // another waits for beside a socket (Linux's eventfd), a wait on both, and a thread that
  // takes no signal.
  class Doorbell {
   public:
    Doorbell();
    ~Doorbell();
    Doorbell(const Doorbell&) = delete;
    Doorbell& operator=(const Doorbell&) = delete;
    bool Valid() const { return fd_ >= 0; }
    // Readable while rung: what a loop watches.
    int Fd() const { return fd_; }
    void Ring();
    void Quiet();

   private:
    int fd_ = -1;
  };
  // Waits until fd is readable or stop rings; false once stop has rung.
  static bool WaitReadable(int fd, const Doorbell& stop);
  // Waits until the doorbell rings, at most that many milliseconds; whether it rang.
  static bool WaitRung(const Doorbell& bell, int milliseconds);
  // Waits at most timeoutMillis for fd to be readable; false when it was not.
  static bool WaitReadable(int fd, int timeoutMillis);
  // The same for several: which of fds are readable (ready, one flag each); false when none
  // was within timeoutMillis.
  static bool WaitAnyReadable(const std::vector<int>& fds, std::vector<bool>& ready, int timeoutMillis);
  // Starts body on a thread born with every signal blocked, so that an interrupt reaches the
  // thread that waits for it; throws std::system_error as std::thread does.
  static std::thread StartThread(std::function<void()> body);

  QORDatagramReader();
  ~QORDatagramReader();
  QORDatagramReader(const QORDatagramReader&) = delete;
  QORDatagramReader& operator=(const QORDatagramReader&) = delete;

  // Asks the socket for what Read reports (stamps, drop counts) where the system has it; says
  // whether the stamps will be the system's receive stamps (else they are taken at the read).
  static bool Prepare(int fd);
  // Whether the system keeps a count of the datagrams it dropped that UpdateDrops can ask.
  static constexpr bool CountsDrops() {
#ifdef _WIN32
    return false;
#else
    return true;
#endif
  }
  // Reads up to min(max, Batch) waiting datagrams without blocking; returns how many (0 when
  // none waited or on an error, which the next readiness shows again). The datagrams stay
  // valid until the next Read. Their senders only when asked for (nobody filters by sender
  // otherwise, and the kernel's copy of each address is a noticeable part of a small
  // datagram's cost): else sender is null.
  int Read(int fd, int max, bool senders = true);
  const Datagram& operator[](int index) const;
  // Sends up to Batch of count datagrams, each whole and alone, in order, to `to` through fd
  // in one call that never blocks (sendmmsg), stopping at the first the kernel refuses; returns
  // how many it took. When it took none, wouldBlock says whether the refusal was a full send
  // buffer (everything after would meet the same) rather than a fault of that datagram alone.
  // With grouped pointing at true, runs of datagrams of one size go as one send the kernel
  // segments (cheaper by far on loopback); where the system refuses that, it sets *grouped
  // false and sends them one by one from then on.
  static int SendBatch(int fd, const sockaddr* to, unsigned toLength, const Datagram* const* datagrams, int count,
                       bool& wouldBlock, bool* grouped = nullptr);
  // Asks the kernel for its running count of datagrams dropped for this socket now (Linux
  // also attaches it to the datagrams that follow a drop, where its network stack does; some
  // do not, and answer only when asked). Call before the socket closes.
  void UpdateDrops(int fd);
  // The kernel's count asked now, with no reader's state: for a thread other than the reader's.
  static std::optional<std::uint32_t> AskDrops(int fd);
  // That count as last known; empty until the kernel gave one.
  std::optional<std::uint32_t> KernelDropped() const { return kernelDropped_; }
  // For a reader that moves on to a new socket, whose count starts again.
  void ForgetDrops() { kernelDropped_.reset(); }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::optional<std::uint32_t> kernelDropped_;
};
