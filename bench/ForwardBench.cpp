// What sitting in line costs (--forward): the delay forwarding adds, the receiver's kernel
// stamp less the listener's, at 1 kHz; and the highest rate a listener reads without a loss,
// forwarding and not. In-process, on loopback: paced senders, the source on its reader's
// thread with the dialog thread's loop on this one, and a receiver on a thread of its own.
//
// Beside each figure, the same one for a bare forwarder: a thread that waits for the socket,
// reads a batch and sends it on with one sendmmsg (runs of equal sizes segmented by the
// kernel), nothing else. What it cannot do, no forwarder on this machine can: it is the anchor
// the source's figures are read against.
//
//   forward_bench [--messages N] [--step-seconds S] [--rounds R] [--cpus A,B,C,D...] [--hold-idle]
//                 [--only source|bare]
//
// --cpus pins the reader (the source's and the bare one's) to A, the dialog thread to B, the
// receiver to C and one sender to each CPU after that (the receiver's CPU when there are only
// three; a CPU named twice takes two), so that no two take turns on a core unless asked to.
// --rounds repeats the 1 kHz run, the source's and the bare forwarder's in turn. --hold-idle
// keeps those CPUs from halting while idle for the run (root; see IdleHold), the way latency
// benchmarks are run. --only measures one of the two, to profile it alone.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "osc/QOROscSource.h"

namespace {

std::int64_t Now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

// The CPUs asked for, in their roles; -1 where not pinned.
struct Cpus {
  int reader = -1, dialog = -1, receiver = -1;
  std::vector<int> senders;
} cpus;

void PinThread(pid_t tid, int cpu) {
  if (cpu < 0) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(static_cast<size_t>(cpu), &set);
  if (sched_setaffinity(tid, sizeof set, &set) != 0) std::perror("forward_bench: sched_setaffinity");
}
void PinHere(int cpu) { PinThread(static_cast<pid_t>(syscall(SYS_gettid)), cpu); }

std::vector<pid_t> Threads() {
  std::vector<pid_t> tids;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* e = readdir(dir))
      if (e->d_name[0] != '.') tids.push_back(static_cast<pid_t>(std::atoi(e->d_name)));
    closedir(dir);
  }
  std::sort(tids.begin(), tids.end());
  return tids;
}

// The source starts its reader's thread itself: it is the one thread that was not there before.
void PinNewThreads(const std::vector<pid_t>& before, int cpu) {
  for (pid_t tid : Threads())
    if (!std::binary_search(before.begin(), before.end(), tid)) PinThread(tid, cpu);
}

int Bound(int& port, bool stamps, int room, bool force) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (!force || setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) != 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
  int on = 1;
  if (stamps) setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
  socklen_t length = sizeof local;
  getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
  port = ntohs(local.sin_port);
  return fd;
}

sockaddr_in To(int port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return to;
}

// An OSC message "/bench/seq" with one int: the datagram's number.
constexpr size_t MessageBytes = 20;
void Message(std::uint32_t n, char* into) {
  std::memcpy(into, "/bench/seq\0\0,i\0\0", 16);
  const std::uint32_t big = htonl(n);
  std::memcpy(into + 16, &big, 4);
}
std::uint32_t NumberOf(const char* data, size_t size) {
  if (size < MessageBytes) return UINT32_MAX;
  std::uint32_t big;
  std::memcpy(&big, data + 16, 4);
  return ntohl(big);
}

std::int64_t StampOf(msghdr& header) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&header); c; c = CMSG_NXTHDR(&header, c))
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
      timespec t;
      std::memcpy(&t, CMSG_DATA(c), sizeof t);
      return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
    }
  return 0;
}

std::int64_t DropsOf(int fd) {
  std::uint32_t info[SK_MEMINFO_VARS] = {};
  socklen_t length = sizeof info;
  return getsockopt(fd, SOL_SOCKET, SO_MEMINFO, info, &length) == 0 ? info[SK_MEMINFO_DROPS] : 0;
}

