/*
 * Gives each OSC listener an HTTP server and advertises them over mDNS. Start resolves and checks
 * the listeners, then starts the servers, whose ports are known only once bound, and last hands
 * names and ports to the advertiser. A bad listener or a server that cannot start fails the whole
 * Start, while a missing responder costs only a notice. Publish replaces the address spaces and
 * leaves the mDNS records alone, as these hold nothing of the catalogue.
 */
#include "app/OscQueryService.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>

#include <avahi-common/address.h>
#include <cstring>

#include "dialog/QORDialogThread.h"

namespace {
// Brackets an IPv6 host to keep its colons apart from the port's: "::1" and 9000 give
// "[::1]:9000".
std::string Shown(const std::string& host, int port) {
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// The listener's host as the socket bound it: a name resolves the way the OSC source resolves
// it, IPv4 first.
bool Numeric(const std::string& host, sockaddr_storage& address, std::string& numeric, std::string& error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  if (int failure = getaddrinfo(host.empty() ? "127.0.0.1" : host.c_str(), nullptr, &hints, &found)) {
    error = "cannot resolve " + host + ": " + gai_strerror(failure);
    return false;
  }
  // The first result stands when the list holds no IPv4 address.
  const addrinfo* pick = found;
  for (const addrinfo* it = found; it; it = it->ai_next)
    if (it->ai_family == AF_INET) {
      pick = it;
      break;
    }
  if (!pick || !pick->ai_addr || pick->ai_addrlen > sizeof address) {
    freeaddrinfo(found);
    error = "cannot resolve " + host;
    return false;
  }
  std::memcpy(&address, pick->ai_addr, pick->ai_addrlen);
  freeaddrinfo(found);
  char text[INET6_ADDRSTRLEN] = {};
  const void* raw = address.ss_family == AF_INET
                        ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in&>(address).sin_addr)
                        : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6&>(address).sin6_addr);
  inet_ntop(address.ss_family, raw, text, sizeof text);
  numeric = text;
  return true;
}
}  // namespace

bool OscQueryService::FindReach(const std::string& host, int port, Reach& reach, std::string& error) {
  sockaddr_storage address{};
  std::string numeric;
  if (!Numeric(host, address, numeric, error)) return false;
  const bool v4 = address.ss_family == AF_INET;
  const auto& a4 = reinterpret_cast<const sockaddr_in&>(address).sin_addr;
  const auto& a6 = reinterpret_cast<const sockaddr_in6&>(address).sin6_addr;
  const bool loopback = v4 ? (ntohl(a4.s_addr) >> 24) == 127 : IN6_IS_ADDR_LOOPBACK(&a6) != 0;
  if (loopback) {
    error = "the listener " + Shown(numeric, port) +
            " is reached from this machine only, and mDNS does not cross loopback: listen on an interface's "
            "address, --osc 0.0.0.0:" + std::to_string(port) + " or the interface's own";
    return false;
  }
  reach.protocol = v4 ? AVAHI_PROTO_INET : AVAHI_PROTO_INET6;
  if (v4 ? a4.s_addr == htonl(INADDR_ANY) : IN6_IS_ADDR_UNSPECIFIED(&a6) != 0) {
    // Every interface; "::" takes IPv4 senders too, so both families are told.
    reach.interfaceIndex = -1;
    if (!v4) reach.protocol = -1;
    return true;
  }
  ifaddrs* interfaces = nullptr;
  if (getifaddrs(&interfaces) != 0) {
    error = "cannot list the network interfaces";
    return false;
  }
  reach.interfaceIndex = 0;
  for (const ifaddrs* it = interfaces; it; it = it->ifa_next) {
    // An interface may be listed with no address at all, and the casts below hold only for the
    // listener's own family.
    if (!it->ifa_addr || it->ifa_addr->sa_family != address.ss_family) continue;
    const bool same = v4 ? reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr.s_addr == a4.s_addr
                         : std::memcmp(&reinterpret_cast<const sockaddr_in6*>(it->ifa_addr)->sin6_addr, &a6,
                                       sizeof a6) == 0;
    if (same) {
      reach.interfaceIndex = static_cast<int>(if_nametoindex(it->ifa_name));
      break;
    }
  }
  freeifaddrs(interfaces);
  // Zero stands both for no match in the list and for a name if_nametoindex could not resolve.
  if (reach.interfaceIndex <= 0) {
    error = "no network interface of this machine has the listener's address " + numeric;
    return false;
  }
  return true;
}

OscQueryService::~OscQueryService() { Stop(); }

bool OscQueryService::Start(const std::vector<Listener>& listeners, const QORDeviceMap& catalogue,
                            bool takesEverything, Notice notice, std::string& error) {
  Stop();
  std::vector<Reach> reaches;
  std::vector<Address> numeric;
  // The listeners are all checked before the first server starts, so a bad one leaves nothing
  // running. reaches and numeric keep the order of listeners, which lets the next loop use one
  // index for all three.
  for (const Listener& listener : listeners) {
    Reach reach;
    sockaddr_storage address{};
    std::string host;
    if (!FindReach(listener.host, listener.port, reach, error) || !Numeric(listener.host, address, host, error))
      return false;
    reaches.push_back(reach);
    numeric.push_back({host, listener.port});
  }

  std::vector<OscQueryAdvertiser::Service> services;
  for (size_t i = 0; i < numeric.size(); ++i) {
    Served served{numeric[i], std::make_unique<OscQueryHttpServer>()};
    std::string failure;
    if (!served.http->Start(numeric[i].host, OscQueryAddressSpace::Make(catalogue, takesEverything, numeric[i]),
                            listeners[i].allow, failure)) {
      error = failure + " for the listener " + Shown(numeric[i].host, numeric[i].port);
      // Ends the servers already started for earlier listeners.
      Stop();
      return false;
    }
    if (notice)
      notice("OSCQuery: http://" + Shown(numeric[i].host, served.http->GetPort()) + "/ describes the listener " +
             Shown(numeric[i].host, numeric[i].port));
    // Port 9000 gives "vrmonitor-9000"; where another host holds that name, the advertiser moves
    // on to an alternative.
    services.push_back({"vrmonitor-" + std::to_string(numeric[i].port), reaches[i].interfaceIndex, reaches[i].protocol,
                        served.http->GetPort(), numeric[i].port});
    servers_.push_back(std::move(served));
  }

  // What the responder's thread tells is said on the dialog thread, among the run's other lines.
  auto posted = [notice](const std::string& text) {
    // The posted call holds its own copies of notice and text, since it runs later, when this
    // function's and the callback's variables may be gone.
    if (notice) QORDialogThread::Get().Post([notice, text] { notice(text); });
  };
  std::string failure;
  if (!advertiser_.Start(std::move(services), posted, failure) && notice)
    notice("OSCQuery: no mDNS responder is running (" + failure +
           "), so no app finds this one by itself: serving HTTP only (start avahi-daemon to be found)");
  return true;
}

// Builds one space per listener, because its host information names that listener's address and
// port.
void OscQueryService::Publish(const QORDeviceMap& catalogue, bool takesEverything) {
  for (auto& served : servers_)
    served.http->Publish(OscQueryAddressSpace::Make(catalogue, takesEverything, served.listener));
}

void OscQueryService::Stop() {
  // Advertising ends first, so the records are withdrawn while the servers they point to still
  // answer.
  advertiser_.Stop();
  for (auto& served : servers_) served.http->Stop();
  servers_.clear();
}
