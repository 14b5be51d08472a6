#include "osc/QOROscRouteTable.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace {
std::uint64_t Mix(std::uint64_t value) {
  value ^= value >> 32;
  value *= 0xd6e8feb86659fd93ULL;
  value ^= value >> 32;
  return value;
}
}  // namespace

std::uint64_t QOROscRouteTable::HashOf(std::string_view text) {
  // Eight bytes at a time, the last few zero-filled; the length is mixed in, so that texts
  // that differ only in trailing zero bytes differ.
  std::uint64_t hash = 0x9e3779b97f4a7c15ULL ^ text.size();
  const char* at = text.data();
  size_t left = text.size();
  for (; left >= 8; at += 8, left -= 8) {
    std::uint64_t chunk;
    std::memcpy(&chunk, at, 8);
    hash = Mix(hash ^ chunk) * 0x9e3779b97f4a7c15ULL;
  }
  // The last few bytes by two loads that may overlap (or three single bytes), not a copy of
  // a varying length: that copy was the larger part of hashing a short address.
  std::uint64_t tail = 0;
  if (left >= 4) {
    std::uint32_t first, last;
    std::memcpy(&first, at, 4);
    std::memcpy(&last, at + left - 4, 4);
    tail = (std::uint64_t{first} << 32) | last;
  } else if (left > 0) {
    const auto byte = [at](size_t i) { return std::uint64_t{static_cast<unsigned char>(at[i])}; };
    tail = byte(0) | byte(left / 2) << 8 | byte(left - 1) << 16 | std::uint64_t{1} << 24;
  }
  return Mix(hash ^ tail);
}

size_t QOROscRouteTable::KeyTable::SlotOf(std::string_view key, std::uint64_t hash) const {
  const size_t mask = slots_.size() - 1;
  const std::uint32_t tag = TagOf(hash);
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const std::uint64_t slot = slots_[i];
    if (slot == 0) return i;
    if (static_cast<std::uint32_t>(slot >> 32) == tag && entries_[(slot & 0xffffffffu) - 1].key == key) return i;
  }
}

const std::vector<QOROscRouteTable::Route>* QOROscRouteTable::KeyTable::Find(std::string_view key) const {
  if (slots_.empty()) return nullptr;
  const std::uint64_t slot = slots_[SlotOf(key, HashOf(key))];
  return slot == 0 ? nullptr : &entries_[(slot & 0xffffffffu) - 1].routes;
}

std::vector<QOROscRouteTable::Route>* QOROscRouteTable::KeyTable::Find(std::string_view key) {
  return const_cast<std::vector<Route>*>(std::as_const(*this).Find(key));
}

void QOROscRouteTable::KeyTable::Grow() {
  std::vector<std::uint64_t> old(slots_.empty() ? 8 : slots_.size() * 2);
  old.swap(slots_);
  const size_t mask = slots_.size() - 1;
  for (size_t place = 0; place < entries_.size(); ++place) {
    const std::uint64_t hash = HashOf(entries_[place].key);
    size_t i = hash & mask;
    while (slots_[i]) i = (i + 1) & mask;
    slots_[i] = (std::uint64_t{TagOf(hash)} << 32) | (place + 1);
  }
}

std::vector<QOROscRouteTable::Route>& QOROscRouteTable::KeyTable::Insert(std::string_view key) {
  if (!slots_.empty()) {
    const std::uint64_t slot = slots_[SlotOf(key, HashOf(key))];
    if (slot) return entries_[(slot & 0xffffffffu) - 1].routes;
  }
  if ((entries_.size() + 1) * 2 > slots_.size()) Grow();
  const std::uint64_t hash = HashOf(key);
  const size_t at = SlotOf(key, hash);
  entries_.push_back(Entry{std::string(key), {}});
  slots_[at] = (std::uint64_t{TagOf(hash)} << 32) | entries_.size();
  return entries_.back().routes;
}

void QOROscRouteTable::KeyTable::Erase(std::string_view key) {
  if (slots_.empty()) return;
  const size_t mask = slots_.size() - 1;
  size_t i = SlotOf(key, HashOf(key));
  if (!slots_[i]) return;
  const size_t place = (slots_[i] & 0xffffffffu) - 1;
  // Linear probing's deletion: the slots after the gap that would no longer be found move back.
  for (size_t j = (i + 1) & mask; slots_[j]; j = (j + 1) & mask) {
    const size_t home = HashOf(entries_[(slots_[j] & 0xffffffffu) - 1].key) & mask;
    const bool between = i <= j ? (i < home && home <= j) : (i < home || home <= j);
    if (between) continue;
    slots_[i] = slots_[j];
    i = j;
  }
  slots_[i] = 0;
  // The last entry moves into the place let go of, and its slot follows it.
  const size_t last = entries_.size() - 1;
  if (place != last) {
    const size_t moved = SlotOf(entries_[last].key, HashOf(entries_[last].key));
    slots_[moved] = (slots_[moved] & ~std::uint64_t{0xffffffffu}) | (place + 1);
    entries_[place] = std::move(entries_[last]);
  }
  entries_.pop_back();
}

