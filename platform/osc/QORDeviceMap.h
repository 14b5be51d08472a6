#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Which OSC messages feed which device event types: the drivers and event types to declare,
// each event type bound to an OSC address (and optionally a key, the first string argument of
// the message), the broker address to listen on, and the senders to accept. A plain value;
// the OSC source keeps its own copy.
//
// A map comes from a JSON file (Load) or is a built-in map (BuiltInVmc, BuiltInTrackers).
// Loading checks everything a person can get wrong in the file and reports the first fault as
// one line that starts with the file's name; nothing from a faulty file is kept.
class QORDeviceMap {
 public:
  struct EventType {
    std::string name{};
    std::string address{};
    std::optional<std::string> key{};
    // The prototype's sizes, declared with the event type. The file may give them; else they
    // come from the known shape of the address (KnownShape), else they are 0.
    int doubles = 0;
    int integers = 0;
    int booleans = 0;
    // The first argument names one of many devices (a serial) or values (a blend shape): each
    // key heard becomes a type of its own (QOROscDiscovery), which alone takes its messages;
    // this one takes only what no keyed type of its address takes, and stays only in a
    // catalogue where the map is used as it is.
    bool splitByKey = false;
    // Fed only by the listener on this port (its driver's, or the one discovery heard it on);
    // empty: by every listener.
    std::optional<int> port{};
  };
  struct Driver {
    int id = 0;
    std::string name{};
    std::vector<EventType> events{};
    // The map's "port": its types are fed only by the listener on that port.
    std::optional<int> port{};
  };
  struct Broker {
    std::string host;
    int port = 0;
  };
  struct Shape {
    int doubles = 0;
    int integers = 0;
    int booleans = 0;
  };

  // The VMC protocol's conventional port, where its performers send by default.
  static constexpr int VmcPort = 39539;
  // Prototype sizes above this are refused: no message the source accepts could carry more.
  static constexpr int MaxValues = 64;
  // Bounds on what a file may hold, checked before anything is built from it: the file's size,
  // how deeply its brackets nest, and the length of a name, key, address or host in characters.
  static constexpr size_t MaxFileSize = size_t{16} << 20;
  static constexpr int MaxDepth = 64;
  static constexpr size_t MaxNameLength = 256;

  Broker broker;
  std::vector<Driver> drivers;
  // Sender IP addresses (numeric, IPv4 or IPv6); empty accepts every sender.
  std::vector<std::string> allow;

  // Reads and checks the file. On failure returns false, leaves out untouched and sets error
  // to one line naming the file (and, for a JSON syntax error, the line: "FILE:LINE: ...").
  static bool Load(const std::string& path, QORDeviceMap& out, std::string& error);
  // The same for text already read; sourceName stands for the file in the error.
  static bool Parse(std::string_view text, const std::string& sourceName, QORDeviceMap& out, std::string& error);

  // The VMC protocol's addresses, listening on 127.0.0.1:39539 (QORVmcMap.cpp).
  static QORDeviceMap BuiltInVmc();
  // The social-VR tracker addresses (/tracking/trackers/N/position|rotation), on 127.0.0.1:9000.
  static QORDeviceMap BuiltInTrackers();

  // True for a literal OSC address: a '/' first, then UTF-8 text without NUL, control
  // characters (C0, DEL, C1) or the characters that make an address a pattern (#*,?[]{}).
  // Blanks and non-ASCII letters are allowed: senders name parameters in every language.
  // Maps and discovery go by this one rule.
  static bool IsOscAddress(std::string_view address);
  // The value counts that the well-known addresses carry (VMC, tracker position/rotation).
  static std::optional<Shape> KnownShape(std::string_view address);

  const EventType* FindEvent(std::string_view name) const;
  const Driver* FindDriver(int id) const;

  // Appends other's drivers. Fails, changing nothing, when a driver identifier or an event
  // name is already in this map.
  bool Merge(const QORDeviceMap& other, std::string& error);

  // Declares the drivers, their event types and the broker into the VR device service. Fails
  // at the first declaration the service refuses (an identifier or a name already declared
  // there), with error saying which; what was declared before it stays declared.
  bool Declare(std::string& error) const;
};
