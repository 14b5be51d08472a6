#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "osc/QORDeviceMap.h"

// --oscquery as the live OSC source holds it. The service itself (OscQueryService: the HTTP
// servers and the responder's records) is a module of its own, libvrmonitor_oscquery, loaded
// only by a run that asks for it: the HTTP library comes with the TLS and compression libraries
// it is built with, and Avahi's client with D-Bus's, and a run without --oscquery maps none of
// them. Dialog thread only, as OscQueryService says.
class OscQuery {
 public:
  using Notice = std::function<void(const std::string&)>;
  // A listener to advertise, numeric or a name, with the senders it admits (empty: every one),
  // who alone may read its description.
  struct Listener {
    std::string host;
    int port = 0;
    std::vector<std::string> allow;
  };

  virtual ~OscQuery() = default;
  // Checks every listener, then serves and advertises them all; false with one line in error
  // when one cannot be served (a missing responder is no error: the notice says so).
  virtual bool Start(const std::vector<Listener>& listeners, const QORDeviceMap& catalogue, bool takesEverything,
                     Notice notice, std::string& error) = 0;
  // A new catalogue: what the next requests read.
  virtual void Publish(const QORDeviceMap& catalogue, bool takesEverything) = 0;
  virtual void Stop() = 0;

  // The service, from its module beside the program; null with one line in error when the
  // module is missing or is not this program's.
  static std::unique_ptr<OscQuery> Load(std::string& error);

#ifdef _WIN32
  static constexpr const char* ModuleFile = "libvrmonitor_oscquery.dll";
#else
  static constexpr const char* ModuleFile = "libvrmonitor_oscquery.so";
#endif
  static constexpr const char* EntryPoint = "vrmonitor_oscquery_make";
};
