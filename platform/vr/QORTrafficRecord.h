#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

// The one accounting of what a source took in and what became of it, filled by the source
// (with the VR device service's share of it) and printed as it is by every report of a run:
// the summary, the window's status line, the stream figures.
//
// Every datagram read is counted once. Every message lands in exactly one fate: a datagram
// refused whole (a sender outside the allow list, a datagram cut short, a bundle whose sizes
// do not add up) counts as one message, since nobody looked inside it; everything else counts
// by the messages it holds, a bundle of three as three, and a well-formed bundle that holds no
// message at all as one, "empty bundle" (senders use them to keep a link alive: no fault, and
// nothing to deliver). A message taken by several event types (or copied to several
// subscriptions) still counts once, by the fate of its first copy; shared counts the other
// types that took it, so that the streams' counts add up to the messages taken plus shared.
// What the kernel dropped before it could be read is counted apart, in datagrams, because
// nobody knows how many messages those held.
//
// Fates are an enumeration walked generically (FateCount, FateName, IsDrop), so that a new one
// cannot be left out of a total: Accounted sums every fate, Dropped every drop.
struct QORTrafficRecord {
  enum class Fate : int {
    Delivered,       // handed to a subscriber
    Waiting,         // queued for a subscriber, not yet delivered (0 once a run has gone idle)
    NotWatched,      // made into events that no subscription takes
    EmptyBundle,     // a well-formed bundle holding no message
    NotAllowed,      // from a sender outside the allow list
    UnknownAddress,  // to an address that no event type names
    NotMapped,       // to a known address, with a key that no event type of it takes
    DiscoveryFull,   // would have made an event type of its own, but the discovery had no room
    Malformed,       // not OSC, or not well-formed OSC
    Oversized,       // over the source's limits (bytes, arguments)
    QueueFull,       // given up by a full queue for a newer one
    Unsubscribed,    // queued when its subscription ended (the panel closed or changed type)
  };
  static constexpr int FateCount = static_cast<int>(Fate::Unsubscribed) + 1;

  static constexpr std::string_view FateName(Fate fate) {
    constexpr std::string_view names[FateCount] = {
        "delivered",  "waiting",        "not watched", "empty bundle", "not allowed", "unknown address",
        "not mapped", "discovery full", "malformed",   "oversized",    "queue full",  "unsubscribed"};
    return names[static_cast<int>(fate)];
  }
  // A drop is a fate that some fault or limit decided; not watched and waiting are not drops.
  static constexpr bool IsDrop(Fate fate) {
    return fate != Fate::Delivered && fate != Fate::Waiting && fate != Fate::NotWatched && fate != Fate::EmptyBundle;
  }
  // Summaries name every fate even at zero, so that a reader finds each one, except those most
  // runs never meet and that are no fault when they do.
  static constexpr bool ShownWhenZero(Fate fate) { return fate != Fate::EmptyBundle; }
  static constexpr Fate FateAt(int index) { return static_cast<Fate>(index); }
  // A fate of a message that some event type took (made into events), whatever became of the
  // events after: the streams' counts add up to these messages plus shared.
  static constexpr bool IsTaken(Fate fate) {
    return fate == Fate::Delivered || fate == Fate::Waiting || fate == Fate::NotWatched || fate == Fate::QueueFull ||
           fate == Fate::Unsubscribed;
  }

  std::int64_t datagrams = 0;  // read from the socket, each once (0 for a source without one)
  std::int64_t messages = 0;   // counted where datagrams are split, apart from their fates
  std::int64_t events = 0;     // events pushed into the service (one message may make several)
  // Over every message taken: the event types that took it, less one. The streams' counts add
  // up to the messages taken plus this (only a device map puts two types on one message).
  std::int64_t shared = 0;
  std::array<std::int64_t, FateCount> fates{};
  // Datagrams the kernel dropped on a full receive buffer; empty where the source cannot know.
  std::optional<std::int64_t> kernelDropped;

  std::int64_t& operator[](Fate fate) { return fates[static_cast<size_t>(fate)]; }
  std::int64_t operator[](Fate fate) const { return fates[static_cast<size_t>(fate)]; }

  std::int64_t Accounted() const {
    std::int64_t sum = 0;
    for (std::int64_t count : fates) sum += count;
    return sum;
  }
  std::int64_t Taken() const {
    std::int64_t sum = 0;
    for (int i = 0; i < FateCount; ++i)
      if (IsTaken(FateAt(i))) sum += fates[static_cast<size_t>(i)];
    return sum;
  }
  std::int64_t Dropped() const {
    std::int64_t sum = 0;
    for (int i = 0; i < FateCount; ++i)
      if (IsDrop(FateAt(i))) sum += fates[static_cast<size_t>(i)];
    return sum;
  }
};
