/*
 * Brings listed addresses and socket senders into one 16-byte form, so that accepting a sender is
 * a plain comparison of bytes. ParseList only splits and checks text; Set converts it into
 * accepted_, which Accepts then searches.
 */
#include "osc/QORSenderFilter.h"

#include <algorithm>
#include <cstring>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#endif

namespace {

using Address = std::array<std::uint8_t, 16>;

// Ten zero bytes, ff ff, then the four IPv4 bytes, copied without a swap because in_addr is
// already in network order.
Address MapV4(const in_addr& v4) {
  Address out{};
  out[10] = 0xff;
  out[11] = 0xff;
  std::memcpy(out.data() + 12, &v4, 4);
  return out;
}

// inet_pton takes numeric text only, so a host name fails here without a lookup. out is written
// only on success.
bool ToAddress(const std::string& text, Address& out) {
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    out = MapV4(v4);
    return true;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    std::memcpy(out.data(), &v6, 16);
    return true;
  }
  return false;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

bool QORSenderFilter::IsAddress(std::string_view text) {
  Address ignored;
  return ToAddress(std::string(text), ignored);
}

bool QORSenderFilter::ParseList(std::string_view list, std::vector<std::string>& out, std::string& error) {
  std::vector<std::string> entries;
  while (true) {
    size_t comma = list.find(',');
    std::string_view entry = Trim(list.substr(0, comma));
    // An empty entry is no address, so an empty list, a doubled comma or a trailing one fails the
    // whole list.
    if (!IsAddress(entry)) {
      error = "\"" + std::string(entry) + "\" is not an IP address";
      return false;
    }
    entries.emplace_back(entry);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  // Reached only once every entry has passed, so a failure leaves out as it was.
  out = std::move(entries);
  return true;
}

bool QORSenderFilter::Set(const std::vector<std::string>& addresses, std::string& error) {
  std::vector<Address> accepted;
  for (const auto& text : addresses) {
    Address address;
    if (!ToAddress(text, address)) {
      error = "\"" + text + "\" is not an IP address";
      return false;
    }
    accepted.push_back(address);
  }
  accepted_ = std::move(accepted);
  return true;
}

bool QORSenderFilter::Accepts(const sockaddr* sender, socklen_t length) const {
  if (accepted_.empty()) return true;
  // Once a list is set, a sender that is not known is refused.
  if (!sender) return false;
  Address address;
  // The length is checked before the cast, so that no field is read beyond what the caller
  // supplied.
  if (sender->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    address = MapV4(reinterpret_cast<const sockaddr_in*>(sender)->sin_addr);
  } else if (sender->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    // Port and scope id are left out of the comparison.
    std::memcpy(address.data(), &reinterpret_cast<const sockaddr_in6*>(sender)->sin6_addr, 16);
  } else {
    return false;
  }
  return std::find(accepted_.begin(), accepted_.end(), address) != accepted_.end();
}