QORDeviceMap Map() {
  QORDeviceMap map;
  map.drivers.push_back({1, "Bench", {{"Seq", "/bench/seq"}}});
  return map;
}

// Sends the datagrams numbered first, first + step, ... below count, at rate per second all
// told: what is due goes at once, as one buffer the kernel cuts into datagrams of 20 bytes
// each (UDP segmentation), so that a sender that fell behind catches up at the kernel's pace.
// On loopback a send runs the listener's receive path too: sent one by one, a sender's core
// tops out near 200 k/s here, below what the reader takes, and the ladder would measure the
// senders. The listener still reads separate datagrams, each with its own number. Returns how
// long it took, in ns.
std::int64_t Send(int port, int count, double rate, int first, int step) {
  int port0 = 0;
  const int fd = Bound(port0, false, 1 << 20, false);
  const sockaddr_in to = To(port);
  constexpr int Most = 64;
  char messages[Most * MessageBytes];
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))];
  const std::int64_t start = Now();
  for (int i = first; i < count;) {
    const std::int64_t due = start + static_cast<std::int64_t>(i * 1e9 / rate);
    while (Now() < due) {
      if (due - Now() > 200'000) std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    const int dueNow = std::min<int>(count, static_cast<int>((static_cast<double>(Now() - start) * rate) / 1e9) + 1);
    while (i < dueNow) {
      int n = 0;
      for (; n < Most && i < dueNow; ++n, i += step) Message(static_cast<std::uint32_t>(i), messages + static_cast<size_t>(n) * MessageBytes);
      iovec part{messages, static_cast<size_t>(n) * MessageBytes};
      msghdr header{};
      header.msg_name = const_cast<sockaddr_in*>(&to);
      header.msg_namelen = sizeof to;
      header.msg_iov = &part;
      header.msg_iovlen = 1;
      if (n > 1) {
        header.msg_control = control;
        header.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&header);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        const std::uint16_t size = MessageBytes;
        std::memcpy(CMSG_DATA(c), &size, sizeof size);
      }
      if (sendmsg(fd, &header, 0) < 0) {
        std::perror("forward_bench: send");
        std::exit(1);
      }
    }
  }
  close(fd);
  return Now() - start;
}

// Points each of a batch's headers at its buffer and its room for the stamp, afresh for every
// read (the kernel writes the lengths back).
template <size_t Batch, size_t Bytes, size_t Control>
void ReadyToReceive(mmsghdr (&in)[Batch], iovec (&parts)[Batch], char (&buffers)[Batch][Bytes],
                    char (&control)[Batch][Control]) {
  for (size_t i = 0; i < Batch; ++i) {
    parts[i] = {buffers[i], Bytes};
    in[i] = mmsghdr{};
    in[i].msg_hdr.msg_iov = &parts[i];
    in[i].msg_hdr.msg_iovlen = 1;
    in[i].msg_hdr.msg_control = control[i];
    in[i].msg_hdr.msg_controllen = Control;
  }
}

// The bare forwarder: wait, read a batch with its stamps, send it on as it came, again.
struct Bare {
  int fd = -1;
  sockaddr_in to{};
  std::vector<std::int64_t>* ours = nullptr;
  std::atomic<bool> stop{false};
  std::atomic<std::int64_t> read{0}, forwarded{0};
  bool forward = true;

