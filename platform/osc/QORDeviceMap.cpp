#include "osc/QORDeviceMap.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <set>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/QORBudget.h"
#include "base/QORInputFile.h"
#include "text/QORClosestNames.h"
#include "osc/QORSenderFilter.h"
#include "vr/QORVRDeviceEvent.h"
#include "vr/QORVRService.h"

using json = nlohmann::json;

namespace {

// Raised inside the parser only; Parse turns it into the one-line error.
struct MapError {
  std::string where;
  std::string what;
};

// Appends at most about budget characters of value as JSON, and stops there: a value in a
// faulty map may be a megabyte of brackets, and only its start is ever shown. The nesting is
// bounded before parsing, so the recursion is too.
void Preview(const json& value, std::string& out, size_t budget) {
  if (out.size() > budget) return;
  if (value.is_object()) {
    out += '{';
    bool first = true;
    for (auto it = value.begin(); it != value.end() && out.size() <= budget; ++it) {
      if (!first) out += ',';
      first = false;
      Preview(json(it.key()), out, budget);
      out += ':';
      Preview(it.value(), out, budget);
    }
    out += '}';
  } else if (value.is_array()) {
    out += '[';
    bool first = true;
    for (auto it = value.begin(); it != value.end() && out.size() <= budget; ++it) {
      if (!first) out += ',';
      first = false;
      Preview(*it, out, budget);
    }
    out += ']';
  } else if (value.is_string()) {
    // Cut on a character's first byte, so that what is shown stays UTF-8.
    const std::string& text = value.get_ref<const std::string&>();
    size_t end = std::min(text.size(), budget + 1);
    while (end > 0 && end < text.size() && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) --end;
    out += json(text.substr(0, end)).dump();
  } else {
    out += value.dump();
  }
}

std::string Describe(const json& value) {
  std::string text;
  Preview(value, text, 40);
  if (text.size() <= 40) return text;
  size_t end = 37;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) --end;
  return text.substr(0, end) + "...";
}

// Names are bounded like OSC keys are in effect: a name is a label on one line of the panel,
// and a megabyte of it costs gigabytes to draw.
size_t Characters(std::string_view text) {
  size_t count = 0;
  for (char c : text) count += (static_cast<unsigned char>(c) & 0xc0) != 0x80;
  return count;
}

std::string Join(const std::string& where, const char* name) { return where.empty() ? name : where + "." + name; }

// Where a value lies in the map: an object's place and the field in it, joined only when a
// fault is reported, since a map of a hundred thousand types would otherwise spell out the
// place of every field it holds.
struct Place {
  Place(const std::string& object, const char* name = nullptr) : base(object), field(name) {}  // NOLINT
  std::string Text() const { return field ? Join(base, field) : base; }
  const std::string& base;
  const char* field;
};

std::string Name(const json& value, const Place& where) {
  if (!value.is_string()) throw MapError{where.Text(), "expected a string, found " + Describe(value)};
  const std::string& text = value.get_ref<const std::string&>();
  if (Characters(text) > QORDeviceMap::MaxNameLength)
    throw MapError{where.Text(), "longer than " + std::to_string(QORDeviceMap::MaxNameLength) + " characters"};
  return text;
}

// One pass over the text before it is parsed, so that nothing is built from a map that is too
// deep for the recursive parts or holds more event types than a catalogue may: where the
// nesting of brackets outside strings first passes the bound, and where the object of one type
// too many opens (an object in an array in an object in an array in the top level: an entry of
// a driver's "events").
struct TextShape {
  std::optional<size_t> tooDeep;
  std::optional<size_t> tooManyTypes;
};

TextShape Scan(std::string_view text, int bound) {
  TextShape shape;
  std::string open;  // the brackets open, outermost first
  size_t types = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      open += c;
      if (static_cast<int>(open.size()) > bound) {
        shape.tooDeep = i;
        return shape;
      }
      if (c == '{' && open == "{[{[{" && ++types > QORBudget::MaxEventTypes) {
        shape.tooManyTypes = i;
        return shape;
      }
    } else if ((c == ']' || c == '}') && !open.empty()) {
      open.pop_back();
    }
  }
  return shape;
}

