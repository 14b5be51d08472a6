#include "app/OscQueryAddressSpace.h"

#include <algorithm>
#include <array>

namespace {
using nlohmann::json;

// The proposal's access values: the monitor only takes messages, so its methods are write-only
// for a client and its containers carry no value at all.
constexpr int AccessNone = 0;
constexpr int AccessWriteOnly = 2;

// A method's description names at most this many event types, so that a split address with
// thousands of keys does not make a description of megabytes.
constexpr size_t DescribedNamesMost = 16;

// The attributes of a node this server knows; a query for one a node lacks is "no content", a
// query for any other word a bad request.
constexpr std::array<std::string_view, 12> KnownAttributes = {
    "FULL_PATH", "CONTENTS", "TYPE", "ACCESS", "DESCRIPTION", "VALUE",
    "RANGE",     "TAGS",     "UNIT", "CRITICAL", "CLIPMODE", "EXTENDED_TYPE"};

json Container(const std::string& fullPath) {
  return json{{"FULL_PATH", fullPath}, {"ACCESS", AccessNone}, {"CONTENTS", json::object()}};
}

// The type tags of a message the event type takes: its key (or the key it splits by) first,
// then its values in the order a sender most often writes them.
std::string TypeTags(const QORDeviceMap::EventType& type) {
  std::string tags = type.key || type.splitByKey ? "s" : "";
  tags.append(static_cast<size_t>(std::max(type.doubles, 0)), 'f');
  tags.append(static_cast<size_t>(std::max(type.integers, 0)), 'i');
  tags.append(static_cast<size_t>(std::max(type.booleans, 0)), 'T');
  return tags;
}

// The node of address in root, made with its containers where missing.
json& NodeOf(json& root, const std::string& address) {
  json* node = &root;
  std::string path;
  size_t at = 1;  // past the leading '/'
  while (at <= address.size()) {
    const size_t slash = std::min(address.find('/', at), address.size());
    const std::string segment = address.substr(at, slash - at);
    path += "/" + segment;
    json& contents = (*node)["CONTENTS"];
    if (!contents.contains(segment)) contents[segment] = Container(path);
    node = &contents[segment];
    at = slash + 1;
  }
  return *node;
}

// Replaces what is not UTF-8 (an address heard from the traffic may hold anything) rather than
// failing the whole answer.
std::string Dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

const json* Find(const json& root, std::string_view path) {
  if (path.empty() || path.front() != '/') return nullptr;
  const json* node = &root;
  if (path == "/") return node;
  size_t at = 1;
  while (at <= path.size()) {
    const size_t slash = std::min(path.find('/', at), path.size());
    // A trailing slash names the container itself, as a browser writes it.
    if (slash == path.size() && slash == at && at > 1) break;
    const auto contents = node->find("CONTENTS");
    if (contents == node->end()) return nullptr;
    const auto child = contents->find(std::string(path.substr(at, slash - at)));
    if (child == contents->end()) return nullptr;
    node = &*child;
    at = slash + 1;
  }
  return node;
}
}  // namespace

std::shared_ptr<const OscQueryAddressSpace> OscQueryAddressSpace::Make(const QORDeviceMap& catalogue,
                                                                       bool takesEverything, Listener listener) {
  auto space = std::make_shared<OscQueryAddressSpace>();
  space->listener_ = std::move(listener);
  json& root = space->root_;
  root = Container("/");
  root["DESCRIPTION"] = takesEverything
                            ? "vrmonitor: every address sent here is listened to; those below are the ones heard so far"
                            : "vrmonitor: the addresses its device map takes";
  for (const auto& driver : catalogue.drivers)
    for (const auto& type : driver.events) {
      if (type.address.empty() || type.address.front() != '/') continue;
      json& node = NodeOf(root, type.address);
      node["ACCESS"] = AccessWriteOnly;
      if (!node.contains("TYPE")) node["TYPE"] = TypeTags(type);
      json& names = node["DESCRIPTION"];
      if (!names.is_array()) names = json::array();
      if (names.size() < DescribedNamesMost) names.push_back(type.name);
    }
  // Each method's description is one line of text: the event types it feeds.
  auto describe = [](auto& self, json& node) -> void {
    if (auto names = node.find("DESCRIPTION"); names != node.end() && names->is_array()) {
      std::string text;
      for (const auto& name : *names) text += (text.empty() ? "" : ", ") + name.get<std::string>();
      *names = text;
    }
    if (auto contents = node.find("CONTENTS"); contents != node.end()) {
      for (auto& child : *contents) self(self, child);
      // A method with nothing below it is a leaf: the proposal gives leaves no contents.
      if (contents->empty() && node.contains("TYPE")) node.erase("CONTENTS");
    }
  };
  describe(describe, root);
  return space;
}

json OscQueryAddressSpace::HostInfo(const std::string& localAddress) const {
  const bool everyInterface = listener_.host == "0.0.0.0" || listener_.host == "::";
  // An IPv4 client of a socket on "::" sees its address as ::ffff:a.b.c.d, which few apps read.
  std::string local = localAddress;
  if (local.rfind("::ffff:", 0) == 0 && local.find('.') != std::string::npos) local.erase(0, 7);
  return json{{"NAME", "vrmonitor"},
              {"OSC_IP", everyInterface && !local.empty() ? local : listener_.host},
              {"OSC_PORT", listener_.port},
              {"OSC_TRANSPORT", "UDP"},
              {"EXTENSIONS",
               {{"ACCESS", true},
                {"DESCRIPTION", true},
                {"VALUE", false},
                {"RANGE", false},
                {"TAGS", false},
                {"UNIT", false},
                {"CRITICAL", false},
                {"CLIPMODE", false},
                {"EXTENDED_TYPE", false},
                {"LISTEN", false},
                {"PATH_CHANGED", false}}}};
}

OscQueryAddressSpace::Answer OscQueryAddressSpace::Respond(std::string_view path, std::string_view attribute,
                                                           const std::string& localAddress) const {
  if (attribute == "HOST_INFO") {
    if (path != "/") return {404, ""};
    return {200, Dump(HostInfo(localAddress))};
  }
  const json* node = Find(root_, path);
  if (!node) return {404, ""};
  if (attribute.empty()) return {200, Dump(*node)};
  if (std::find(KnownAttributes.begin(), KnownAttributes.end(), attribute) == KnownAttributes.end())
    return {400, ""};
  const auto value = node->find(std::string(attribute));
  if (value == node->end()) return {204, ""};
  return {200, Dump(json{{std::string(attribute), *value}})};
}