  void Run() {
    constexpr int Batch = 32;
    static thread_local char buffers[Batch][2048];
    alignas(cmsghdr) static thread_local char control[Batch][64];
    iovec parts[Batch];
    mmsghdr in[Batch], out[Batch];
    int runs[Batch];
    alignas(cmsghdr) char segment[Batch][CMSG_SPACE(sizeof(std::uint16_t))];
    while (!stop.load(std::memory_order_relaxed)) {
      pollfd watch{fd, POLLIN, 0};
      if (poll(&watch, 1, 10) <= 0) continue;
      for (int got = Batch; got == Batch;) {
        ReadyToReceive(in, parts, buffers, control);
        got = recvmmsg(fd, in, Batch, MSG_DONTWAIT, nullptr);
        if (got <= 0) break;
        if (forward) {
          // Each run of equal sizes as one segmented send, the cheapest way there is to send
          // many small datagrams: what this cannot reach, nothing can.
          int messages = 0;
          for (int i = 0; i < got; ++i) {
            parts[i].iov_len = in[i].msg_len;
            if (messages && parts[i].iov_len == parts[i - 1].iov_len && parts[i].iov_len <= 1400) {
              msghdr& run = out[messages - 1].msg_hdr;
              ++run.msg_iovlen;
              if (run.msg_iovlen == 2) {
                run.msg_control = segment[messages - 1];
                run.msg_controllen = sizeof segment[messages - 1];
                cmsghdr* c = CMSG_FIRSTHDR(&run);
                c->cmsg_level = SOL_UDP;
                c->cmsg_type = UDP_SEGMENT;
                c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
                const auto size = static_cast<std::uint16_t>(parts[i].iov_len);
                std::memcpy(CMSG_DATA(c), &size, sizeof size);
              }
              runs[messages - 1]++;
              continue;
            }
            out[messages] = mmsghdr{};
            out[messages].msg_hdr.msg_name = &to;
            out[messages].msg_hdr.msg_namelen = sizeof to;
            out[messages].msg_hdr.msg_iov = &parts[i];
            out[messages].msg_hdr.msg_iovlen = 1;
            runs[messages] = 1;
            ++messages;
          }
          const int sent = sendmmsg(fd, out, static_cast<unsigned>(messages), MSG_DONTWAIT);
          for (int m = 0; m < sent; ++m) forwarded.fetch_add(runs[m], std::memory_order_relaxed);
        }
        read.fetch_add(got, std::memory_order_relaxed);
        for (int i = 0; ours && i < got; ++i) {
          const std::uint32_t n = NumberOf(buffers[i], in[i].msg_len);
          if (n < ours->size()) (*ours)[n] = StampOf(in[i].msg_hdr);
        }
      }
    }
  }
};

struct Run {
  double rate = 0;  // as sent: the senders' count over their time
  std::int64_t read = 0, lost = 0;  // lost anywhere: the kernel, the hand-off, the forwarding, the receiver
  std::vector<std::int64_t> delays;
};

enum class Who { Source, Bare };

