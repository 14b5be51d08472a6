#pragma once
#include <functional>
#include <string>
#include <vector>

struct AvahiClient;
struct AvahiEntryGroup;
struct AvahiThreadedPoll;

// Publishes OSCQuery services through the system's mDNS responder (the Avahi daemon, reached
// over the system bus): for each listener, one name carrying a _oscjson._tcp record (its HTTP
// port) and an _osc._udp record (its OSC port). The responder's client runs on a thread of the
// client library's own; a name another host holds is replaced by the responder's next
// alternative, and what happens later (published, renamed, the responder gone) is told through
// the notice given to Start, which is called on that thread.
class OscQueryAdvertiser {
 public:
  struct Service {
    std::string name;
    int interfaceIndex = -1;  // -1: every interface
    int protocol = -1;        // -1: IPv4 and IPv6; else AVAHI_PROTO_INET or AVAHI_PROTO_INET6
    int httpPort = 0;
    int oscPort = 0;
  };

  OscQueryAdvertiser() = default;
  ~OscQueryAdvertiser();
  OscQueryAdvertiser(const OscQueryAdvertiser&) = delete;
  OscQueryAdvertiser& operator=(const OscQueryAdvertiser&) = delete;

  // False with the responder's reason in error when none answers: nothing is published then.
  bool Start(std::vector<Service> services, std::function<void(const std::string&)> notice, std::string& error);
  // Withdraws the records and ends the client's thread.
  void Stop();

 private:
  friend struct OscQueryAdvertiserCallbacks;
  struct Entry {
    OscQueryAdvertiser* owner = nullptr;
    Service service;
    AvahiEntryGroup* group = nullptr;
    bool told = false;  // its publication has been told
  };

  // On the client's thread, with its lock held (or on Start's, before the thread runs).
  void PublishAll(AvahiClient* client);
  void Publish(AvahiClient* client, Entry& entry);
  void Rename(Entry& entry);
  void Tell(const std::string& text);

  AvahiThreadedPoll* poll_ = nullptr;
  AvahiClient* client_ = nullptr;
  std::vector<Entry> entries_;
  std::function<void(const std::string&)> notice_;
};
