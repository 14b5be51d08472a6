/*
 * Keeps a catalogue of drivers and event types, and carries events from the sources that push them
 * to the subscribers' callbacks. Enqueue puts a copy in the queue of each subscription to the
 * event's name and wakes the dialog thread; its idle handler, DeliverPending, empties each queue
 * into one callback. The mutex guards subscriptions, queues and statistics, and is not held while
 * a callback runs. The catalogue's own methods do not take it. A counted event is followed by its
 * first copy alone, which moves from waiting to delivered, queue full or unsubscribed.
 */
#include "vr/QORVRService.h"

#include <algorithm>
#include <limits>
#include <string_view>

#include "base/QORTransactionTime.h"
#include "dialog/QORDialogThread.h"
#include "vr/QORVRNotification.h"

void QORVRService::DeliveryTiming::Add(QORTimeValue reading) {
  // The first reading has nothing to be measured from, so n readings make n - 1 intervals. The
  // timing is kept from one delivery to the next, so the gap between two deliveries is an interval
  // as well.
  if (readings++ == 0) {
    last = reading;
    return;
  }
  // The two parts are added after the division, so a borrow comes out right: from 1 s 999500 us to
  // 2 s 500 us is -999 + 1000 = 1 ms.
  const std::int64_t ms = std::clamp<std::int64_t>(
      (static_cast<std::int64_t>(reading.microseconds) - last.microseconds) / 1000 +
          (static_cast<std::int64_t>(reading.seconds) - last.seconds) * 1000,
      std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
  last = reading;
  ++intervals;
  if (!largest) {
    largest = ms;
  } else if (!smallest) {
    smallest = ms;
  } else {
    if (ms > *largest) largest = ms;
    if (ms < *smallest) smallest = ms;
  }
}

QORVRService& QORVRService::Get() {
  // As it is never deleted, a dispatcher destroyed late in the process can still end its
  // subscriptions, and the idle handler's captured pointer stays valid.
  static QORVRService* service = new QORVRService;  // lives as long as the process
  return *service;
}

QORVRService::QORVRService() {
  QORDialogThread::Get().AddIdleHandler([this] { return DeliverPending(); });
}

// Needs an event waiting. It changes this queue alone: the caller settles the queued total and the
// statistics.
void QORVRService::Subscription::DropOldest() {
  ++queueHead;
  // The spent part is let go of once it is the larger, so that a queue that keeps giving way
  // does not grow: the moves reuse the room, they make none.
  if (queueHead * 2 >= queue.size()) {
    // With a limit of 4 and a full queue, the first two drops only move the head; the third finds
    // head 3 in a queue of 6 and erases three.
    queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(queueHead));
    queueHead = 0;
  }
}

bool QORVRService::AddDriver(int id, const QORString& name, size_t eventTypes) {
  // The index is taken before the driver is appended, so it is the place the driver will have. An
  // identifier already declared is refused and its first driver stays as it was.
  if (!driverAt_.emplace(id, drivers_.size()).second) return false;
  drivers_.push_back(Driver{id, name, {}});
  drivers_.back().events.reserve(eventTypes);
  return true;
}

namespace {
size_t HashOf(std::string_view name) { return std::hash<std::string_view>{}(name); }
// The slot comes from the low bits, so the high ones tell apart names that meet in one slot. Where
// size_t has 32 bits the tag is 0 and the name comparison decides alone.
std::uint32_t TagOf(size_t hash) { return static_cast<std::uint32_t>(static_cast<std::uint64_t>(hash) >> 32); }
}  // namespace

// Gives the slot that holds the name, or the empty one where it would go. The table must have a
// power of two of slots for the mask to work, and at least one empty, or the search for an absent
// name would not end. With 16 slots, a probe that finds 15 taken goes on at 0.
size_t QORVRService::Slot(std::string_view name, size_t hash) const {
  const size_t mask = eventTypes_.size() - 1;
  const std::uint32_t tag = TagOf(hash);
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const EventAt at = eventTypes_[i];
    if (at.driver == EventAt::Empty || (at.tag == tag && At(at).GetEventName().Str() == name)) return i;
  }
}