// One run: count datagrams at rate into a source (or the bare forwarder), forwarding to a
// receiver when forward.
Run Once(Who who, int count, double rate, bool forward, bool delays) {
  int receiverPort = 0;
  const int receiver = Bound(receiverPort, true, 64 << 20, true);
  std::vector<std::int64_t> ours(delays ? static_cast<size_t>(count) : 0, 0), theirs(ours.size(), 0);
  std::atomic<bool> done{false};
  std::atomic<std::int64_t> received{0};
  // The receiver reads what waits in batches: its own pace is not what is measured here, and
  // its stamps are the kernel's, taken as the forwarder's send delivers.
  std::thread reader([&] {
    PinHere(cpus.receiver);
    constexpr int Batch = 64;
    static thread_local char buffers[Batch][64];
    alignas(cmsghdr) static thread_local char control[Batch][64];
    iovec parts[Batch];
    mmsghdr in[Batch];
    while (!done.load()) {
      pollfd watch{receiver, POLLIN, 0};
      if (poll(&watch, 1, 10) <= 0) continue;
      for (;;) {
        ReadyToReceive(in, parts, buffers, control);
        const int got = recvmmsg(receiver, in, Batch, MSG_DONTWAIT, nullptr);
        if (got <= 0) break;
        received.fetch_add(got);
        for (int i = 0; i < got; ++i) {
          const std::uint32_t n = NumberOf(buffers[i], in[i].msg_len);
          if (n < theirs.size()) theirs[n] = StampOf(in[i].msg_hdr);
        }
      }
    }
  });

  QOROscSource source;
  Bare bare;
  std::thread bareThread;
  int port = 0;
  if (who == Who::Source) {
    std::string error;
    QOROscSource::Options options{.host = "127.0.0.1", .port = 0};
    if (forward) options.forward = "127.0.0.1:" + std::to_string(receiverPort);
    const std::vector<pid_t> before = Threads();
    if (!source.Open(Map(), options, error) || !source.StartReading(error)) {
      std::fprintf(stderr, "forward_bench: %s\n", error.c_str());
      std::exit(1);
    }
    PinNewThreads(before, cpus.reader);
    if (delays)
      source.SetDatagramTap([&](const QOROscSource::Datagram& d) {
        const std::uint32_t n = NumberOf(static_cast<const char*>(d.data), d.size);
        if (n < ours.size()) ours[n] = d.stampNanos;
      });
    port = source.GetPort();
  } else {
    // The source's receive buffer request, so that both meet a burst with the same room.
    bare.fd = Bound(port, true, QOROscSource::DefaultReceiveBufferBytes, false);
    bare.to = To(receiverPort);
    bare.forward = forward;
    bare.ours = delays ? &ours : nullptr;
    bareThread = std::thread([&] {
      PinHere(cpus.reader);
      bare.Run();
    });
  }

  // One sender for a paced run, several for a flood: one thread's sends would be the ceiling.
  // Pinned, one sender a sender's CPU: two on one core would only take turns.
  const int senders = rate <= 10'000 ? 1 : cpus.senders.empty() ? 3 : static_cast<int>(cpus.senders.size());
  std::atomic<int> sendersDone{0};
  std::atomic<std::int64_t> sendNanos{0};
  std::vector<std::thread> sending;
  for (int j = 0; j < senders; ++j)
    sending.emplace_back([&, j] {
      if (!cpus.senders.empty()) PinHere(cpus.senders[static_cast<size_t>(j) % cpus.senders.size()]);
      const std::int64_t took = Send(port, count, rate, j, senders);
      std::int64_t longest = sendNanos.load();
      while (took > longest && !sendNanos.compare_exchange_weak(longest, took)) {
      }
      sendersDone.fetch_add(1);
    });

  Run run;
  std::int64_t handOff = 0, forwardLost = 0, forwarded = 0, kernel = 0;
  if (who == Who::Source) {
    // The dialog thread's part: take what the reader handed over until every datagram is
    // accounted for, or the senders are done and the socket has been quiet a while.
    std::int64_t quietSince = Now();
    for (;;) {
      pollfd watch{source.GetReadyFd(), POLLIN, 0};
      if (poll(&watch, 1, 5) > 0) {
        source.ReceiveAvailable();
        quietSince = Now();
      }
      const QORTrafficRecord t = source.GetTraffic(false);
      if (t.datagrams + t.kernelDropped.value_or(0) >= count) break;
      if (sendersDone.load() == senders && Now() - quietSince > 200'000'000) break;
    }
    for (auto& t : sending) t.join();
    source.StopReading();
    const QORTrafficRecord t = source.GetTraffic(false);
    run.read = t.datagrams;
    handOff = t[QORTrafficRecord::Fate::ReaderFull];
    forwardLost = t.forwardLost.value_or(0);
    forwarded = t.forwarded.value_or(0);
  } else {
    std::int64_t last = -1, quietSince = Now();
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      const std::int64_t read = bare.read.load();
      if (read + DropsOf(bare.fd) >= count) break;
      if (read != last) {
        last = read;
        quietSince = Now();
      }
      if (sendersDone.load() == senders && Now() - quietSince > 200'000'000) break;
    }
    for (auto& t : sending) t.join();
    bare.stop.store(true);
    bareThread.join();
    run.read = bare.read.load();
    forwarded = forward ? bare.forwarded.load() : 0;
    forwardLost = forward ? run.read - forwarded : 0;
    close(bare.fd);
  }
  kernel = count - run.read;
  // The receiver has had its last datagram once it stops growing.
  for (std::int64_t last = -1; forward && received.load() != last;) {
    last = received.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  done.store(true);
  reader.join();
  close(receiver);
  run.rate = static_cast<double>(count) * 1e9 / static_cast<double>(std::max<std::int64_t>(sendNanos.load(), 1));
  run.lost = kernel + handOff + forwardLost;
  if (forward) run.lost += forwarded - received.load();
  if (std::getenv("FORWARD_BENCH_VERBOSE"))
    std::fprintf(stderr, "  %s %.0f/s (sent at %.0f/s)%s: kernel %lld, hand-off %lld, forward lost %lld, receiver missed %lld\n",
                 who == Who::Source ? "source" : "bare", rate, run.rate, forward ? " forwarding" : "",
                 static_cast<long long>(kernel), static_cast<long long>(handOff), static_cast<long long>(forwardLost),
                 static_cast<long long>(forwarded - received.load()));
  for (size_t i = 0; i < ours.size(); ++i)
    if (ours[i] && theirs[i]) run.delays.push_back(theirs[i] - ours[i]);
  return run;
}