const json& Field(const json& object, const std::string& where, const char* name) {
  auto it = object.find(name);
  if (it == object.end()) throw MapError{where, std::string("missing \"") + name + "\""};
  return *it;
}

// A misspelt key would otherwise read as a missing one, or be ignored when optional.
void CheckKeys(const json& object, const std::string& where, std::initializer_list<std::string_view> keys) {
  for (const auto& [key, value] : object.items()) {
    if (std::find(keys.begin(), keys.end(), key) != keys.end()) continue;
    const std::vector<std::string> valid(keys.begin(), keys.end());
    const std::vector<std::string> closest = QORClosestNames::Find(key, valid, 1);
    std::string shown = json(key).dump();
    if (shown.size() > 40) shown = shown.substr(0, 37) + "...";
    throw MapError{where.empty() ? "top level" : where,
                   "unknown key " + shown + " (did you mean \"" + closest.front() + "\"?)"};
  }
}

const json& Object(const json& value, const std::string& where) {
  if (!value.is_object()) throw MapError{where, "expected an object, found " + Describe(value)};
  return value;
}

const json& Array(const json& value, const std::string& where) {
  if (!value.is_array()) throw MapError{where, "expected an array, found " + Describe(value)};
  return value;
}

std::string String(const json& value, const std::string& where) {
  if (!value.is_string()) throw MapError{where, "expected a string, found " + Describe(value)};
  return value.get<std::string>();
}

long long Integer(const json& value, const Place& where, long long low, long long high) {
  if (!value.is_number_integer()) throw MapError{where.Text(), "expected an integer, found " + Describe(value)};
  // Large positive numbers arrive unsigned and would wrap as long long: compare them as such.
  bool inRange = value.is_number_unsigned()
                     ? value.get<unsigned long long>() <= static_cast<unsigned long long>(high) &&
                           (low <= 0 || value.get<unsigned long long>() >= static_cast<unsigned long long>(low))
                     : value.get<long long>() >= low && value.get<long long>() <= high;
  if (!inRange)
    throw MapError{where.Text(), Describe(value) + " is out of range " + std::to_string(low) + ".." + std::to_string(high)};
  return value.get<long long>();
}

int LineOf(std::string_view text, size_t byte) {
  byte = std::min(byte, text.size());
  return 1 + static_cast<int>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(byte), '\n'));
}

// nlohmann's message carries its own prefix and position; the line is given separately. It
// also quotes the token it stopped at whole, which may be a string of megabytes: only its start
// is kept.
std::string SyntaxMessage(const std::string& what) {
  size_t column = what.find("column ");
  size_t colon = column == std::string::npos ? what.find("] ") : what.find(": ", column);
  std::string message = colon == std::string::npos ? what : what.substr(colon + 2);
  constexpr size_t Longest = 160;
  if (message.size() <= Longest) return message;
  size_t end = Longest - 3;
  while (end > 0 && (static_cast<unsigned char>(message[end]) & 0xc0) == 0x80) --end;
  return message.substr(0, end) + "...";
}

QORDeviceMap::EventType ParseEvent(const json& value, const std::string& where) {
  Object(value, where);
  CheckKeys(value, where, {"name", "address", "key", "doubles", "integers", "booleans"});
  QORDeviceMap::EventType event;
  event.name = Name(Field(value, where, "name"), {where, "name"});
  if (event.name.empty()) throw MapError{Join(where, "name"), "an event type needs a name"};
  event.address = Name(Field(value, where, "address"), {where, "address"});
  if (!QORDeviceMap::IsOscAddress(event.address))
    throw MapError{Join(where, "address"), Describe(value.at("address")) + " is not an OSC address"};
  if (value.contains("key")) event.key = Name(value.at("key"), {where, "key"});
  if (auto shape = QORDeviceMap::KnownShape(event.address)) {
    event.doubles = shape->doubles;
    event.integers = shape->integers;
    event.booleans = shape->booleans;
  }
  const std::pair<const char*, int*> sizes[] = {
      {"doubles", &event.doubles}, {"integers", &event.integers}, {"booleans", &event.booleans}};
  for (const auto& [name, size] : sizes)
    if (value.contains(name))
      *size = static_cast<int>(Integer(value.at(name), {where, name}, 0, QORDeviceMap::MaxValues));
  return event;
}