bool QORVRService::AddEventType(int driverId, QORVRDeviceEvent prototype) {
  auto driver = driverAt_.find(driverId);
  if (driver == driverAt_.end()) return false;
  const std::string& name = prototype.GetEventName().Str();
  const size_t hash = HashOf(name);
  // Names are unique over all drivers, not just within one. The empty table is tested first
  // because Slot would have no slot to read.
  if (!eventTypes_.empty() && eventTypes_[Slot(name, hash)].driver != EventAt::Empty) return false;
  std::vector<EventType>& events = drivers_[driver->second].events;
  // Keeps the table at most half full, which also gives Slot its empty place: 16 slots hold eight
  // types, and the ninth, as 18 > 16, doubles them to 32.
  if ((eventTypeCount_ + 1) * 2 > eventTypes_.size()) {
    std::vector<EventAt> old(eventTypes_.empty() ? 16 : eventTypes_.size() * 2);
    old.swap(eventTypes_);
    for (EventAt at : old) {
      if (at.driver == EventAt::Empty) continue;
      const std::string& placed = At(at).GetEventName().Str();
      // A place depends on the table's size, so each entry is placed anew.
      eventTypes_[Slot(placed, HashOf(placed))] = at;
    }
  }
  // Looked up after any growth, since a place found in the smaller table may be wrong in the new
  // one. It must also precede the move of the prototype below, as name refers into it.
  const size_t slot = Slot(name, hash);
  EventType type;
  type.name_ = prototype.GetEventName();
  type.doubles_ = prototype.GetDoubleSize();
  type.integers_ = prototype.GetIntegerSize();
  type.booleans_ = prototype.GetBooleanSize();
  // Declarers give zeros; one that gives values has its prototype kept whole, so that what
  // FindEventType hands out is what was declared.
  const auto zero = [](const auto* values, int size) { return std::all_of(values, values + size, [](auto v) { return v == 0; }); };
  if (!zero(prototype.GetDoubleValue(), type.doubles_) || !zero(prototype.GetIntegerValue(), type.integers_) ||
      !zero(prototype.GetBooleanValue(), type.booleans_) || prototype.GetReceiveTime() != 0) {
    made_.push_back(std::move(prototype));
    // Counted from 1, so that 0 can mean that no prototype has been made yet.
    type.made_ = static_cast<std::uint32_t>(made_.size());
  }
  events.push_back(std::move(type));
  // Indexes, not addresses, so the entry stays right when the driver's list of event types grows
  // and moves.
  eventTypes_[slot] = EventAt{static_cast<std::uint32_t>(driver->second), static_cast<std::uint32_t>(events.size() - 1),
                              TagOf(hash)};
  ++eventTypeCount_;
  return true;
}

void QORVRService::SetBroker(const QORUnicodeString& host, int port) {
  brokerHost_ = host;
  brokerPort_ = port;
}

const QORVRService::Driver* QORVRService::FindDriver(int id) const {
  auto it = driverAt_.find(id);
  return it == driverAt_.end() ? nullptr : &drivers_[it->second];
}

const QORVRDeviceEvent* QORVRService::FindEventType(const std::string& name) const {
  if (eventTypes_.empty()) return nullptr;
  const EventAt at = eventTypes_[Slot(name, HashOf(name))];
  if (at.driver == EventAt::Empty) return nullptr;
  const EventType& type = At(at);
  // Most declarations leave only a name and three sizes; the full prototype is made at the first
  // request and reused after. This lookup therefore changes the service although it is const.
  if (!type.made_) {
    made_.push_back(type.Prototype());
    type.made_ = static_cast<std::uint32_t>(made_.size());
  }
  return &made_[type.made_ - 1];
}

bool QORVRService::Push(const QORVRDeviceEvent& event, bool counted) { return Enqueue(event, nullptr, counted); }

// The same event goes in twice, as the one to read and as the one that may be moved from.
bool QORVRService::Push(QORVRDeviceEvent&& event, bool counted) { return Enqueue(event, &event, counted); }