double Percentile(std::vector<std::int64_t> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return static_cast<double>(v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))]) / 1000.0;
}

// The highest rate, as sent, of a ladder (x1.25 a step) whose every rung lost nothing; it ends
// at the first loss, or where the senders no longer keep the pace (sender-limited then).
double Lossless(Who who, bool forward, double seconds, bool& senderLimited) {
  double best = 0;
  senderLimited = false;
  for (double rate = 20'000; rate <= 8'000'000; rate *= 1.25) {
    const int count = static_cast<int>(rate * seconds);
    const Run run = Once(who, count, rate, forward, false);
    if (run.lost > 0) break;
    best = std::max(best, run.rate);
    if (run.rate < 0.9 * rate) {
      senderLimited = true;
      break;
    }
  }
  return best;
}

// Holds the pinned CPUs out of their idle states (the resume latency each may take, zero:
// an idle CPU polls instead of halting) until the run ends, and gives back what was there.
// A machine setting, so only where asked for, and only on the CPUs the run is pinned to.
class IdleHold {
 public:
  void Hold(const std::vector<int>& list) {
    for (int cpu : list) {
      const std::string path = "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/power/pm_qos_resume_latency_us";
      char before[32] = "";
      if (FILE* f = std::fopen(path.c_str(), "r")) {
        if (!std::fgets(before, sizeof before, f)) before[0] = 0;
        std::fclose(f);
      }
      if (!Write(path, "n/a")) {
        std::fprintf(stderr, "forward_bench: cannot hold CPU %d awake (%s): %s\n", cpu, path.c_str(), std::strerror(errno));
        std::exit(2);
      }
      held_.push_back({path, before});
    }
  }
  ~IdleHold() {
    for (const auto& [path, before] : held_) Write(path, before.empty() ? "0" : before.c_str());
  }

 private:
  static bool Write(const std::string& path, const char* value) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) return false;
    const bool ok = std::fputs(value, f) >= 0;
    return std::fclose(f) == 0 && ok;
  }
  std::vector<std::pair<std::string, std::string>> held_;
};

std::vector<int> CpuList(const char* text) {
  std::vector<int> list;
  for (const char* at = text; *at;) {
    char* end = nullptr;
    list.push_back(static_cast<int>(std::strtol(at, &end, 10)));
    at = *end == ',' ? end + 1 : end;
    if (end == at && *at) break;
  }
  return list;
}

}  // namespace

