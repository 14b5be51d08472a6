#include "osc/QOROscDiscovery.h"

#include <algorithm>

namespace {

// Enough to tell a person how much is being heard; a sender inventing addresses cannot grow
// these sets beyond it.
constexpr size_t MaxTracked = 4096;

std::string DriverName(std::string_view address) {
  size_t last = address.rfind('/');
  std::string_view parent = address.substr(0, last);
  size_t end = 0;
  for (int components = 0; components < 3 && end < parent.size(); ++components) {
    size_t next = parent.find('/', end + 1);
    end = next == std::string_view::npos ? parent.size() : next;
  }
  parent = parent.substr(0, end);
  return parent.empty() ? "/" : std::string(parent);
}

std::optional<std::string> KeyOf(const QOROscSource::MessageView& message) {
  if (message.key && message.keyIsFirstArgument) return std::string(*message.key);
  return std::nullopt;
}

}  // namespace

QOROscDiscovery::QOROscDiscovery(QORDeviceMap known, bool keepUnheard)
    : known_(std::move(known)), keepUnheard_(keepUnheard) {
  for (size_t d = 0; d < known_.drivers.size(); ++d) {
    const auto& driver = known_.drivers[d];
    firstNewId_ = std::max(firstNewId_, driver.id + 1);
    drivers_.push_back({driver.id, driver.name, {}});
    for (const auto& event : driver.events) {
      names_.insert(event.name);
      if (event.key)
        keyed_.emplace(std::make_pair(event.address, *event.key), event.name);
      else
        unkeyed_.emplace(event.address, event.name);
      if (event.splitByKey && !event.key) splits_.emplace(event.address, Split{d, &event});
    }
  }
}

std::string QOROscDiscovery::NameFor(std::string_view address, const std::optional<std::string>& key,
                                     const Split* split) const {
  // The device's own text: it is escaped where it meets a terminal, not here.
  std::string base = split ? split->type->name + " " + *key : key ? std::string(address) + " " + *key : std::string(address);
  std::string name = base;
  for (int n = 2; names_.count(name); ++n) name = base + " (" + std::to_string(n) + ")";
  return name;
}

bool QOROscDiscovery::MakeRoom(std::string_view sender) {
  constexpr int Half = MaxDiscovered / 2;
  const auto mine = bySender_.find(std::string(sender));
  const int held = mine == bySender_.end() ? 0 : mine->second;
  const bool othersHeard = std::any_of(bySender_.begin(), bySender_.end(),
                                       [&](const auto& entry) { return entry.first != sender && entry.second > 0; });
  if (othersHeard && held >= Half) return false;
  if (made_ < MaxDiscovered) return true;
  // Full: a sender over its half gives up its latest type to this one.
  for (size_t i = madeTypes_.size(); i-- > 0;) {
    const std::string& owner = madeTypes_[i].sender;
    if (owner != sender && bySender_[owner] > Half) {
      Forget(i);
      return true;
    }
  }
  return false;
}

void QOROscDiscovery::Forget(size_t index) {
  const MadeType gone = madeTypes_[index];
  auto& events = drivers_[gone.driver].events;
  events.erase(std::remove_if(events.begin(), events.end(),
                              [&](const QORDeviceMap::EventType& e) { return e.name == gone.name; }),
               events.end());
  names_.erase(gone.name);
  seen_.erase({gone.address, gone.key});
  if (--bySender_[gone.sender] == 0) bySender_.erase(gone.sender);
  --made_;
  madeTypes_.erase(madeTypes_.begin() + static_cast<std::ptrdiff_t>(index));
}