bool QORVRService::Enqueue(const QORVRDeviceEvent& event, QORVRDeviceEvent* movable, bool counted) {
  // The figures' time is the trace's too: one clock reading for an unstamped event.
  const std::int64_t time = streams_.Record(event);
  bool wake = false;
  bool taken = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++stats_.pushed;
    auto it = byEvent_.find(event.GetEventName().Str());
    if (it == byEvent_.end() || it->second.ids.empty()) {
      ++stats_.unwatched;
      return false;
    }
    // Read before anything is queued: only a push that finds all queues empty has to wake the
    // dialog thread. The mutex orders the changes, so a relaxed load is enough.
    wake = queued_.load(std::memory_order_relaxed) == 0;
    // Traced before it is moved into a queue: its values as it arrived, on the figures' clock.
    trace_.Add(it->second.trace, event, time, event.GetReceiveTime() != 0);
    const std::vector<int>& ids = it->second.ids;
    for (size_t k = 0; k < ids.size(); ++k) {
      Subscription* subscription = FindSubscription(ids[k]);
      if (!subscription) continue;
      if (subscription->Waiting() >= queueLimit_) {
        // The oldest event is recorded and its fate settled before DropOldest, which may erase it.
        const Subscription::Queued& oldest = subscription->queue[subscription->queueHead];
        streams_.RecordQueueDrop(oldest.event);
        if (oldest.counted) --stats_.takenWaiting, ++stats_.takenQueueFull;
        subscription->DropOldest();
        AddQueued(-1);
        ++stats_.dropped;
      }
      // The last one takes the event itself when it may: nothing reads it after, and the
      // source gets a spent event's room back for the next one.
      if (movable && k + 1 == ids.size()) {
        subscription->queue.push_back({std::move(*movable), counted && !taken});
        if (!spare_.empty()) {
          *movable = std::move(spare_.back());
          spare_.pop_back();
          // Its room only: the values it holds were a delivered event's, and a caller that
          // reads its moved-from event must not find them there.
          movable->Doubles().clear();
          movable->Integers().clear();
          movable->Booleans().clear();
          movable->SetReceiveTime(0);
        }
      } else {
        subscription->queue.push_back({event, counted && !taken});
      }
      // A counted event with three subscriptions adds one to takenWaiting but three to the queued
      // total, which counts copies.
      if (counted && !taken) ++stats_.takenWaiting;
      AddQueued(1);
      taken = true;
    }
  }
  // Done after the lock is released, so that the woken thread does not run straight into it.
  if (wake && taken) QORDialogThread::Get().Wake();
  return taken;
}

