#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/QORString.h"

// Which event types take the messages to an address: found by the address as it lies in the
// packet, and then by the message's key, both without making a string, so that a message
// nobody routes costs one hash lookup and nothing else. Per address, the types without a key
// (each takes every message) and the keyed ones, indexed by key; a message goes to its types
// in the order they were added, whichever kind they are. Keys can be added to an address at
// any time, one type per key or several. Filled from the device map; movable, not copied.
//
// Addresses are found through an index of their own (open addressing, a hash made for short
// strings), not through a standard map: under a flood of addresses nobody routes the lookup is
// nearly all the work there is, and the standard map's hashing and bucket walk took two thirds
// of it. The entries themselves sit in a deque, so that a catalogue of many addresses pays for
// no map node and bucket per address either.
class QOROscRouteTable {
 public:
  struct Route {
    QORString name;  // the event type's
    int order = 0;   // when it was added, for the delivery order across kinds
  };
  // An address's keyed types by key: the keys' entries in the order they came, found through
  // an index of their own as the addresses are (open addressing, at most half full, a part of
  // each key's hash beside its place), so that a message's key costs one hash and, nearly
  // always, one comparison.
  class KeyTable {
   public:
    bool empty() const { return entries_.empty(); }
    size_t size() const { return entries_.size(); }
    const std::vector<Route>* Find(std::string_view key) const;
    std::vector<Route>* Find(std::string_view key);
    // The key's routes, made empty when the key is new.
    std::vector<Route>& Insert(std::string_view key);
    void Erase(std::string_view key);

   private:
    struct Entry {
      std::string key;
      std::vector<Route> routes;
    };
    // A slot is (tag << 32) | (place + 1); 0 is empty.
    static std::uint32_t TagOf(std::uint64_t hash) { return static_cast<std::uint32_t>(hash >> 32); }
    size_t SlotOf(std::string_view key, std::uint64_t hash) const;  // its slot, or the empty one where it would go
    void Grow();
    std::vector<Entry> entries_;
    std::vector<std::uint64_t> slots_;
  };

  struct Address {
    std::vector<Route> unkeyed;
    // Made with the address's first key: most addresses have none, and an empty map is as big
    // as the rest of the entry.
    std::unique_ptr<KeyTable> keyed;
    // Types that take what the keyed ones leave: a message whose key (or lack of one) no keyed
    // type of the address takes. A key that has a type of its own is that type's alone.
    std::vector<Route> split;

    // Whether routing a message to this address needs its key.
    bool HasKeys() const { return (keyed && !keyed->empty()) || !split.empty(); }
    const std::vector<Route>* KeyedFor(std::optional<std::string_view> key) const {
      if (!key || !keyed || keyed->empty()) return nullptr;
      return keyed->Find(*key);
    }
    // Calls take(name) for every type that takes a message with this key (none: the message
    // has no string argument), in the order the types were added; returns how many.
    template <class Take>
    int ForEachTaker(std::optional<std::string_view> key, Take&& take) const {
      return ForEachTakerOf(KeyedFor(key), take);
    }
    // The same for a key already looked up (KeyedFor's answer), so that a message's key is
    // looked up once however often its takers are walked.
    int TakerCount(const std::vector<Route>* byKey) const {
      return static_cast<int>(unkeyed.size() + (byKey ? byKey : &split)->size());
    }
    template <class Take>
    int ForEachTakerOf(const std::vector<Route>* byKey, Take&& take) const {
      const std::vector<Route>* second = byKey ? byKey : &split;
      // Merge the two lists, each already in order.
      size_t a = 0, b = 0;
      const size_t bSize = second->size();
      while (a < unkeyed.size() || b < bSize) {
        if (b >= bSize || (a < unkeyed.size() && unkeyed[a].order < (*second)[b].order))
          take(unkeyed[a++].name);
        else
          take((*second)[b++].name);
      }
      return static_cast<int>(unkeyed.size() + bSize);
    }
  };

  QOROscRouteTable() = default;
  QOROscRouteTable(const QOROscRouteTable&) = delete;
  QOROscRouteTable& operator=(const QOROscRouteTable&) = delete;
  QOROscRouteTable(QOROscRouteTable&&) = default;
  QOROscRouteTable& operator=(QOROscRouteTable&&) = default;

  void Clear();
  // A type without a key takes every message to its address unless split: then only those
  // that no keyed type of the address takes.
  void Add(std::string_view address, const std::optional<std::string>& key, const QORString& name,
           bool split = false);
  // Takes the type's route away; the address stays known (an empty entry routes nothing).
  void Remove(std::string_view address, const std::optional<std::string>& key, const QORString& name);
  // The address's routes, or null when no event type names it.
  const Address* Find(std::string_view address) const;
  size_t AddressCount() const { return entries_.size() - free_.size(); }

  static std::uint64_t HashOf(std::string_view text);

 private:
  // Entries stay where they are as the deque grows, so the index may point into them; one
  // whose address went waits, emptied, on the free list for the next address.
  struct Entry {
    std::string address;
    Address routes;
  };
  struct Slot {
    std::uint64_t hash = 0;
    Entry* entry = nullptr;  // null: empty
  };
  Entry* FindEntry(std::string_view address, std::uint64_t hash) const;
  void Index(Entry& entry, std::uint64_t hash);
  void Unindex(const Entry& entry);

  std::deque<Entry> entries_;
  std::vector<Entry*> free_;
  std::vector<Slot> index_;  // a power of two long, at most half full
  int added_ = 0;
};
