/*
 * Gives each message an identity of port, address and first-argument key (IdOf) and finds the
 * types made from the traffic by it. Make adds a type under that identity and Hear raises its
 * count; made_, madeById_, names_, evictable_ and the drivers' type counts describe the same types
 * and must change together. When no place is left, Make ranks newcomers through Count against the
 * lowest entry of evictable_. Fix empties evictable_ and heard_ to start the next round, and Build
 * reads made_ and heard_ to form the maps for Catalogue and Routing.
 */
#include "osc/QOROscDiscovery.h"

#include <algorithm>

#include "osc/QOROscRouteTable.h"

namespace {

// Enough to tell a person how many addresses are being heard; a sender inventing addresses
// cannot grow the set beyond it.
constexpr size_t MaxTracked = 4096;

// Drops the last component, then moves end from slash to slash at most three times: "/a/b/c/d/e"
// has the parent "/a/b/c/d", end goes 2, 4, 6, and the result is "/a/b/c". An address of one
// component, such as "/a", has an empty parent and goes to "/".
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

// A string that comes after another argument is no key here; such a message stands for its address
// alone.
std::optional<std::string> KeyOf(const QOROscSource::MessageView& message) {
  if (message.key && message.keyIsFirstArgument) return std::string(*message.key);
  return std::nullopt;
}

// A port goes in front, after a NUL no address holds: apart from the same address elsewhere.
std::string IdOf(std::string_view address, const std::optional<std::string>& key, std::optional<int> port) {
  std::string id;
  if (port) id.append(std::to_string(*port)).append(1, '\0');
  id.append(address);
  if (key) id.append(1, '\0').append(*key);
  return id;
}

std::string PortSuffix(std::optional<int> port) { return port ? " :" + std::to_string(*port) : std::string(); }

// Skips UTF-8 continuation bytes (10xxxxxx), so the two bytes C3 A9 count as one character.
size_t Characters(std::string_view text) {
  size_t count = 0;
  for (char c : text) count += (static_cast<unsigned char>(c) & 0xc0) != 0x80;
  return count;
}

}  // namespace

// The indexes hold views and pointers into the map behind knownMap_, so they are built from
// known_, after the map has reached its final place.
QOROscDiscovery::QOROscDiscovery(QORDeviceMap known, Settings settings)
    : knownMap_(std::make_shared<const QORDeviceMap>(std::move(known))), known_(*knownMap_), settings_(settings) {
  // Count relies on at least one slot: with a max of 0 it would take the least candidate from an
  // empty set.
  settings_.max = std::max(settings_.max, 1);
  size_t types = 0;
  for (const auto& driver : known_.drivers) types += driver.events.size();
  unkeyed_.reserve(types);
  knownNames_.reserve(types);
  drivers_.reserve(known_.drivers.size());
  for (const auto& driver : known_.drivers) {
    // Made drivers are numbered above the highest known identifier: after known drivers 3 and 7
    // the first made one is 8.
    nextDriverId_ = std::max(nextDriverId_, driver.id + 1);
    drivers_.push_back({driver.id, driver.name, driver.port, 0, true});
    for (const auto& event : driver.events) {
      knownNames_.push_back(event.name);
      // The order of these tests matters: a type with a key is routed by that key even if it is
      // also marked splitByKey, and Routing keeps it for the same reason.
      if (event.key)
        keyed_.emplace(std::pair<std::string_view, std::string_view>(event.address, *event.key), Known{&event, &driver});
      else if (event.splitByKey)
        splits_.emplace(event.address, &event);
      else
        unkeyed_.push_back(Known{&event, &driver});
    }
  }
  std::sort(knownNames_.begin(), knownNames_.end());
  auto byAddress = [](const Known& a, const Known& b) { return a.type->address < b.type->address; };
  // The sort must be stable, so that unique keeps the type that comes first in the map among those
  // with one address.
  std::stable_sort(unkeyed_.begin(), unkeyed_.end(), byAddress);
  unkeyed_.erase(std::unique(unkeyed_.begin(), unkeyed_.end(),
                             [](const Known& a, const Known& b) { return a.type->address == b.type->address; }),
                 unkeyed_.end());
}

std::optional<int> QOROscDiscovery::PortOf(const QOROscSource::MessageView& message) const {
  const auto& ports = settings_.listenerPorts;
  // One listener needs no separation, and a listener index outside the list gives no port either.
  if (ports.size() < 2 || message.listener < 0 || static_cast<size_t>(message.listener) >= ports.size())
    return std::nullopt;
  return ports[static_cast<size_t>(message.listener)];
}

// When split is set, the address must be in splits_ and key must hold a value; both are read
// unchecked.
std::string QOROscDiscovery::NameFor(std::string_view address, const std::optional<std::string>& key, bool split,
                                     std::optional<int> port) const {
  // The device's own text: it is escaped where it meets a terminal, not here.
  const std::string base = (split ? splits_.at(address)->name + " " + *key
                                  : key ? std::string(address) + " " + *key : std::string(address)) +
                           PortSuffix(port);
  std::string name = base;
  // Different identities can give one text: address "/a" with key "b" and the bare address "/a b"
  // both read "/a b", so the second becomes "/a b (2)".
  for (int n = 2; NameTaken(name); ++n) name = base + " (" + std::to_string(n) + ")";
  return name;
}