int main(int argc, char** argv) {
  int messages = 2000, rounds = 1;
  double stepSeconds = 0.25;
  bool holdIdle = false;
  std::string only;  // "source" or "bare": that one's figures alone (to profile it)
  for (int i = 1; i < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--hold-idle") {
      holdIdle = true;
      --i;
      continue;
    }
    if (i + 1 >= argc) break;
    if (arg == "--messages") messages = std::atoi(argv[i + 1]);
    if (arg == "--step-seconds") stepSeconds = std::atof(argv[i + 1]);
    if (arg == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
    if (arg == "--only") only = argv[i + 1];
    if (arg == "--cpus") {
      const std::vector<int> list = CpuList(argv[i + 1]);
      if (list.size() < 3) {
        std::fprintf(stderr, "forward_bench: --cpus wants at least three CPUs (reader, dialog, receiver)\n");
        return 2;
      }
      cpus.reader = list[0];
      cpus.dialog = list[1];
      cpus.receiver = list[2];
      cpus.senders.assign(list.begin() + 3, list.end());
      if (cpus.senders.empty()) cpus.senders.push_back(list[2]);
    }
  }
  IdleHold idle;
  if (holdIdle) {
    if (cpus.reader < 0) {
      std::fprintf(stderr, "forward_bench: --hold-idle holds the CPUs of --cpus: name them\n");
      return 2;
    }
    std::vector<int> all = {cpus.reader, cpus.dialog, cpus.receiver};
    all.insert(all.end(), cpus.senders.begin(), cpus.senders.end());
    std::sort(all.begin(), all.end());
    all.erase(std::unique(all.begin(), all.end()), all.end());
    idle.Hold(all);
  }
  PinHere(cpus.dialog);
  const bool onlyDelay = std::getenv("FORWARD_BENCH_DELAY_ONLY") != nullptr;
  std::vector<std::int64_t> sourceDelays, bareDelays;
  std::int64_t sourceLost = 0, bareLost = 0;
  const bool source = only != "bare", bareToo = only != "source";
  for (int r = 0; r < rounds; ++r) {
    const Run s = source ? Once(Who::Source, messages, 1000, true, true) : Run{};
    const Run b = bareToo ? Once(Who::Bare, messages, 1000, true, true) : Run{};
    sourceDelays.insert(sourceDelays.end(), s.delays.begin(), s.delays.end());
    bareDelays.insert(bareDelays.end(), b.delays.begin(), b.delays.end());
    sourceLost += s.lost;
    bareLost += b.lost;
  }
  const auto show = [](const char* who, const std::vector<std::int64_t>& d, std::int64_t lost) {
    std::printf("added delay at 1 kHz (receiver's stamp - ours), %-15s %zu datagrams: p50 %.1f us, p99 %.1f us, max %.1f us, "
                "lost %lld\n",
                who, d.size(), Percentile(d, 0.5), Percentile(d, 0.99), Percentile(d, 1.0), static_cast<long long>(lost));
  };
  show("source,", sourceDelays, sourceLost);
  show("bare forwarder,", bareDelays, bareLost);
  if (onlyDelay) return 0;
  bool limited[4] = {};
  const double without = source ? Lossless(Who::Source, false, stepSeconds, limited[0]) : 0;
  const double with = source ? Lossless(Who::Source, true, stepSeconds, limited[1]) : 0;
  const double bareWithout = bareToo ? Lossless(Who::Bare, false, stepSeconds, limited[2]) : 0;
  const double bareWith = bareToo ? Lossless(Who::Bare, true, stepSeconds, limited[3]) : 0;
  const auto line = [](const char* who, double a, bool la, double b, bool lb) {
    std::printf("lossless rate, %-15s without forwarding %.0f/s%s, with %.0f/s%s, ratio %.2f\n", who, a,
                la ? " (sender-limited)" : "", b, lb ? " (sender-limited)" : "", a > 0 ? b / a : 0.0);
  };
  line("source:", without, limited[0], with, limited[1]);
  line("bare forwarder:", bareWithout, limited[2], bareWith, limited[3]);
  return 0;
}