bool QOROscDiscovery::Hear(const QOROscSource::MessageView& message, std::string_view sender) {
  ++messages_;
  if (!QORDeviceMap::IsOscAddress(message.address)) return false;
  if (addresses_.size() < MaxTracked) addresses_.emplace(message.address);
  const std::optional<std::string> key = KeyOf(message);
  const std::string address(message.address);

  if (key) {
    auto known = keyed_.find({address, *key});
    if (known != keyed_.end()) return heard_.insert(known->second).second;
  }
  auto split = splits_.find(address);
  const bool splits = split != splits_.end() && key;
  if (!splits) {
    auto known = unkeyed_.find(address);
    if (known != unkeyed_.end()) return heard_.insert(known->second).second;
  }

  if (seen_.count({address, key.value_or("")})) return false;
  if (!MakeRoom(sender)) {
    full_ = true;
    ++ignored_;
    return false;
  }

  QORDeviceMap::EventType event;
  event.address = address;
  event.key = key;
  size_t driver;
  if (splits) {
    const QORDeviceMap::EventType& all = *split->second.type;
    event.doubles = all.doubles;
    event.integers = all.integers;
    event.booleans = all.booleans;
    event.name = NameFor(address, key, &split->second);
    driver = split->second.driver;
  } else {
    event.doubles = std::min(message.doubles, QORDeviceMap::MaxValues);
    event.integers = std::min(message.integers, QORDeviceMap::MaxValues);
    event.booleans = std::min(message.booleans, QORDeviceMap::MaxValues);
    event.name = NameFor(address, key, nullptr);
    const std::string driverName = DriverName(address);
    auto same = std::find_if(drivers_.begin() + static_cast<std::ptrdiff_t>(known_.drivers.size()), drivers_.end(),
                             [&](const QORDeviceMap::Driver& d) { return d.name == driverName; });
    if (same == drivers_.end()) {
      drivers_.push_back({firstNewId_++, driverName, {}});
      same = drivers_.end() - 1;
    }
    driver = static_cast<size_t>(same - drivers_.begin());
  }
  names_.insert(event.name);
  seen_.insert({address, key.value_or("")});
  madeTypes_.push_back({std::string(sender), driver, event.name, address, key.value_or("")});
  drivers_[driver].events.push_back(std::move(event));
  ++bySender_[std::string(sender)];
  ++made_;
  return true;
}

bool QOROscDiscovery::Takes(const QOROscSource::MessageView& message) const {
  const std::optional<std::string> key = KeyOf(message);
  const std::string address(message.address);
  if (key && keyed_.count({address, *key})) return true;
  if (!(key && splits_.count(address)) && unkeyed_.count(address)) return true;
  return seen_.count({address, key.value_or("")}) > 0;
}

void QOROscDiscovery::HearLate(const QOROscSource::MessageView& message) {
  if (message.routed || lateSeen_.size() >= MaxTracked || !QORDeviceMap::IsOscAddress(message.address)) return;
  const std::optional<std::string> key = KeyOf(message);
  // Every message of a late device comes here: what was seen once costs one lookup.
  std::string seen(message.address);
  if (key) seen.append(1, '\0').append(*key);
  if (!lateSeen_.insert(std::move(seen)).second) return;
  auto split = splits_.find(std::string(message.address));
  const std::string name = NameFor(message.address, key, split != splits_.end() && key ? &split->second : nullptr);
  if (late_.size() < MaxLate)
    late_.push_back(name);
  else
    ++lateMore_;
}

QORDeviceMap QOROscDiscovery::Build(bool all) const {
  QORDeviceMap out;
  out.broker = known_.broker;
  out.allow = known_.allow;
  for (size_t d = 0; d < drivers_.size(); ++d) {
    QORDeviceMap::Driver driver{drivers_[d].id, drivers_[d].name, {}};
    if (d < known_.drivers.size())
      for (const auto& event : known_.drivers[d].events)
        if (all || heard_.count(event.name)) driver.events.push_back(event);
    driver.events.insert(driver.events.end(), drivers_[d].events.begin(), drivers_[d].events.end());
    if (!driver.events.empty() || (all && d < known_.drivers.size())) out.drivers.push_back(std::move(driver));
  }
  return out;
}