QORDeviceMap ParseMap(const json& root) {
  Object(root, "top level");
  CheckKeys(root, "", {"broker", "drivers", "allow"});
  QORDeviceMap map;
  const json& broker = Object(Field(root, "", "broker"), "broker");
  CheckKeys(broker, "broker", {"host", "port"});
  map.broker.host = Name(Field(broker, "broker", "host"), std::string("broker.host"));
  map.broker.port = static_cast<int>(Integer(Field(broker, "broker", "port"), std::string("broker.port"), 1, 65535));

  const json& drivers = Array(Field(root, "", "drivers"), "drivers");
  std::set<long long> ids;
  std::set<std::string> names;
  for (size_t d = 0; d < drivers.size(); ++d) {
    std::string where = "drivers[" + std::to_string(d) + "]";
    const json& value = Object(drivers[d], where);
    CheckKeys(value, where, {"id", "name", "port", "events"});
    QORDeviceMap::Driver driver;
    long long id = Integer(Field(value, where, "id"), Join(where, "id"), std::numeric_limits<int>::min(),
                           std::numeric_limits<int>::max());
    if (!ids.insert(id).second) throw MapError{Join(where, "id"), "driver " + std::to_string(id) + " is repeated"};
    driver.id = static_cast<int>(id);
    driver.name = Name(Field(value, where, "name"), Join(where, "name"));
    if (value.contains("port")) driver.port = static_cast<int>(Integer(value.at("port"), Join(where, "port"), 1, 65535));
    const json& events = Array(Field(value, where, "events"), Join(where, "events"));
    for (size_t e = 0; e < events.size(); ++e) {
      std::string at = Join(where, "events") + "[" + std::to_string(e) + "]";
      QORDeviceMap::EventType event = ParseEvent(events[e], at);
      if (!names.insert(event.name).second)
        throw MapError{Join(at, "name"), "event type \"" + event.name + "\" is repeated"};
      event.port = driver.port;
      driver.events.push_back(std::move(event));
    }
    map.drivers.push_back(std::move(driver));
  }

  if (root.contains("allow")) {
    const json& allow = Array(root.at("allow"), "allow");
    for (size_t a = 0; a < allow.size(); ++a) {
      std::string where = "allow[" + std::to_string(a) + "]";
      std::string address = String(allow[a], where);
      if (!QORSenderFilter::IsAddress(address)) throw MapError{where, Describe(allow[a]) + " is not an IP address"};
      map.allow.push_back(std::move(address));
    }
  }
  return map;
}

}  // namespace

bool QORDeviceMap::Parse(std::string_view text, const std::string& sourceName, QORDeviceMap& out, std::string& error) {
  if (text.size() > MaxFileSize) {
    error = sourceName + ": larger than " + QORInputFile::DescribeSize(MaxFileSize);
    return false;
  }
  // A byte-order mark is no part of the JSON: editors on some systems start files with one.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  const TextShape shape = Scan(text, MaxDepth);
  if (shape.tooDeep) {
    error = sourceName + ":" + std::to_string(LineOf(text, *shape.tooDeep)) + ": nested deeper than " +
            std::to_string(MaxDepth) + " levels";
    return false;
  }
  if (shape.tooManyTypes) {
    error = sourceName + ":" + std::to_string(LineOf(text, *shape.tooManyTypes)) + ": more than " +
            std::to_string(QORBudget::MaxEventTypes) + " event types, the most a catalogue holds";
    return false;
  }
  json root;
  try {
    root = json::parse(text.begin(), text.end());
  } catch (const json::parse_error& e) {
    error = sourceName + ":" + std::to_string(LineOf(text, e.byte > 0 ? e.byte - 1 : 0)) +
            ": not valid JSON: " + SyntaxMessage(e.what());
    return false;
  } catch (const json::out_of_range&) {
    // A number too large for a double: the parser knows no line for it.
    error = sourceName + ": not valid JSON: a number is out of range";
    return false;
  }
  try {
    out = ParseMap(root);
  } catch (const MapError& e) {
    error = sourceName + ": " + (e.where.empty() ? "" : e.where + ": ") + e.what;
    return false;
  }
  return true;
}