void QOROscRouteTable::Clear() {
  entries_.clear();
  free_.clear();
  index_.clear();
  added_ = 0;
}

QOROscRouteTable::Entry* QOROscRouteTable::FindEntry(std::string_view address, std::uint64_t hash) const {
  if (index_.empty()) return nullptr;
  const size_t mask = index_.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot& slot = index_[i];
    if (!slot.entry) return nullptr;
    if (slot.hash == hash && slot.entry->address == address) return slot.entry;
  }
}

const QOROscRouteTable::Address* QOROscRouteTable::Find(std::string_view address) const {
  const Entry* entry = FindEntry(address, HashOf(address));
  return entry ? &entry->routes : nullptr;
}

void QOROscRouteTable::Index(Entry& added, std::uint64_t hash) {
  auto place = [this](Entry& entry, std::uint64_t h) {
    const size_t mask = index_.size() - 1;
    size_t i = h & mask;
    while (index_[i].entry) i = (i + 1) & mask;
    index_[i] = Slot{h, &entry};
  };
  // At most half full: grown, every address placed again, before the new one would pass that.
  if (AddressCount() * 2 > index_.size()) {
    std::vector<Slot> old(index_.empty() ? 16 : index_.size() * 2);
    old.swap(index_);
    for (const Slot& slot : old)
      if (slot.entry) place(*slot.entry, slot.hash);
  }
  place(added, hash);
}

void QOROscRouteTable::Add(std::string_view address, const std::optional<std::string>& key, const QORString& name,
                           bool split) {
  const std::uint64_t hash = HashOf(address);
  Entry* found = FindEntry(address, hash);
  if (!found) {
    if (free_.empty()) {
      found = &entries_.emplace_back();
    } else {
      found = free_.back();
      free_.pop_back();
    }
    found->address = address;
    Index(*found, hash);
  }
  Route route{name, added_++};
  if (!key) {
    (split ? found->routes.split : found->routes.unkeyed).push_back(std::move(route));
    return;
  }
  auto& keyed = found->routes.keyed;
  if (!keyed) keyed = std::make_unique<KeyTable>();
  keyed->Insert(*key).push_back(std::move(route));
}

void QOROscRouteTable::Remove(std::string_view address, const std::optional<std::string>& key, const QORString& name) {
  Entry* found = FindEntry(address, HashOf(address));
  if (!found) return;
  auto drop = [&](std::vector<Route>& routes) {
    routes.erase(std::remove_if(routes.begin(), routes.end(), [&](const Route& r) { return r.name == name; }),
                 routes.end());
  };
  if (!key) {
    drop(found->routes.unkeyed);
    drop(found->routes.split);
  } else if (auto& keyed = found->routes.keyed; keyed) {
    if (std::vector<Route>* routes = keyed->Find(*key)) {
      drop(*routes);
      if (routes->empty()) keyed->Erase(*key);
    }
  }
  const Address& left = found->routes;
  if (!left.unkeyed.empty() || !left.split.empty() || (left.keyed && !left.keyed->empty())) return;
  // Nothing routes there any more: the address goes too, so that types made and given up
  // again (a discovery under a flood) leave nothing behind.
  Unindex(*found);
  *found = Entry{};
  free_.push_back(found);
}

void QOROscRouteTable::Unindex(const Entry& entry) {
  const size_t mask = index_.size() - 1;
  size_t i = HashOf(entry.address) & mask;
  while (index_[i].entry != &entry) {
    if (!index_[i].entry) return;
    i = (i + 1) & mask;
  }
  // Linear probing's deletion: the entries after the gap that would no longer be found move
  // back into it.
  for (size_t j = (i + 1) & mask; index_[j].entry; j = (j + 1) & mask) {
    const size_t home = index_[j].hash & mask;
    const bool between = i <= j ? (i < home && home <= j) : (i < home || home <= j);
    if (between) continue;
    index_[i] = index_[j];
    i = j;
  }
  index_[i] = Slot{};
}