bool QORVRService::DeliverPending() {
  bool delivered = false;
  // Subscriptions may come and go during a delivery: walk by identifier. The lists are the
  // service's own between deliveries, so that a delivery allocates nothing once warm.
  std::vector<int> ids;
  std::vector<QORVRDeviceEvent> events;
  std::string name;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (queued_.load(std::memory_order_relaxed) == 0) return false;
    // Taken out of the service for the length of the call, so a callback that leads back here
    // works on other lists and cannot disturb these.
    ids.swap(deliveryIds_);
    events.swap(deliveryEvents_);
    name.swap(deliveryName_);
    ids.clear();
    for (const auto& subscription : subscriptions_)
      if (subscription.Waiting() > 0) ids.push_back(subscription.id);
  }
  for (int id : ids) {
    QORCommand* subscriber = nullptr;
    QORVRDispatcher* dispatcher = nullptr;
    QORVRDispatcher::Callback callback = nullptr;
    void* data = nullptr;
    DeliveryTiming timing;
    events.clear();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      Subscription* subscription = FindSubscription(id);
      // Looked up again because an earlier callback may have ended this subscription or had its
      // queue emptied.
      if (!subscription || subscription->Waiting() == 0) continue;
      events.reserve(subscription->Waiting());
      for (size_t k = subscription->queueHead; k < subscription->queue.size(); ++k) {
        Subscription::Queued& queued = subscription->queue[k];
        if (queued.counted) --stats_.takenWaiting, ++stats_.takenDelivered;
        events.push_back(std::move(queued.event));
      }
      // The queue is empty and the totals settled before the callback runs, so events pushed
      // meanwhile start a fresh queue and wait for a later call.
      subscription->queue.clear();
      subscription->queueHead = 0;
      AddQueued(-static_cast<std::ptrdiff_t>(events.size()));
      stats_.delivered += static_cast<std::int64_t>(events.size());
      subscriber = subscription->subscriber;
      dispatcher = subscription->dispatcher;
      callback = subscription->callback;
      data = subscription->data;
      timing = subscription->timing;
    }
    // There is at least one event here, as an empty queue was skipped above. A subscription to
    // several types gets a single call under its oldest event's name, though later events may bear
    // others. The callback receives this copy, so writing to it leaves the event alone.
    name.assign(events.front().GetEventName().Str());
    QORVRNotification notification(&events);
    // The readings the subscriber takes while it handles its events are its timing; kept
    // aside meanwhile, so that the lock is taken once a delivery, not once a reading.
    QORTransactionTime::SetReadingObserver(
        [](QORTimeValue reading, void* into) { static_cast<DeliveryTiming*>(into)->Add(reading); }, &timing);
    // One reference captured: the callback's function holds it in place, not on the heap.
    struct Call {
      QORCommand* subscriber;
      QORVRDispatcher::Callback callback;
      char* name;
      QORVRDispatcher* dispatcher;
      QORVRNotification* notification;
      void* data;
      int count;
      void operator()() const { (subscriber->*callback)(name, dispatcher, notification, data, count); }
    } const call{subscriber, callback, name.data(), dispatcher, &notification, data, static_cast<int>(events.size())};
    // Runs without the lock, which is not recursive: a callback that subscribes, unsubscribes or
    // pushes would otherwise block on it.
    QORDialogThread::Get().RunCallback([&call] { call(); });
    // The observer points at this pass's timing and must be gone before that is.
    QORTransactionTime::SetReadingObserver(nullptr, nullptr);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // The delivery's events are done with: its newest is moved, not copied, to stay on record,
      // and the others' room waits for the sources' next events.
      if (Subscription* subscription = FindSubscription(id)) {
        subscription->timing = timing;
        // The former latest event gives its room to the spares before the new one replaces it.
        if (subscription->latest && spare_.size() < SpareEvents) spare_.push_back(std::move(*subscription->latest));
        subscription->latest = std::move(events.back());
        // Its contents were moved out, so it must not join the spares below.
        events.pop_back();
      }
      for (auto& spent : events) {
        if (spare_.size() >= SpareEvents) break;
        spare_.push_back(std::move(spent));
      }
    }
    delivered = true;
  }
  events.clear();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The larger buffer is the one kept, whether it is this call's or one put back by a call made
    // during a callback.
    if (deliveryEvents_.capacity() < events.capacity()) deliveryEvents_.swap(events);
    if (deliveryIds_.capacity() < ids.capacity()) deliveryIds_.swap(ids);
    if (deliveryName_.capacity() < name.capacity()) deliveryName_.swap(name);
  }
  return delivered;
}

// The caller must hold the mutex for as long as it uses the result, since the subscription may be
// erased once it is released.
QORVRService::Subscription* QORVRService::FindSubscription(int id) {
  for (auto& subscription : subscriptions_)
    if (subscription.id == id) return &subscription;
  return nullptr;
}

int QORVRService::Subscribe(QORVRDispatcher* dispatcher, QORCommand* subscriber,
                            const std::vector<std::string>& events, QORVRDispatcher::Callback callback,
                            void* data) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Counts attempts, so a refused one that returns 0 is included.
  ++stats_.added;
  if (failSubscribe_ || !dispatcher || !subscriber || !callback || events.empty()) return 0;
  int id = nextId_++;
  subscriptions_.push_back(Subscription{id, dispatcher, subscriber, events, callback, data, {}, 0, {}, {}});
  for (const auto& name : events) {
    Takers& takers = byEvent_[name];
    takers.ids.push_back(id);
    takers.trace = trace_.Start(name);
  }
  return id;
}

void QORVRService::Unindex(const Subscription& subscription) {
  for (const auto& name : subscription.events) {
    trace_.Stop(name);
    auto it = byEvent_.find(name);
    // A name listed twice loses every entry of the identifier on its first pass, so the second may
    // find none. The trace is still stopped once per listing, as Subscribe started it.
    if (it == byEvent_.end()) continue;
    auto& ids = it->second.ids;
    ids.erase(std::remove(ids.begin(), ids.end(), subscription.id), ids.end());
    // IsWatched only asks whether an entry exists, so an empty one must not stay.
    if (ids.empty()) byEvent_.erase(it);
  }
}

