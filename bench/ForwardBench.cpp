// What sitting in line costs (--forward): the delay forwarding adds, the receiver's kernel
// stamp less the listener's, at 1 kHz; and the highest rate a listener reads without a loss,
// forwarding and not. In-process, on loopback: a paced sender, the source on its reader's
// thread with the dialog thread's loop on this one, and a receiver on a thread of its own.
//
//   forward_bench [--messages N] [--step-seconds S]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "osc/QOROscSource.h"

namespace {

std::int64_t Now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

int Bound(int& port, bool stamps) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int room = 32 << 20;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) != 0)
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
std::string Message(std::uint32_t n) {
  std::string m("/bench/seq\0\0,i\0\0", 16);
  const std::uint32_t big = htonl(n);
  m.append(reinterpret_cast<const char*>(&big), 4);
  return m;
}
std::uint32_t NumberOf(const char* data, size_t size) {
  if (size < 20) return UINT32_MAX;
  std::uint32_t big;
  std::memcpy(&big, data + 16, 4);
  return ntohl(big);
}

QORDeviceMap Map() {
  QORDeviceMap map;
  map.drivers.push_back({1, "Bench", {{"Seq", "/bench/seq"}}});
  return map;
}

// Sends the datagrams numbered first, first + step, ... below count, at rate per second all
// told, in bursts of what is due when a sender is behind; returns how long it took, in ns.
std::int64_t Send(int port, int count, double rate, int first, int step) {
  int port0 = 0;
  const int fd = Bound(port0, false);
  const sockaddr_in to = To(port);
  const std::int64_t start = Now();
  for (int i = first; i < count;) {
    const std::int64_t due = start + static_cast<std::int64_t>(i * 1e9 / rate);
    while (Now() < due) {
      if (due - Now() > 200'000) std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    const int dueNow = std::min<int>(count, static_cast<int>((static_cast<double>(Now() - start) * rate) / 1e9) + 1);
    for (; i < dueNow; i += step) {
      const std::string m = Message(static_cast<std::uint32_t>(i));
      sendto(fd, m.data(), m.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
  }
  close(fd);
  return Now() - start;
}

constexpr int Senders = 3;

struct Run {
  double rate = 0;  // as sent: the senders' count over their time
  std::int64_t read = 0, lost = 0;  // lost anywhere: the kernel, the hand-off, the forwarding, the receiver
  std::vector<std::int64_t> delays;
};

// One run: count datagrams at rate into a source, forwarding to a receiver when forward.
Run Once(int count, double rate, bool forward, bool delays) {
  int receiverPort = 0;
  const int receiver = Bound(receiverPort, true);
  QOROscSource source;
  std::string error;
  QOROscSource::Options options{.host = "127.0.0.1", .port = 0};
  if (forward) options.forward = "127.0.0.1:" + std::to_string(receiverPort);
  if (!source.Open(Map(), options, error) || !source.StartReading(error)) {
    std::fprintf(stderr, "forward_bench: %s\n", error.c_str());
    std::exit(1);
  }
  std::vector<std::int64_t> ours(static_cast<size_t>(count), 0), theirs(static_cast<size_t>(count), 0);
  if (delays)
    source.SetDatagramTap([&](const QOROscSource::Datagram& d) {
      const std::uint32_t n = NumberOf(static_cast<const char*>(d.data), d.size);
      if (n < ours.size()) ours[n] = d.stampNanos;
    });
  std::atomic<bool> done{false};
  std::atomic<std::int64_t> received{0};
  std::thread reader([&] {
    char buffer[2048];
    alignas(cmsghdr) char control[256];
    while (!done.load()) {
      pollfd watch{receiver, POLLIN, 0};
      if (poll(&watch, 1, 10) <= 0) continue;
      // As an app reads: everything waiting, then wait again.
      for (;;) {
      iovec part{buffer, sizeof buffer};
      msghdr header{};
      header.msg_iov = &part;
      header.msg_iovlen = 1;
      header.msg_control = control;
      header.msg_controllen = sizeof control;
      const ssize_t got = recvmsg(receiver, &header, MSG_DONTWAIT);
      if (got < 0) break;
      received.fetch_add(1);
      const std::uint32_t n = NumberOf(buffer, static_cast<size_t>(got));
      for (cmsghdr* c = CMSG_FIRSTHDR(&header); c; c = CMSG_NXTHDR(&header, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS && n < theirs.size()) {
          timespec t;
          std::memcpy(&t, CMSG_DATA(c), sizeof t);
          theirs[n] = std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
        }
      }
    }
  });
  // One sender for a paced run, several for a flood: one thread's sends would be the ceiling.
  const int senders = rate > 10'000 ? Senders : 1;
  std::atomic<int> sendersDone{0};
  std::atomic<std::int64_t> sendNanos{0};
  std::vector<std::thread> sending;
  for (int j = 0; j < senders; ++j)
    sending.emplace_back([&, j] {
      const std::int64_t took = Send(source.GetPort(), count, rate, j, senders);
      std::int64_t longest = sendNanos.load();
      while (took > longest && !sendNanos.compare_exchange_weak(longest, took)) {
      }
      sendersDone.fetch_add(1);
    });
  // The dialog thread's part: take what the reader handed over until every datagram is
  // accounted for, or the sender is done and the socket has been quiet a while.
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
  // The receiver has had its last datagram once it stops growing.
  for (std::int64_t last = -1; forward && received.load() != last;) {
    last = received.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  done.store(true);
  reader.join();
  close(receiver);
  Run run;
  run.rate = static_cast<double>(count) * 1e9 / static_cast<double>(std::max<std::int64_t>(sendNanos.load(), 1));
  run.read = t.datagrams;
  run.lost = count - t.datagrams + t[QORTrafficRecord::Fate::ReaderFull] + t.forwardLost.value_or(0);
  if (forward) run.lost += t.forwarded.value_or(0) - received.load();
  if (std::getenv("FORWARD_BENCH_VERBOSE"))
    std::fprintf(stderr, "  %.0f/s (sent at %.0f/s)%s: kernel %lld, hand-off %lld, forward lost %lld, receiver missed %lld\n", rate,
                 run.rate, forward ? " forwarding" : "", static_cast<long long>(count - t.datagrams),
                 static_cast<long long>(t[QORTrafficRecord::Fate::ReaderFull]),
                 static_cast<long long>(t.forwardLost.value_or(0)),
                 static_cast<long long>(t.forwarded.value_or(0) - received.load()));
  for (size_t i = 0; delays && i < ours.size(); ++i)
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
double Lossless(bool forward, double seconds, bool& senderLimited) {
  double best = 0;
  senderLimited = false;
  for (double rate = 20'000; rate <= 8'000'000; rate *= 1.25) {
    const int count = static_cast<int>(rate * seconds);
    const Run run = Once(count, rate, forward, false);
    if (run.lost > 0) break;
    best = std::max(best, run.rate);
    if (run.rate < 0.9 * rate) {
      senderLimited = true;
      break;
    }
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  int messages = 2000;
  double stepSeconds = 0.25;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--messages") messages = std::atoi(argv[i + 1]);
    if (std::string(argv[i]) == "--step-seconds") stepSeconds = std::atof(argv[i + 1]);
  }
  const Run paced = Once(messages, 1000, true, true);
  std::printf("added delay at 1 kHz (receiver's stamp - ours), %zu datagrams: p50 %.1f us, p99 %.1f us, max %.1f us, "
              "lost %lld\n",
              paced.delays.size(), Percentile(paced.delays, 0.5), Percentile(paced.delays, 0.99),
              Percentile(paced.delays, 1.0), static_cast<long long>(paced.lost));
  bool limitedWithout = false, limitedWith = false;
  const double without = Lossless(false, stepSeconds, limitedWithout);
  const double with = Lossless(true, stepSeconds, limitedWith);
  std::printf("lossless rate: without forwarding %.0f/s%s, with %.0f/s%s, ratio %.2f\n", without,
              limitedWithout ? " (sender-limited)" : "", with, limitedWith ? " (sender-limited)" : "",
              without > 0 ? with / without : 0.0);
  return 0;
}
