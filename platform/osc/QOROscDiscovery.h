#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "osc/QORDeviceMap.h"
#include "osc/QOROscSource.h"

// Builds a catalogue from what senders send, for the whole run. The OSC source asks it about
// every message that no type takes by its key (Make, the source's discoverer) and it makes an
// event type for it there and then, so that the message that made a stream is the stream's
// first: a key heard on an address the known map splits by key (a serial, a blend shape)
// becomes a type of its own under the splitting type's driver, named by the key ("Tracker
// LHR-1234"); with addresses set, anything else becomes one event type per address, or per
// address and key when the first argument is a string, grouped into drivers by the address's
// parent path (at most its first three components: "/VMC/Ext/Bone/Pos" goes to
// "/VMC/Ext/Bone"), with the prototype sizes of the first such message and names as the device
// wrote them (escaped only where they meet a terminal). An address follows
// QORDeviceMap::IsOscAddress and a name is at most QORDeviceMap::MaxNameLength characters, as
// in a map file.
//
// The room is bounded: at most max types made from the traffic in the whole run (the known
// map's cost nothing). Once full, the candidates are counted in bounded memory (a
// space-saving counter of max entries, by a hash of address and key), and one that has been
// heard surely more often than the least heard type made since the catalogue was last fixed
// takes that type's place: a sender that invents addresses once each cannot keep a device
// that sends all the time out. Types of a catalogue already declared (Fix) are never given
// up. What finds no room is the source's "discovery full".
//
// Hear is told every parsed message while a catalogue is being built: it counts them for the
// progress line and for the ranking above, and marks the types that took them as heard since
// the last Fix. Nothing here touches a socket or the VR device service.
class QOROscDiscovery {
 public:
  static constexpr int DefaultMax = 4096;

  struct Settings {
    int max = DefaultMax;
    // Make types for addresses the known map does not name (a catalogue from the traffic, or
    // --discover); otherwise only for the keys of the known map's split addresses.
    bool addresses = true;
    // The catalogue keeps every type of known and every type made (a map opened as it is,
    // extended by what is heard); otherwise it holds what was heard since the last Fix.
    bool keepUnheard = false;
    // The ports of a run's listeners, by MessageView::listener. With more than one, what is
    // heard on each is kept apart: a type made from the traffic is a listener's, an address
    // and a key, fed by that listener only (EventType::port), in a driver of that listener's,
    // and its name and its driver's end in " :PORT".
    std::vector<int> listenerPorts{};
  };

  QOROscDiscovery(QORDeviceMap known, Settings settings);
  QOROscDiscovery(const QOROscDiscovery&) = delete;
  QOROscDiscovery& operator=(const QOROscDiscovery&) = delete;

  // A type of the known map heard for the first time since the last Fix, with its driver.
  struct FirstHeard {
    const QORDeviceMap::EventType* type = nullptr;
    const QORDeviceMap::Driver* driver = nullptr;
  };
  FirstHeard Hear(const QOROscSource::MessageView& message);

  struct Made {
    QORDeviceMap::EventType type;
    int driverId = 0;
    std::string driverName;
  };
  struct GivenUp {
    QORDeviceMap::EventType type;
    std::int64_t messages = 0;  // that Hear counted for it
  };
  enum class Outcome { Made, Full, No };
  // A message no type takes by its key. Made: made holds the new type, and givenUp the type
  // whose place it took, if any.
  Outcome Make(const QOROscSource::MessageView& message, Made& made, std::optional<GivenUp>& givenUp);

  // The catalogue as it stands is declared: what was made so far is never given up, and what
  // is heard from now on makes the next catalogue.
  void Fix();

