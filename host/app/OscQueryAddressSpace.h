#pragma once
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "osc/QORDeviceMap.h"

// What an OSCQuery client reads of one listener: the tree of OSC addresses the catalogue takes
// (containers and methods, each with its full path, its types and who may write it) and the
// listener's host information. Made once on the dialog thread and never changed, so that the
// HTTP server's threads read it without a lock; a new catalogue is a new address space.
class OscQueryAddressSpace {
 public:
  struct Listener {
    std::string host;  // numeric; 0.0.0.0 or :: for every interface
    int port = 0;
  };

  // One answer to one request: an HTTP status and, for 200, a JSON body.
  struct Answer {
    int status = 200;
    std::string body;
  };

  // takesEverything: discovery turns every address heard into a stream, so the root container
  // says so, its contents being what the catalogue holds so far.
  static std::shared_ptr<const OscQueryAddressSpace> Make(const QORDeviceMap& catalogue, bool takesEverything,
                                                          Listener listener);

  // A GET of path (decoded, as the URL names it) with at most one attribute (the query without
  // its '?', empty for none). localAddress is where the request came in: with a listener on
  // every interface, that is the address the asking client reaches it by.
  Answer Respond(std::string_view path, std::string_view attribute, const std::string& localAddress) const;

  const nlohmann::json& Root() const { return root_; }
  const Listener& GetListener() const { return listener_; }

 private:
  nlohmann::json HostInfo(const std::string& localAddress) const;

  nlohmann::json root_;
  Listener listener_;
};
