#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "osc/QORDeviceMap.h"
#include "osc/QOROscSource.h"

// Builds a catalogue from what senders send. It is told every parsed message (Hear) and keeps
// the map that names what it knows: a message that a type of that map takes marks the type as
// heard; a key heard on an address the map splits by key (a serial, a blend shape) becomes a
// type of its own under the splitting type's driver, named by the key ("Tracker LHR-1234");
// anything else becomes one event type per address, or per address and key when the first
// argument is a string, grouped into drivers by the address's parent path (at most its first
// three components: "/VMC/Ext/Bone/Pos" goes to "/VMC/Ext/Bone"), with the prototype sizes of
// the first such message and names as the device wrote them (escaped only where they meet a
// terminal).
//
// The room for invented types is bounded: at most MaxDiscovered types made from the traffic
// (the map's own cost nothing), shared among senders so that none holds more than half of it
// while another is heard. A sender over its half gives up its latest types to one that asks
// for room; what finds no room is counted as ignored. Nothing here touches a socket: the
// caller turns the loop (the host's OscSource) and hands each message over.
class QOROscDiscovery {
 public:
  static constexpr int MaxDiscovered = 256;
  // Names kept for the end-of-run list of what arrived too late to be mapped.
  static constexpr size_t MaxLate = 32;

  // keepUnheard: the catalogue keeps every type of known (a map opened as it is, extended by
  // what is heard); otherwise it holds only what was heard, and a type that takes every key
  // of a split address is left out once its keys have types of their own.
  QOROscDiscovery(QORDeviceMap known, bool keepUnheard);
  QOROscDiscovery(const QOROscDiscovery&) = delete;
  QOROscDiscovery& operator=(const QOROscDiscovery&) = delete;

  // One message, from sender (anything that tells senders apart; empty when unknown). True
  // when the catalogue changed.
  bool Hear(const QOROscSource::MessageView& message, std::string_view sender = {});
  // True when the catalogue as it stands has a type for the message.
  bool Takes(const QOROscSource::MessageView& message) const;
  // A message heard after the catalogue was fixed: if no type took it, remembers the name it
  // would have been given, for the list at the end of the run.
  void HearLate(const QOROscSource::MessageView& message);

  // The known map's broker and allow list, with the catalogue as described above.
  QORDeviceMap Catalogue() const { return Build(keepUnheard_); }
  // What to route by while listening: every known type and every type made so far, so that
  // what is heard is taken rather than counted as unknown.
  QORDeviceMap Routing() const { return Build(true); }

  std::int64_t Messages() const { return messages_; }
  size_t Addresses() const { return addresses_.size(); }
  int Made() const { return made_; }
  bool Full() const { return full_; }
  // Messages for which no type was made, for want of room.
  std::int64_t Ignored() const { return ignored_; }

  // Names (raw) of what arrived after the catalogue was fixed, in order of arrival, at
  // most MaxLate; LateMore counts the other names.
  const std::vector<std::string>& Late() const { return late_; }
  std::int64_t LateMore() const { return lateMore_; }

 private:
  struct MadeType {
    std::string sender;
    size_t driver;  // index in drivers_
    std::string name;
    std::string address, key;
  };
  struct Split {
    size_t driver;
    const QORDeviceMap::EventType* type;
  };

  // The name a new type for this message would get, and its driver's index (made if new).
  std::string NameFor(std::string_view address, const std::optional<std::string>& key, const Split* split) const;
  bool MakeRoom(std::string_view sender);
  QORDeviceMap Build(bool all) const;
  void Forget(size_t made);

  QORDeviceMap known_;
  bool keepUnheard_;
  int firstNewId_ = 1;
  // The known map's routes: (address, key) for keyed types, address alone for the rest.
  std::map<std::pair<std::string, std::string>, std::string> keyed_;
  std::map<std::string, std::string> unkeyed_;
  std::map<std::string, Split> splits_;
  std::set<std::string> heard_;  // names of known types heard

  // What was made: the drivers (the known map's, by index, then new ones) and their new types.
  std::vector<QORDeviceMap::Driver> drivers_;
  std::vector<MadeType> madeTypes_;
  std::set<std::pair<std::string, std::string>> seen_;  // (address, key or "") made or refused
  std::set<std::string> names_;
  std::map<std::string, int> bySender_;
  int made_ = 0;
  bool full_ = false;
  std::int64_t ignored_ = 0;

  std::int64_t messages_ = 0;
  std::set<std::string> addresses_;  // bounded: see Hear

  std::vector<std::string> late_;
  std::unordered_set<std::string> lateSeen_;  // address, and key after a NUL
  std::int64_t lateMore_ = 0;
};
