#pragma once
// What the benchmarks that make OSC by hand or listen on loopback share: the parts of a
// message as the wire has them, and a UDP port nobody holds.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace bench {

// A big-endian 32-bit word.
inline void Append32(std::string& out, std::uint32_t value) {
  value = htonl(value);
  out.append(reinterpret_cast<const char*>(&value), 4);
}

inline void AppendFloat(std::string& out, float value) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, 4);
  Append32(out, bits);
}

// A string ended and padded to a word's boundary.
inline void AppendString(std::string& out, const std::string& text) {
  out += text;
  out.append(4 - text.size() % 4, '\0');
}

// A port of loopback free as this returns: bound, read back and let go.
inline int FreeUdpPort() {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

}  // namespace bench