  // The known map's broker and allow list, with the catalogue described above: the known
  // map's drivers and types in its order, then the drivers made, each with its types in the
  // order they were made.
  QORDeviceMap Catalogue() const { return Build(settings_.keepUnheard); }
  // What to route by: every known type and every type made. A type that takes every key of a
  // split address is left out of a catalogue from the traffic, where its keys have types of
  // their own.
  QORDeviceMap Routing() const;
  // The same, shared: while nothing was made and nothing is left out, the known map itself,
  // so that a large map opened as it is is held once; else a map of its own.
  std::shared_ptr<const QORDeviceMap> SharedRouting() const;

  std::int64_t Messages() const { return messages_; }
  size_t Addresses() const { return addresses_.size(); }
  int Types() const { return static_cast<int>(made_.size()); }
  int Max() const { return settings_.max; }
  bool Full() const { return static_cast<int>(made_.size()) >= settings_.max; }
  // Messages that found no room.
  std::int64_t Ignored() const { return ignored_; }
  // Candidates counted while full: never more than max.
  size_t Candidates() const { return candidates_.size(); }

 private:
  struct MadeType {
    QORDeviceMap::EventType type;
    size_t driver;  // index in drivers_
    std::int64_t heard = 0;
    bool heardSinceFix = true;
    bool fixed = false;
  };
  struct DriverEntry {
    int id;
    std::string name;
    std::optional<int> port{};
    int types = 0;       // made types alive in it
    bool fixed = false;  // declared: stays even when empty
  };
  struct Candidate {
    std::int64_t count = 0, error = 0;
  };

  std::string NameFor(std::string_view address, const std::optional<std::string>& key, bool split,
                      std::optional<int> port) const;
  size_t DriverFor(std::string_view address, std::optional<int> port);
  // The port a message's types are kept apart by; empty with one listener.
  std::optional<int> PortOf(const QOROscSource::MessageView& message) const;
  // Counts a candidate; its sure count (count less what it may have inherited).
  std::int64_t Count(std::uint64_t id);
  QORDeviceMap Build(bool all) const;

  // Never changed once made; shared with the sources that route by it (SharedRouting).
  std::shared_ptr<const QORDeviceMap> knownMap_;
  const QORDeviceMap& known_;
  Settings settings_;
  int nextDriverId_ = 1;
  // The known map's routes: (address, key) for keyed types, address alone for the rest. The
  // texts are the known map's own (known_ never changes), and a made type's name is its
  // entry's in made_ (whose nodes stay put), so that a large map is not held twice.
  struct Known {
    const QORDeviceMap::EventType* type;
    const QORDeviceMap::Driver* driver;
  };
  std::map<std::pair<std::string_view, std::string_view>, Known> keyed_;
  // Sorted by address once made (the known map never changes), the first of a repeated
  // address kept: a list, not a tree, since a map may hold a hundred thousand of them.
  std::vector<Known> unkeyed_;  // by its type's address
  std::map<std::string_view, const QORDeviceMap::EventType*> splits_;  // address -> its split type
  std::set<std::string_view> heard_;                                   // known types heard since Fix
  // Every type's name: the known map's in a sorted list (a hash set's node and bucket a name
  // were the larger part of a large map's index), the made ones in a set, as they come and go.
  std::vector<std::string_view> knownNames_;
  std::unordered_set<std::string_view> names_;
  bool NameTaken(const std::string& name) const;

  std::vector<DriverEntry> drivers_;  // the known map's, by index, then made ones
  std::map<std::uint64_t, MadeType> made_;                    // by when it was made
  std::unordered_map<std::string, std::uint64_t> madeById_;   // address NUL key -> made_
  std::set<std::pair<std::int64_t, std::uint64_t>> evictable_;  // (heard, made_) since Fix
  std::uint64_t nextMade_ = 0;

  // The space-saving counter of candidates while full.
  std::unordered_map<std::uint64_t, Candidate> candidates_;
  std::set<std::pair<std::int64_t, std::uint64_t>> candidatesByCount_;  // (count, id)

  std::int64_t ignored_ = 0;
  std::int64_t messages_ = 0;
  std::unordered_set<std::string> addresses_;  // bounded: see Hear
};