bool QORDeviceMap::Load(const std::string& path, QORDeviceMap& out, std::string& error) {
  std::string text, reason;
  if (!QORInputFile::Read(path, MaxFileSize, &text, &reason)) {
    error = path + ": cannot read: " + reason;
    return false;
  }
  return Parse(text, path, out, error);
}

bool QORDeviceMap::IsOscAddress(std::string_view address) {
  if (address.empty() || address.front() != '/') return false;
  // UTF-8 read strictly (no overlong forms, no surrogates, nothing past U+10FFFF), so that an
  // address is one text everywhere it is shown and compared.
  const auto* at = reinterpret_cast<const unsigned char*>(address.data());
  const auto* end = at + address.size();
  while (at < end) {
    const unsigned char lead = *at;
    if (lead < 0x80) {
      if (lead < 0x20 || lead == 0x7f || std::strchr("#*,?[]{}", static_cast<char>(lead))) return false;
      ++at;
      continue;
    }
    int length = 0;
    std::uint32_t code = 0;
    if (lead >= 0xc2 && lead <= 0xdf) length = 2, code = lead & 0x1fu;
    else if (lead >= 0xe0 && lead <= 0xef) length = 3, code = lead & 0x0fu;
    else if (lead >= 0xf0 && lead <= 0xf4) length = 4, code = lead & 0x07u;
    else return false;
    if (end - at < length) return false;
    for (int i = 1; i < length; ++i) {
      if ((at[i] & 0xc0) != 0x80) return false;
      code = (code << 6) | (at[i] & 0x3fu);
    }
    if ((length == 3 && code < 0x800) || (length == 4 && (code < 0x10000 || code > 0x10ffff)) ||
        (code >= 0xd800 && code <= 0xdfff))
      return false;
    if (code >= 0x80 && code <= 0x9f) return false;  // C1 controls
    at += length;
  }
  return true;
}

const QORDeviceMap::EventType* QORDeviceMap::FindEvent(std::string_view name) const {
  for (const auto& driver : drivers)
    for (const auto& event : driver.events)
      if (event.name == name) return &event;
  return nullptr;
}

const QORDeviceMap::Driver* QORDeviceMap::FindDriver(int id) const {
  for (const auto& driver : drivers)
    if (driver.id == id) return &driver;
  return nullptr;
}

bool QORDeviceMap::Merge(const QORDeviceMap& other, std::string& error) {
  std::set<int> ids;
  std::set<std::string> names;
  for (const auto& driver : drivers) {
    ids.insert(driver.id);
    for (const auto& event : driver.events) names.insert(event.name);
  }
  for (const auto& driver : other.drivers) {
    if (!ids.insert(driver.id).second) {
      error = "driver " + std::to_string(driver.id) + " is repeated";
      return false;
    }
    for (const auto& event : driver.events) {
      if (!names.insert(event.name).second) {
        error = "event type \"" + event.name + "\" is repeated";
        return false;
      }
    }
  }
  drivers.insert(drivers.end(), other.drivers.begin(), other.drivers.end());
  return true;
}

bool QORDeviceMap::Declare(std::string& error) const {
  QORVRService& service = QORVRService::Get();
  for (const auto& driver : drivers) {
    if (!service.AddDriver(driver.id, QORString(driver.name), driver.events.size())) {
      error = "driver " + std::to_string(driver.id) + " is already declared";
      return false;
    }
    for (const auto& event : driver.events) {
      if (!service.AddEventType(driver.id,
                                QORVRDeviceEvent(QORString(event.name), event.doubles, event.integers, event.booleans))) {
        error = "event type \"" + event.name + "\" is already declared";
        return false;
      }
    }
  }
  service.SetBroker(QORUnicodeString(broker.host), broker.port);
  return true;
}