bool QOROscDiscovery::NameTaken(const std::string& name) const {
  return names_.count(name) || std::binary_search(knownNames_.begin(), knownNames_.end(), std::string_view(name));
}

size_t QOROscDiscovery::DriverFor(std::string_view address, std::optional<int> port) {
  const std::string name = DriverName(address) + PortSuffix(port);
  std::optional<size_t> free;
  // The search starts after the known map's drivers, so a made type does not join one of those
  // just because the names match. Entries are reused but not removed, which keeps the indexes in
  // MadeType::driver valid.
  for (size_t d = known_.drivers.size(); d < drivers_.size(); ++d) {
    if (drivers_[d].name == name) return d;
    if (!free && drivers_[d].types == 0 && !drivers_[d].fixed) free = d;
  }
  // A driver whose types were all given up is taken again, so that drivers do not pile up
  // under a flood either.
  if (free) {
    drivers_[*free] = {nextDriverId_++, name, port, 0, false};
    return *free;
  }
  drivers_.push_back({nextDriverId_++, name, port, 0, false});
  return drivers_.size() - 1;
}

QOROscDiscovery::FirstHeard QOROscDiscovery::Hear(const QOROscSource::MessageView& message) {
  ++messages_;
  if (addresses_.size() < MaxTracked && QORDeviceMap::IsOscAddress(message.address))
    addresses_.emplace(message.address);
  if (!message.routed) return {};
  const std::optional<std::string> key = KeyOf(message);
  const std::optional<int> port = PortOf(message);
  auto made = madeById_.find(IdOf(message.address, key, port));
  // A keyed message without a made type of its own counts for the type made for the bare address.
  if (made == madeById_.end() && key) made = madeById_.find(IdOf(message.address, std::nullopt, port));
  if (made != madeById_.end()) {
    MadeType& type = made_.at(made->second);
    // The count is part of the set's order, so the entry is taken out under the old count and put
    // back under the new one, before heard itself changes. Fixed types have no entry.
    if (!type.fixed && evictable_.erase({type.heard, made->second})) evictable_.insert({type.heard + 1, made->second});
    ++type.heard;
    type.heardSinceFix = true;
    return {};
  }
  // Such a catalogue holds the known types whether heard or not, so heard_ is not kept.
  if (settings_.keepUnheard) return {};
  const std::string address(message.address);
  const Known* known = nullptr;
  // A type bound to this very key goes before the one that takes the whole address.
  if (key) {
    auto found = keyed_.find({address, *key});
    if (found != keyed_.end()) known = &found->second;
  }
  if (!known) {
    auto found = std::lower_bound(unkeyed_.begin(), unkeyed_.end(), std::string_view(address),
                                  [](const Known& entry, std::string_view a) { return std::string_view(entry.type->address) < a; });
    if (found != unkeyed_.end() && found->type->address == address) known = &*found;
  }
  if (!known || !heard_.insert(known->type->name).second) return {};
  return {known->type, known->driver};
}

// With all slots taken and a least count of 5, a newcomer starts at count 6 with error 5, a sure
// count of 1. Heard again it has 7 less 5, which is 2.
std::int64_t QOROscDiscovery::Count(std::uint64_t id) {
  auto it = candidates_.find(id);
  if (it != candidates_.end()) {
    // The entry can only be found under the old count, so it goes before the count is raised.
    candidatesByCount_.erase({it->second.count, id});
    ++it->second.count;
    candidatesByCount_.insert({it->second.count, id});
    return it->second.count - it->second.error;
  }
  Candidate candidate{1, 0};
  if (candidates_.size() >= static_cast<size_t>(settings_.max)) {
    // The least counted gives its slot up; the newcomer may have been heard as often as it was.
    const auto least = *candidatesByCount_.begin();
    candidatesByCount_.erase(candidatesByCount_.begin());
    candidates_.erase(least.second);
    candidate = {least.first + 1, least.first};
  }
  candidates_.emplace(id, candidate);
  candidatesByCount_.insert({candidate.count, id});
  return candidate.count - candidate.error;
}

