// make_capture: writes a capture for the replay benchmark: COUNT OSC datagrams over IPv4 on a
// raw IP link, 100 µs apart, every tenth a tracker pose (the watched type), the others bone
// poses, which the built-in map routes to types nobody watches.
//
//   make_capture FILE COUNT [PORT]
#include <arpa/inet.h>
#include <lo/lo.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "capture/QORPcapWriter.h"

namespace {
// Passing nullptr makes liblo allocate the serialised buffer, so it is copied into the vector and
// then released with free, apart from the message itself. For "Tracker1" the result is 72 bytes:
// address 20, type tags 12, key 12, floats 28.
std::vector<char> Pose(const char* address, const char* key, float x) {
  lo_message message = lo_message_new();
  lo_message_add_string(message, key);
  for (float v : {x, 2.f, 3.f, 0.f, 0.f, 0.f, 1.f}) lo_message_add_float(message, v);
  size_t size = 0;
  void* data = lo_message_serialise(message, address, nullptr, &size);
  std::vector<char> bytes(static_cast<char*>(data), static_cast<char*>(data) + size);
  std::free(data);
  lo_message_free(message);
  return bytes;
}

sockaddr_storage Loopback(int port) {
  sockaddr_storage storage{};
  auto& in = reinterpret_cast<sockaddr_in&>(storage);
  in.sin_family = AF_INET;
  in.sin_port = htons(static_cast<std::uint16_t>(port));
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return storage;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: make_capture FILE COUNT [PORT]\n");
    return 2;
  }
  const long count = std::atol(argv[2]);
  const int port = argc > 3 ? std::atoi(argv[3]) : 39539;
  std::FILE* file = std::fopen(argv[1], "wb");
  if (!file) {
    std::fprintf(stderr, "make_capture: cannot write %s\n", argv[1]);
    return 1;
  }
  const std::vector<char> tracker = Pose("/VMC/Ext/Tra/Pos", "Tracker1", 1);
  const std::vector<char> bone = Pose("/VMC/Ext/Bone/Pos", "Head", 1);
  const sockaddr_storage from = Loopback(40000), to = Loopback(port);
  // Nanoseconds since the epoch. The 64-bit literal keeps the product from overflowing int, and a
  // step of 100'000 puts 10,000 records in each second of capture.
  std::int64_t stamp = std::int64_t{1'700'000'000} * 1'000'000'000;
  std::vector<unsigned char> bytes;
  QORPcapWriter::AppendFileHeader(bytes);
  bool ok = true;
  // A short write clears ok, which ends the loop before another record is built.
  for (long i = 0; i < count && ok; ++i, stamp += 100'000) {
    const std::vector<char>& payload = i % 10 == 0 ? tracker : bone;
    QORPcapWriter::AppendRecord(bytes, payload.data(), payload.size(), from, to, stamp);
    // Records collect in memory and go out in blocks of about 1 MiB; the second condition flushes
    // the remainder after the last record.
    if (bytes.size() >= (size_t{1} << 20) || i + 1 == count) {
      ok = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
      bytes.clear();
    }
  }
  // Reached with bytes left only when the loop never ran: a COUNT of 0 still yields a file holding
  // just the header.
  if (!bytes.empty()) ok = ok && std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  // fclose comes first so that the file is closed even after a failed write, and its own result
  // catches buffered data that could not be flushed.
  if (std::fclose(file) != 0 || !ok) {
    std::fprintf(stderr, "make_capture: cannot write %s: %s\n", argv[1], std::strerror(errno));
    return 1;
  }
  return 0;
}
