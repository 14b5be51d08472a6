#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/OscQuery.h"
#include "app/OscQueryAddressSpace.h"
#include "app/OscQueryAdvertiser.h"
#include "app/OscQueryHttpServer.h"

// --oscquery: makes each OSC listener findable by OSCQuery-aware apps. For each listener an HTTP
// server on the listener's own address describes what it takes, and the system's mDNS responder
// advertises it on the interfaces that reach that address. Owned by the live OSC source, on the
// dialog thread: Start and Publish are called there, and the notices it is given are run there
// (what the responder's thread has to tell is posted to the dialog thread).
class OscQueryService : public OscQuery {
 public:
  using Address = OscQueryAddressSpace::Listener;

  OscQueryService() = default;
  ~OscQueryService() override;
  OscQueryService(const OscQueryService&) = delete;
  OscQueryService& operator=(const OscQueryService&) = delete;

  // Checks every listener first (one that only loopback reaches cannot be found by mDNS: an
  // error, as is an address no interface has), then serves and advertises them all. False with
  // one line in error when a listener cannot be served; a missing responder is no error: the
  // notice says so, and HTTP is served alone.
  // allowed: the senders the listeners accept, who alone may read the description (everyone
  // when empty).
  bool Start(const std::vector<Listener>& listeners, const QORDeviceMap& catalogue, bool takesEverything,
             Notice notice, std::string& error) override;
  // A new catalogue: what the next requests read.
  void Publish(const QORDeviceMap& catalogue, bool takesEverything) override;
  void Stop() override;

  // The HTTP port serving listener i, once started.
  int HttpPort(size_t i) const { return i < servers_.size() ? servers_[i].http->GetPort() : 0; }

  // Where on this machine host (numeric, IPv4 or IPv6) can be reached from the network: the
  // interface's index and the responder's protocol, -1 for every interface or protocol. False
  // with the reason in error for a loopback address or one no interface holds.
  struct Reach {
    int interfaceIndex = -1;
    int protocol = -1;
  };
  static bool FindReach(const std::string& host, int port, Reach& reach, std::string& error);

 private:
  struct Served {
    Address listener;
    std::unique_ptr<OscQueryHttpServer> http;
  };
  std::vector<Served> servers_;
  OscQueryAdvertiser advertiser_;
};
