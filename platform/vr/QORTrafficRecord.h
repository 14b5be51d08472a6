#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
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
//
// Every fate is one row of this table, in the order reports print them, and a row says all
// there is to know of its fate, so that a fate cannot come without its name or without saying
// how totals take it:
// - drop: some fault or limit decided it;
// - taken: some event type took the message (made events of it), whatever became of the
//   events after; the streams' counts add up to these messages plus shared;
// - shown at zero: summaries name it even at zero, so that a reader finds each one, unless
//   most runs never meet it and it is no fault when they do.
//
//        fate            printed name       drop   taken  shown at zero
#define QOR_TRAFFIC_FATES(FATE)                                                                      \
  /* handed to a subscriber */                                                                       \
  FATE(Delivered,      "delivered",       false, true,  true)                                        \
  /* queued for a subscriber, not yet delivered (0 once a run has gone idle) */                      \
  FATE(Waiting,        "waiting",         false, true,  true)                                        \
  /* made into events that no subscription takes */                                                  \
  FATE(NotWatched,     "not watched",     false, true,  true)                                        \
  /* a well-formed bundle holding no message */                                                      \
  FATE(EmptyBundle,    "empty bundle",    false, false, false)                                       \
  /* from a sender outside the allow list */                                                         \
  FATE(NotAllowed,     "not allowed",     true,  false, true)                                        \
  /* to an address that no event type names */                                                       \
  FATE(UnknownAddress, "unknown address", true,  false, true)                                        \
  /* to a known address, with a key that no event type of it takes */                                \
  FATE(NotMapped,      "not mapped",      true,  false, true)                                        \
  /* would have made an event type of its own, but the discovery had no room */                      \
  FATE(DiscoveryFull,  "discovery full",  true,  false, true)                                        \
  /* not OSC, or not well-formed OSC */                                                              \
  FATE(Malformed,      "malformed",       true,  false, true)                                        \
  /* over the source's limits (bytes, arguments) */                                                  \
  FATE(Oversized,      "oversized",       true,  false, true)                                        \
  /* given up by a full queue for a newer one */                                                     \
  FATE(QueueFull,      "queue full",      true,  true,  true)                                        \
  /* queued when its subscription ended (the panel closed or changed type) */                        \
  FATE(Unsubscribed,   "unsubscribed",    true,  true,  true)                                        \
  /* read, but the reader's hand-off to the dialog thread had no room for it */                      \
  FATE(ReaderFull,     "reader full",     true,  false, true)

struct QORTrafficRecord {
#define QOR_FATE_ENUMERATOR(fate, name, drop, taken, shownWhenZero) fate,
  enum class Fate : int { QOR_TRAFFIC_FATES(QOR_FATE_ENUMERATOR) };
#undef QOR_FATE_ENUMERATOR

 private:
  struct FateRow {
    std::string_view name;
    bool drop, taken, shownWhenZero;
  };
#define QOR_FATE_ROW(fate, name, drop, taken, shownWhenZero) FateRow{name, drop, taken, shownWhenZero},
  static constexpr FateRow FateRows[] = {QOR_TRAFFIC_FATES(QOR_FATE_ROW)};
#undef QOR_FATE_ROW
  static constexpr const FateRow& RowOf(Fate fate) { return FateRows[static_cast<int>(fate)]; }

 public:
  static constexpr int FateCount = static_cast<int>(std::size(FateRows));

  static constexpr std::string_view FateName(Fate fate) { return RowOf(fate).name; }
  static constexpr bool IsDrop(Fate fate) { return RowOf(fate).drop; }
  static constexpr bool ShownWhenZero(Fate fate) { return RowOf(fate).shownWhenZero; }
  static constexpr bool IsTaken(Fate fate) { return RowOf(fate).taken; }
  static constexpr Fate FateAt(int index) { return static_cast<Fate>(index); }

  std::int64_t datagrams = 0;  // read from the socket, each once (0 for a source without one)
  std::int64_t messages = 0;   // counted where datagrams are split, apart from their fates
  std::int64_t events = 0;     // events pushed into the service (one message may make several)
  // Over every message taken: the event types that took it, less one. The streams' counts add
  // up to the messages taken plus this (only a device map puts two types on one message).
  std::int64_t shared = 0;
  std::array<std::int64_t, FateCount> fates{};
  // Datagrams the kernel dropped on a full receive buffer; empty where the source cannot know.
  std::optional<std::int64_t> kernelDropped;
  // Lines the message log left out (it could not keep up, or its file failed); empty without
  // a log. No fate: the messages themselves went their way.
  std::optional<std::int64_t> logLeftOut;
  // What the events' times are: the system's receive stamps, or (where the system gives none,
  // as Windows may not) the precise system time as the reader read each datagram; None for a
  // source that reads no socket.
  enum class Stamps { None, Kernel, AtRead };
  Stamps stamps = Stamps::None;
  // With forwarding: datagrams sent on to the receiver, and those it could not send at once
  // (counted apart, since the datagram was still read and has its fate here); empty without.
  std::optional<std::int64_t> forwarded;
  std::optional<std::int64_t> forwardLost;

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

#undef QOR_TRAFFIC_FATES

// The reports are read back by name: every fate has one, and no two the same.
static_assert([] {
  for (int i = 0; i < QORTrafficRecord::FateCount; ++i) {
    const std::string_view name = QORTrafficRecord::FateName(QORTrafficRecord::FateAt(i));
    if (name.empty()) return false;
    for (int j = 0; j < i; ++j)
      if (QORTrafficRecord::FateName(QORTrafficRecord::FateAt(j)) == name) return false;
  }
  return true;
}());