// Refusals that do not depend on room come first, so a message that could not become a type
// neither takes a candidate slot nor costs another type its place.
QOROscDiscovery::Outcome QOROscDiscovery::Make(const QOROscSource::MessageView& message, Made& made,
                                               std::optional<GivenUp>& givenUp) {
  givenUp.reset();
  if (!QORDeviceMap::IsOscAddress(message.address)) return Outcome::No;
  const std::optional<std::string> key = KeyOf(message);
  const std::string address(message.address);
  const bool split = key && splits_.count(address);
  if (!settings_.addresses && !split) return Outcome::No;
  const std::optional<int> port = PortOf(message);
  std::string id = IdOf(address, key, port);
  if (madeById_.count(id)) return Outcome::No;  // routed already: nothing to make
  std::string name = NameFor(address, key, split, port);
  // This still holds for the name worked out again after a type is given up: a freed name can only
  // lower the number added to it.
  if (Characters(name) > QORDeviceMap::MaxNameLength) return Outcome::No;

  if (Full()) {
    const std::int64_t sure = Count(QOROscRouteTable::HashOf(id));
    // One message is no ranking; a candidate must have been heard surely more often than
    // the type it would replace.
    if (sure < 2 || evictable_.empty() || evictable_.begin()->first >= sure) {
      ++ignored_;
      return Outcome::Full;
    }
    const std::uint64_t least = evictable_.begin()->second;
    evictable_.erase(evictable_.begin());
    MadeType& gone = made_.at(least);
    givenUp = GivenUp{gone.type, gone.heard};
    // names_ and gone both refer to the entry in made_, so all that needs its texts must happen
    // before that entry is erased.
    names_.erase(gone.type.name);
    madeById_.erase(IdOf(gone.type.address, gone.type.key, gone.type.port));
    DriverEntry& driver = drivers_[gone.driver];
    --driver.types;
    made_.erase(least);
    // Its name may be free again.
    name = NameFor(address, key, split, port);
  }

  QORDeviceMap::EventType event;
  event.address = address;
  event.key = key;
  event.port = port;
  size_t driver;
  if (split) {
    const QORDeviceMap::EventType& all = *splits_.at(address);
    event.doubles = all.doubles;
    event.integers = all.integers;
    event.booleans = all.booleans;
    // Found by the type's own pointer, as the same index serves known_.drivers and drivers_.
    driver = 0;
    for (size_t d = 0; d < known_.drivers.size(); ++d)
      for (const auto& e : known_.drivers[d].events)
        if (&e == &all) driver = d;
  } else {
    event.doubles = std::min(message.doubles, QORDeviceMap::MaxValues);
    event.integers = std::min(message.integers, QORDeviceMap::MaxValues);
    event.booleans = std::min(message.booleans, QORDeviceMap::MaxValues);
    driver = DriverFor(address, port);
  }
  event.name = std::move(name);
  // Numbers are not used again, so made_ stays in the order of making, and among equally heard
  // types evictable_ offers the oldest first.
  const std::uint64_t at = nextMade_++;
  madeById_.emplace(std::move(id), at);
  // The view must be of the name stored in made_, since event is moved from below.
  names_.insert(made_.emplace(at, MadeType{event, driver, 0, true, false}).first->second.type.name);
  evictable_.insert({0, at});
  ++drivers_[driver].types;
  made.type = std::move(event);
  made.driverId = drivers_[driver].id;
  made.driverName = drivers_[driver].name;
  return Outcome::Made;
}

// Fixed types keep their places: if they fill all max of them, evictable_ stays empty and later
// newcomers get Full. Candidate counts carry over.
void QOROscDiscovery::Fix() {
  for (auto& [at, type] : made_) {
    type.fixed = true;
    type.heardSinceFix = false;
  }
  for (auto& driver : drivers_) driver.fixed = true;
  evictable_.clear();
  heard_.clear();
}

QORDeviceMap QOROscDiscovery::Routing() const {
  QORDeviceMap map = Build(true);
  if (settings_.keepUnheard) return map;
  for (auto& driver : map.drivers)
    driver.events.erase(std::remove_if(driver.events.begin(), driver.events.end(),
                                       [](const QORDeviceMap::EventType& e) { return e.splitByKey && !e.key; }),
                        driver.events.end());
  return map;
}

std::shared_ptr<const QORDeviceMap> QOROscDiscovery::SharedRouting() const {
  // Routing is the known map, driver for driver, while no type or driver was made and no
  // type is left out (a split address's catch-all, in a catalogue from the traffic).
  if (made_.empty() && drivers_.size() == known_.drivers.size() && (settings_.keepUnheard || splits_.empty()))
    return knownMap_;
  return std::make_shared<const QORDeviceMap>(Routing());
}

QORDeviceMap QOROscDiscovery::Build(bool all) const {
  // Grouped in one pass over made_, which leaves each driver's types in the order they were made.
  std::vector<std::vector<const MadeType*>> byDriver(drivers_.size());
  for (const auto& [at, type] : made_)
    if (all || type.heardSinceFix) byDriver[type.driver].push_back(&type);
  QORDeviceMap out;
  out.broker = known_.broker;
  out.allow = known_.allow;
  for (size_t d = 0; d < drivers_.size(); ++d) {
    QORDeviceMap::Driver driver{drivers_[d].id, drivers_[d].name, {}, drivers_[d].port};
    if (d < known_.drivers.size())
      for (const auto& event : known_.drivers[d].events)
        if (all || heard_.count(event.name)) driver.events.push_back(event);
    for (const MadeType* type : byDriver[d]) driver.events.push_back(type->type);
    // An empty driver is kept only if it is the known map's and everything is asked for; a made
    // driver whose types were given up is left out.
    if (!driver.events.empty() || (all && d < known_.drivers.size())) out.drivers.push_back(std::move(driver));
  }
  return out;
}
