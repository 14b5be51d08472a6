#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vr/QORStreamStats.h"
#include "vr/QORValueTrace.h"
#include "base/QORTimeValue.h"
#include "base/QORUnicodeString.h"
#include "vr/QORVRDispatcher.h"
#include "vr/QORVRDeviceEvent.h"
#include "vr/QORTrafficRecord.h"

// The process-wide VR device service: the catalogue of drivers and event types that the
// sources declare, the broker, and the subscriptions with their queues. Sources push events
// from wherever they come (Push is safe from any thread); delivery happens only on the dialog
// thread, when it is idle: one notification per subscription holding every event queued for
// it, oldest first, subscriptions in the order they were made. A subscription removed during
// a delivery receives nothing more. Each queue is bounded: when it is full the oldest event
// gives way, and the drop is counted.
class QOR_FRAMEWORK_API QORVRService {
 public:
  // A declared event type as the catalogue holds it: its name and its prototype's sizes. The
  // prototype itself (that many zero values) is made when first asked for (FindEventType):
  // a catalogue of a hundred thousand types holds no value arrays.
  class EventType {
   public:
    const QORString& GetEventName() const { return name_; }
    int GetDoubleSize() const { return doubles_; }
    int GetIntegerSize() const { return integers_; }
    int GetBooleanSize() const { return booleans_; }
    // The prototype: an event of that many zero values.
    QORVRDeviceEvent Prototype() const { return QORVRDeviceEvent(name_, doubles_, integers_, booleans_); }

   private:
    friend class QORVRService;
    QORString name_;
    int doubles_ = 0, integers_ = 0, booleans_ = 0;
    // 1 + its place among the prototypes made (made_), or 0 before one is.
    mutable std::uint32_t made_ = 0;
  };
  struct Driver {
    int id;
    QORString name;
    std::vector<EventType> events;
  };
  // The intervals a subscriber timed its events by: every transaction-time reading it took
  // during a delivery to the subscription, each after the first making one interval in whole
  // milliseconds (the microseconds' difference truncated toward zero, plus the seconds'), as
  // the monitor panel makes them. The extremes follow the panel's rule too, so that they read
  // as its graph's labels: the first interval is the largest and the second the smallest,
  // then each later one moves whichever it passes.
  struct DeliveryTiming {
    std::int64_t readings = 0;
    std::int64_t intervals = 0;
    std::optional<std::int64_t> smallest, largest;
    QORTimeValue last{};
    void Add(QORTimeValue reading);
  };
  struct SubscriptionInfo {
    int id;
    std::vector<std::string> events;
    DeliveryTiming timing;
    // The newest event of the latest delivery to it: the one whose values a subscriber that
    // shows values has on show. Nothing before its first delivery.
    std::optional<QORVRDeviceEvent> latest;
  };
  struct Stats {
    std::int64_t pushed = 0;     // events offered by the sources
    std::int64_t unwatched = 0;  // offered events that no subscription takes
    std::int64_t delivered = 0;  // events handed to subscribers
    std::int64_t dropped = 0;    // events a full queue gave up
    std::int64_t added = 0;      // AddDeviceCallback calls
    std::int64_t removed = 0;    // RemoveDeviceCallback calls
    // The traffic accounting (QORTrafficRecord): each counted push that some subscription
    // took, once, by the fate of its first queued copy, however many subscriptions copy it.
    // They add up to the counted pushes taken; the per-copy figures above do not.
    std::int64_t takenDelivered = 0;
    std::int64_t takenWaiting = 0;       // queued now
    std::int64_t takenQueueFull = 0;
    std::int64_t takenUnsubscribed = 0;  // queued when its subscription ended
  };

  static constexpr size_t DefaultQueueLimit = 65536;

  static QORVRService& Get();

  // Catalogue. Declaring fails (false) for a repeated driver identifier, an unknown driver or
  // an event type name that is already declared. A declarer that knows how many event types a
  // driver will have says so, and the driver holds room for exactly those.
  bool AddDriver(int id, const QORString& name, size_t eventTypes = 0);
  bool AddEventType(int driverId, QORVRDeviceEvent prototype);
  void SetBroker(const QORUnicodeString& host, int port);
  const std::vector<Driver>& GetDrivers() const { return drivers_; }
  const Driver* FindDriver(int id) const;
  // The named type's prototype, made when first asked for and kept, where it is, until the
  // catalogue is emptied; null for a name not declared.
  const QORVRDeviceEvent* FindEventType(const std::string& name) const;
  const QORUnicodeString& GetBrokerHost() const { return brokerHost_; }
  int GetBrokerPort() const { return brokerPort_; }

  // Queues a copy of the event for every subscription that takes its type. Returns whether
  // one did. A source that makes several events of one message pushes the later ones
  // uncounted once one was taken, so that the taken figures of Stats count the message once.
  bool Push(const QORVRDeviceEvent& event, bool counted = true);
  // The same, the event moved into the last subscription that takes it rather than copied:
  // for a source whose event goes nowhere else, so that its value arrays are not copied when
  // one subscription takes them. When it was taken, the event is left holding the room of one
  // delivered earlier (its name and values unspecified), so that a source that refills it
  // allocates nothing; else it is left as it was.
  bool Push(QORVRDeviceEvent&& event, bool counted = true);
  // Delivers what is queued; true when anything was. The dialog thread's idle handler.
  bool DeliverPending();

  // Subscriptions, for the dispatchers.
  int Subscribe(QORVRDispatcher* dispatcher, QORCommand* subscriber, const std::vector<std::string>& events,
                QORVRDispatcher::Callback callback, void* data);
  void Unsubscribe(int id);
  void UnsubscribeAll(QORVRDispatcher* dispatcher);
  // While set, Subscribe refuses (returns 0) without subscribing.
  void SetFailSubscribe(bool fail) { failSubscribe_ = fail; }
  void SetQueueLimit(size_t limit) { queueLimit_ = limit > 0 ? limit : 1; }

