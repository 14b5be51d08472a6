// osc_send: a load generator for the end-to-end benchmarks. Sends one OSC message shape to one
// or more addresses at a fixed rate on absolute deadlines, so that a late wake-up is caught up
// rather than thinning the rate, in batches of sendmmsg when the rate asks for several
// datagrams at once. Bounded by a count and by a time limit. With --bundle N each datagram is
// a bundle of N messages, the addresses taken in turn; rate and count are then of bundles.
// --rate max sends as fast as the socket takes them.
//
//   osc_send --to 127.0.0.1:PORT --address /a[,/b,...] --rate N|max --count N [--seconds S]
//            [--shape pose|float|int] [--key NAME] [--bundle N]
// A pose is a name (--key: a tracker's serial, Tracker1 by default, or a bone's) and seven floats.
//
// Prints "sent N in S s (R/s)" when done (datagrams).
#include <arpa/inet.h>
#include <lo/lo.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;
  std::vector<std::string> addresses;
  double rate = 1000;
  long count = 1000;
  double seconds = 60;
  std::string shape = "pose";
  std::string key = "Tracker1";  // a pose's first argument: a tracker's serial, a bone's name
  int bundle = 0;  // messages per bundle; 0: plain messages
};

[[noreturn]] void Usage(const char* why) {
  std::fprintf(stderr, "osc_send: %s\nusage: osc_send --to HOST:PORT --address /a[,/b] --rate N --count N "
                       "[--seconds S] [--shape pose|float|int] [--key NAME] [--bundle N]\n", why);
  std::exit(2);
}

Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) Usage(("missing value for " + arg).c_str());
    std::string value = argv[++i];
    if (arg == "--to") {
      auto colon = value.rfind(':');
      if (colon == std::string::npos) Usage("--to wants HOST:PORT");
      o.host = value.substr(0, colon);
      o.port = std::atoi(value.c_str() + colon + 1);
    } else if (arg == "--address") {
      size_t start = 0;
      while (start <= value.size()) {
        size_t comma = value.find(',', start);
        o.addresses.push_back(value.substr(start, comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
    } else if (arg == "--rate") {
      o.rate = value == "max" ? 1e12 : std::atof(value.c_str());
    } else if (arg == "--count") {
      o.count = std::atol(value.c_str());
    } else if (arg == "--seconds") {
      o.seconds = std::atof(value.c_str());
    } else if (arg == "--shape") {
      o.shape = value;
    } else if (arg == "--key") {
      o.key = value;
    } else if (arg == "--bundle") {
      o.bundle = std::atoi(value.c_str());
      if (o.bundle < 1 || o.bundle > 4096) Usage("--bundle wants 1..4096");
    } else {
      Usage(("unknown option " + arg).c_str());
    }
  }
  if (o.port <= 0 || o.port > 65535 || o.addresses.empty() || o.rate <= 0 || o.count <= 0) Usage("bad arguments");
  return o;
}

std::vector<char> Serialise(const std::string& address, const std::string& shape, const std::string& key,
                            long sequence) {
  lo_message message = lo_message_new();
  if (shape == "pose") {
    lo_message_add_string(message, key.c_str());
    for (int k = 0; k < 7; ++k) lo_message_add_float(message, static_cast<float>(k + (sequence % 100) * 0.01));
  } else if (shape == "int") {
    lo_message_add_int32(message, static_cast<int>(sequence));
  } else {
    lo_message_add_float(message, static_cast<float>(sequence % 1000) * 0.001f);
  }
  size_t size = 0;
  void* bytes = lo_message_serialise(message, address.c_str(), nullptr, &size);
  std::vector<char> out(static_cast<char*>(bytes), static_cast<char*>(bytes) + size);
  free(bytes);
  lo_message_free(message);
  return out;
}

long long NowNanos() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = Parse(argc, argv);
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(o.port));
  if (inet_pton(AF_INET, o.host.c_str(), &to.sin_addr) != 1) Usage("--to wants a numeric IPv4 host");
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    std::perror("osc_send: connect");
    return 1;
  }

  // A few distinct payloads per address, so that values change without serialising per send.
  constexpr int Variants = 16;
  std::vector<std::vector<char>> payloads;
  if (o.bundle > 0) {
    // Bundles: a header with an immediate time tag, then each element's size and bytes.
    size_t next = 0;
    for (int v = 0; v < Variants; ++v) {
      std::vector<char> bundle = {'#', 'b', 'u', 'n', 'd', 'l', 'e', '\0', 0, 0, 0, 0, 0, 0, 0, 1};
      for (int k = 0; k < o.bundle; ++k) {
        const std::vector<char> element = Serialise(o.addresses[next++ % o.addresses.size()], o.shape, o.key, v * 7 + k);
        const uint32_t size = htonl(static_cast<uint32_t>(element.size()));
        const char* sizeBytes = reinterpret_cast<const char*>(&size);
        bundle.insert(bundle.end(), sizeBytes, sizeBytes + 4);
        bundle.insert(bundle.end(), element.begin(), element.end());
      }
      payloads.push_back(std::move(bundle));
    }
  } else {
    for (const auto& address : o.addresses)
      for (int v = 0; v < Variants; ++v) payloads.push_back(Serialise(address, o.shape, o.key, v * 7));
  }

  constexpr int Batch = 64;
  std::vector<mmsghdr> headers(Batch);
  std::vector<iovec> vectors(Batch);
  const long long start = NowNanos();
  const double periodNanos = 1e9 / o.rate;
  const long long limit = start + static_cast<long long>(o.seconds * 1e9);
  long sent = 0;
  while (sent < o.count && NowNanos() < limit) {
    const long due = std::min(o.count, static_cast<long>(static_cast<double>(NowNanos() - start) / periodNanos) + 1);
    // The limit is checked per batch too: at "max" the next deadline is always now.
    while (sent < due && NowNanos() < limit) {
      const int n = static_cast<int>(std::min<long>(Batch, due - sent));
      for (int k = 0; k < n; ++k) {
        auto& payload = payloads[static_cast<size_t>((sent + k) % static_cast<long>(payloads.size()))];
        vectors[k] = {payload.data(), payload.size()};
        headers[k] = {};
        headers[k].msg_hdr.msg_iov = &vectors[k];
        headers[k].msg_hdr.msg_iovlen = 1;
      }
      const int done = sendmmsg(fd, headers.data(), static_cast<unsigned>(n), 0);
      if (done <= 0) break;  // a full socket buffer: try again at the next deadline
      sent += done;
    }
    // Sleep until the next message is due.
    const long long next = start + static_cast<long long>(static_cast<double>(sent) * periodNanos);
    timespec until{static_cast<time_t>(next / 1000000000LL), static_cast<long>(next % 1000000000LL)};
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr);
  }
  const double took = static_cast<double>(NowNanos() - start) * 1e-9;
  std::printf("sent %ld in %.3f s (%.0f/s)\n", sent, took, static_cast<double>(sent) / took);
  close(fd);
  return 0;
}
