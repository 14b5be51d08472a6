#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <sys/socket.h>
#endif

// The senders an OSC source accepts, as numeric IP addresses. It looks only at the sender's
// address, so that a packet from anyone else is refused before a byte of it is parsed. IPv4
// senders that reach an IPv6 socket (as ::ffff:a.b.c.d) match their IPv4 entry.
class QORSenderFilter {
 public:
  // True for a numeric IPv4 or IPv6 address.
  static bool IsAddress(std::string_view text);
  // Splits "ADDR,ADDR,..." (blanks around entries are ignored) and checks each entry; on
  // failure error names the entry that is not an address.
  static bool ParseList(std::string_view list, std::vector<std::string>& out, std::string& error);

  // Replaces the accepted senders; an empty list accepts everyone. On failure nothing changes.
  bool Set(const std::vector<std::string>& addresses, std::string& error);
  bool AcceptsEveryone() const { return accepted_.empty(); }
  bool Accepts(const sockaddr* sender, socklen_t length) const;

 private:
  using Address = std::array<std::uint8_t, 16>;  // IPv6, IPv4 mapped into it
  std::vector<Address> accepted_;
};
