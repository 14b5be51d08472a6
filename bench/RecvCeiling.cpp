// recv_ceiling: the bare reader of the end-to-end benchmarks, the ceiling the OSC source is
// measured against. Reads UDP datagrams on 127.0.0.1:PORT as the source does (recvmmsg,
// batches of 32 into 64 KiB buffers, the same receive buffer request) and does nothing with
// them but count; blocks in the kernel between batches instead of polling, so nothing of its
// own stands between the kernel and the count.
//
//   recv_ceiling --port PORT [--buffer BYTES] [--stamps]
//
// --stamps asks the kernel for each datagram's receive stamp as the source does (and throws
// it away): what the stamps alone cost.
// Runs until SIGINT or SIGTERM, then prints "received N datagrams, N bytes".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {
volatile sig_atomic_t stop = 0;
}

int main(int argc, char** argv) {
  int port = 0;
  int buffer = 8 << 20;
  bool stamps = false;
  for (int i = 1; i < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--stamps") {
      stamps = true;
      --i;
      continue;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "recv_ceiling: missing value for %s\n", arg.c_str());
      return 2;
    }
    if (arg == "--port") port = std::atoi(argv[i + 1]);
    else if (arg == "--buffer") buffer = std::atoi(argv[i + 1]);
    else {
      std::fprintf(stderr, "recv_ceiling: unknown option %s\nusage: recv_ceiling --port PORT [--buffer BYTES] [--stamps]\n",
                   arg.c_str());
      return 2;
    }
  }
  if (port <= 0 || port > 65535) {
    std::fprintf(stderr, "recv_ceiling: --port wants 1..65535\n");
    return 2;
  }
  // No SA_RESTART: the signal ends the blocking read.
  struct sigaction action {};
  action.sa_handler = [](int) { stop = 1; };
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  int on = 1;
  if (stamps) setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(static_cast<uint16_t>(port));
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    std::perror("recv_ceiling: bind");
    return 1;
  }

  constexpr int Batch = 32;
  constexpr size_t Bytes = 65536;
  std::vector<char> buffers(Bytes * Batch);
  std::vector<iovec> parts(Batch);
  std::vector<mmsghdr> headers(Batch);
  struct Control {
    alignas(cmsghdr) char bytes[CMSG_SPACE(sizeof(timespec))];
  };
  std::vector<Control> controls(Batch);
  long long datagrams = 0, bytes = 0;
  while (!stop) {
    for (int i = 0; i < Batch; ++i) {
      parts[i] = {buffers.data() + Bytes * i, Bytes};
      headers[i] = {};
      headers[i].msg_hdr.msg_iov = &parts[i];
      headers[i].msg_hdr.msg_iovlen = 1;
      if (stamps) {
        headers[i].msg_hdr.msg_control = controls[i].bytes;
        headers[i].msg_hdr.msg_controllen = sizeof controls[i].bytes;
      }
    }
    const int got = recvmmsg(fd, headers.data(), Batch, MSG_WAITFORONE, nullptr);
    if (got < 0) {
      if (errno == EINTR) continue;
      std::perror("recv_ceiling: recvmmsg");
      return 1;
    }
    datagrams += got;
    for (int i = 0; i < got; ++i) bytes += headers[i].msg_len;
  }
  std::printf("received %lld datagrams, %lld bytes\n", datagrams, bytes);
  close(fd);
  return 0;
}