  std::vector<SubscriptionInfo> GetSubscriptions() const;
  // The first event type that subscriber's subscriptions take, in the order they were made;
  // empty when it has none.
  std::string FirstWatchedBy(const QORCommand* subscriber) const;
  bool IsWatched(const std::string& eventName) const;
  size_t Queued() const;
  Stats GetStats() const;
  // Every pushed event's stream figures, watched or not. Safe from any thread.
  QORStreamStats& GetStreams() { return streams_; }
  const QORStreamStats& GetStreams() const { return streams_; }
  // The values of the subscribed types over the last seconds, as they arrived. Safe from any thread.
  const QORValueTrace& GetTrace() const { return trace_; }
  // Sets the fates that the service decides (delivered, waiting, queue full, unsubscribed)
  // from its taken figures; a source fills the rest.
  void FillTraffic(QORTrafficRecord& traffic) const;

  // Empties the catalogue, the broker and the counters; for hosts and tests between runs.
  // Subscriptions stay: they belong to their dispatchers.
  void ResetCatalogue();
  // Empties the catalogue and the broker only: a source that declares a new catalogue in the
  // middle of a run keeps the run's counts and stream figures.
  void ClearCatalogue();

 private:
  QORVRService();

  struct Subscription {
    int id;
    QORVRDispatcher* dispatcher;
    QORCommand* subscriber;
    std::vector<std::string> events;
    QORVRDispatcher::Callback callback;
    void* data;
    struct Queued {
      QORVRDeviceEvent event;
      bool counted;  // the first copy of a counted push: its fate is the push's
    };
    // Oldest first from queueHead on: a vector kept between deliveries, so that queueing
    // allocates nothing once it has held a delivery's worth. What lies before queueHead gave
    // way to newer events and is spent.
    std::vector<Queued> queue;
    size_t queueHead = 0;
    size_t Waiting() const { return queue.size() - queueHead; }
    void DropOldest();
    DeliveryTiming timing;  // the dialog thread's alone, read under the mutex
    std::optional<QORVRDeviceEvent> latest;  // likewise; set once a delivery, when it ends
  };
  void Discard(const Subscription& subscription);  // with the mutex held
  Subscription* FindSubscription(int id);
  // Both Pushes: movable, when given, is event itself, taken by the last subscription.
  bool Enqueue(const QORVRDeviceEvent& event, QORVRDeviceEvent* movable, bool counted);
  void Unindex(const Subscription& subscription);

  // Event types are found by where they sit (driver, then event), not by address: the drivers'
  // vectors move as they grow, and indexing by address would mean indexing again each time.
  // The index holds only the place; the name is the event's own, so that a type's name is
  // stored once however many types there are (open addressing, at most half full).
  // A part of the name's hash rides along, so that a probe rarely has to look at a name.
  struct EventAt {
    std::uint32_t driver = Empty;
    std::uint32_t event = 0;
    std::uint32_t tag = 0;
    static constexpr std::uint32_t Empty = ~std::uint32_t{0};
  };
  const EventType& At(EventAt at) const { return drivers_[at.driver].events[at.event]; }
  // The slot that holds name, or the empty one where it would go.
  size_t Slot(std::string_view name, size_t hash) const;
  std::vector<Driver> drivers_;
  std::unordered_map<int, size_t> driverAt_;  // driver id -> its place in drivers_
  std::vector<EventAt> eventTypes_;  // a power of two long, or empty
  size_t eventTypeCount_ = 0;
  // The prototypes handed out, which stay where they are until the catalogue is emptied;
  // also a declared prototype that carries values other than zero, kept as it was given.
  mutable std::deque<QORVRDeviceEvent> made_;
  QORUnicodeString brokerHost_;
  int brokerPort_ = 0;

  mutable std::mutex mutex_;  // guards the subscriptions' queues, the index and stats_
  std::vector<Subscription> subscriptions_;
  // An event type's subscriptions, in the order they were made, and its trace, held here so
  // that a push finds both with the one lookup it makes anyway.
  struct Takers {
    std::vector<int> ids;
    QORValueTrace::Handle trace;
  };
  std::unordered_map<std::string, Takers> byEvent_;
  int nextId_ = 1;
  // Written only with mutex_ held; read without it (Queued), so that a source that asks after
  // every datagram whether anything waits takes no lock for it.
  std::atomic<size_t> queued_{0};
  void AddQueued(std::ptrdiff_t n) {
    queued_.store(queued_.load(std::memory_order_relaxed) + static_cast<size_t>(n), std::memory_order_release);
  }
  size_t queueLimit_ = DefaultQueueLimit;
  bool failSubscribe_ = false;
  Stats stats_;
  // Events delivered and done with, kept for their room: a source's event that moved into a
  // queue takes one back in its place. As many as a delivery the loop makes while it keeps up
  // (a source takes a few hundred datagrams a turn), and no more.
  static constexpr size_t SpareEvents = 1024;
  std::vector<QORVRDeviceEvent> spare_;
  // A delivery's working lists, kept between deliveries (dialog thread; swapped out while in
  // use, so that a nested delivery only makes its own).
  std::vector<int> deliveryIds_;
  std::vector<QORVRDeviceEvent> deliveryEvents_;
  std::string deliveryName_;
  QORStreamStats streams_;  // its own lock, never taken before mutex_
  QORValueTrace trace_;     // its own lock, taken under mutex_ and never before it
};