// Settles the totals only; the caller erases the subscription afterwards. With three copies
// waiting, two of them counted, the queued total falls by three and takenUnsubscribed rises by
// two.
void QORVRService::Discard(const Subscription& subscription) {
  AddQueued(-static_cast<std::ptrdiff_t>(subscription.Waiting()));
  for (size_t k = subscription.queueHead; k < subscription.queue.size(); ++k)
    if (subscription.queue[k].counted) --stats_.takenWaiting, ++stats_.takenUnsubscribed;
}

void QORVRService::Unsubscribe(int id) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++stats_.removed;
  auto it = std::find_if(subscriptions_.begin(), subscriptions_.end(),
                         [id](const Subscription& s) { return s.id == id; });
  if (it == subscriptions_.end()) return;
  // Both steps read the subscription, so they come before the erase.
  Discard(*it);
  Unindex(*it);
  subscriptions_.erase(it);
}

// When a callback releases its dispatcher, DeliverPending no longer finds the remaining
// subscriptions of that dispatcher and skips them.
void QORVRService::UnsubscribeAll(QORVRDispatcher* dispatcher) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = subscriptions_.begin(); it != subscriptions_.end();) {
    if (it->dispatcher == dispatcher) {
      Discard(*it);
      Unindex(*it);
      it = subscriptions_.erase(it);
    } else {
      ++it;
    }
  }
}

std::vector<QORVRService::SubscriptionInfo> QORVRService::GetSubscriptions() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<SubscriptionInfo> infos;
  for (const auto& subscription : subscriptions_)
    infos.push_back({subscription.id, subscription.events, subscription.timing, subscription.latest});
  return infos;
}

std::string QORVRService::FirstWatchedBy(const QORCommand* subscriber) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& subscription : subscriptions_)
    if (subscription.subscriber == subscriber && !subscription.events.empty()) return subscription.events.front();
  return std::string();
}

// True while at least one subscription lists the name.
bool QORVRService::IsWatched(const std::string& eventName) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return byEvent_.count(eventName) != 0;
}

// Read without the mutex, so the figure may have changed by the time the caller uses it.
size_t QORVRService::Queued() const { return queued_.load(std::memory_order_acquire); }

QORVRService::Stats QORVRService::GetStats() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stats_;
}

void QORVRService::FillTraffic(QORTrafficRecord& traffic) const {
  using Fate = QORTrafficRecord::Fate;
  // One copy serves all four fates, so they agree with each other. The record's other fates are
  // left as they were.
  const Stats stats = GetStats();
  traffic[Fate::Delivered] = stats.takenDelivered;
  traffic[Fate::Waiting] = stats.takenWaiting;
  traffic[Fate::QueueFull] = stats.takenQueueFull;
  traffic[Fate::Unsubscribed] = stats.takenUnsubscribed;
}

void QORVRService::ClearCatalogue() {
  drivers_.clear();
  driverAt_.clear();
  // The table and driverAt_ hold indexes into the lists cleared here, so they must all go
  // together. The next AddEventType starts again with 16 slots.
  eventTypes_ = {};
  eventTypeCount_ = 0;
  made_.clear();
  brokerHost_ = QORUnicodeString();
  brokerPort_ = 0;
}

void QORVRService::ResetCatalogue() {
  ClearCatalogue();
  std::lock_guard<std::mutex> lock(mutex_);
  // Subscriptions and their queues survive the reset. Two counted events left in a queue would
  // take takenWaiting from 0 to -2 when delivered, hence the marks are cleared below.
  stats_ = Stats{};
  // What is still queued belongs to the accounting just ended, not to the next.
  for (auto& subscription : subscriptions_)
    for (size_t k = subscription.queueHead; k < subscription.queue.size(); ++k) subscription.queue[k].counted = false;
  failSubscribe_ = false;
  streams_.Clear();
  streams_.SetStampsOnSourceClock(false);
  trace_.Clear();
}
