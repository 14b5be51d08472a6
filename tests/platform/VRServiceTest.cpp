// The VR device service: catalogue, subscriptions, queued delivery on idle.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/QORTransactionTime.h"
#include "dialog/QORDialogThread.h"
#include "vr/QORListValQORVRDeviceEvent.h"
#include "vr/QORVRDispatcherOnIdle.h"
#include "vr/QORVRManager.h"
#include "vr/QORVRNotification.h"
#include "vr/QORVRService.h"

namespace {

QORVRDeviceEvent Event(const char* name, double value) {
  QORVRDeviceEvent event(name, 0, 0, 0);
  event.Doubles().push_back(value);
  return event;
}

// Records every delivery as "subscriber:type=v1,v2,..".
class Recorder : public QORCommand {
 public:
  explicit Recorder(std::string tag, std::vector<std::string>* log) : QORCommand(nullptr, "Recorder"), tag_(std::move(tag)), log_(log) {}

  void EventCallback(char* name, void*, QORNotification* notification, void*, int count) {
    auto* delivery = static_cast<QORVRNotification*>(notification);
    std::string line = tag_ + ":" + name + "=";
    int walked = 0;
    for (QORVRDeviceEvent* e = delivery->Oldest(); e; e = delivery->Newer(), ++walked)
      line += std::to_string(static_cast<int>(e->GetDoubleValue()[0])) + ",";
    EXPECT_EQ(walked, count);
    log_->push_back(line);
    if (onDelivery) onDelivery();
  }

  int Subscribe(QORVRDispatcher* dispatcher, std::initializer_list<const char*> names) {
    QORListValQORVRDeviceEvent list;
    for (const char* n : names) list.Append(QORVRDeviceEvent(n, 0, 0, 0));
    return dispatcher->AddDeviceCallback(this, &list, &Recorder::EventCallback, nullptr);
  }

  std::function<void()> onDelivery;

 private:
  std::string tag_;
  std::vector<std::string>* log_;
};

class VRServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    before = QORObject::AliveCount();
    service.ResetCatalogue();
    service.SetQueueLimit(QORVRService::DefaultQueueLimit);
    dispatcher = new QORVRDispatcherOnIdle;
    a = new Recorder("a", &log);
    b = new Recorder("b", &log);
  }
  void TearDown() override {
    if (dispatcher) dispatcher->Release();
    a->RequestDelayedDestruction();
    b->RequestDelayedDestruction();
    QORDialogThread::Get().RunUntilIdle();
    service.SetQueueLimit(QORVRService::DefaultQueueLimit);
    EXPECT_EQ(QORObject::AliveCount(), before);
    EXPECT_EQ(service.Queued(), 0u);
  }

  QORVRService& service = QORVRService::Get();
  QORVRDispatcher* dispatcher = nullptr;
  Recorder* a = nullptr;
  Recorder* b = nullptr;
  std::vector<std::string> log;
  long before = 0;
};

TEST_F(VRServiceTest, CatalogueKeepsDeclarationOrderAndRefusesRepeats) {
  EXPECT_TRUE(service.AddDriver(7, "Seven"));
  EXPECT_TRUE(service.AddDriver(9, "Nine"));
  EXPECT_FALSE(service.AddDriver(7, "Again"));
  EXPECT_TRUE(service.AddEventType(7, QORVRDeviceEvent("A", 3, 0, 2)));
  EXPECT_TRUE(service.AddEventType(7, QORVRDeviceEvent("B", 0, 1, 0)));
  EXPECT_TRUE(service.AddEventType(9, QORVRDeviceEvent("C", 0, 0, 0)));
  EXPECT_FALSE(service.AddEventType(9, QORVRDeviceEvent("A", 0, 0, 0)));  // names are unique across drivers
  EXPECT_FALSE(service.AddEventType(8, QORVRDeviceEvent("D", 0, 0, 0)));
  service.SetBroker("broker.example", 42);

  QORVRManager manager;
  QORRawCollint ids = manager.GetDeviceDriverList();
  ASSERT_EQ(ids.Size(), 2);
  EXPECT_EQ(ids[1], 7);
  EXPECT_EQ(ids[2], 9);
  EXPECT_EQ(ids[3], 0);
  EXPECT_STREQ(manager.GetDeviceDriverName(9).CastToCharPtr(), "Nine");
  EXPECT_STREQ(manager.GetDeviceDriverName(5).CastToCharPtr(), "");
  QORListValQORVRDeviceEvent events = manager.GetEventList(7);
  ASSERT_EQ(events.Size(), 2);
  EXPECT_STREQ(events[1]->GetEventName().CastToCharPtr(), "A");
  EXPECT_EQ(events[1]->GetDoubleSize(), 3);
  EXPECT_EQ(events[1]->GetBooleanSize(), 2);
  EXPECT_EQ(events[3], nullptr);
  EXPECT_EQ(manager.GetBrokerHost().Utf8(), "broker.example");
  EXPECT_EQ(manager.GetBrokerPort(), 42);
}

// Many types over drivers declared in turn, so that the name index grows several times while
// the drivers' lists grow too: every type is found where it was declared, a repeat is refused
// in any driver, and a cleared catalogue forgets every name.
TEST_F(VRServiceTest, EveryDeclaredTypeIsFoundByNameAcrossGrowthAndClearing) {
  constexpr int Drivers = 3, Types = 1000;
  EXPECT_TRUE(service.AddDriver(1, "One", Types / Drivers));  // room for fewer than it gets
  EXPECT_TRUE(service.AddDriver(2, "Two"));
  EXPECT_TRUE(service.AddDriver(3, "Three", Types));
  for (int t = 0; t < Types; ++t)
    ASSERT_TRUE(service.AddEventType(t % Drivers + 1, QORVRDeviceEvent(QORString("T" + std::to_string(t)), t % 5, 0, 0)));
  EXPECT_FALSE(service.AddEventType(2, QORVRDeviceEvent("T999", 0, 0, 0)));
  EXPECT_EQ(service.FindEventType("T"), nullptr);
  EXPECT_EQ(service.FindEventType("T1000"), nullptr);
  for (int t = 0; t < Types; ++t) {
    const std::string name = "T" + std::to_string(t);
    const QORVRDeviceEvent* found = service.FindEventType(name);
    ASSERT_NE(found, nullptr) << name;
    EXPECT_EQ(found->GetEventName().Str(), name);
    EXPECT_EQ(found->GetDoubleSize(), t % 5);
    EXPECT_EQ(service.FindDriver(t % Drivers + 1)->events[static_cast<size_t>(t / Drivers)].GetEventName().Str(), name);
    EXPECT_EQ(service.FindEventType(name), found) << "the same prototype at every ask";
  }

  service.ClearCatalogue();
  EXPECT_EQ(service.FindEventType("T0"), nullptr);
  EXPECT_TRUE(service.AddDriver(2, "Two"));
  EXPECT_TRUE(service.AddEventType(2, QORVRDeviceEvent("T0", 1, 0, 0)));
  ASSERT_NE(service.FindEventType("T0"), nullptr);
  EXPECT_EQ(service.FindEventType("T0")->GetDoubleSize(), 1);
}

// The catalogue keeps a type's sizes and makes its prototype when asked: zeros of each kind,
// unless the declarer gave values, which are handed back as given.
TEST_F(VRServiceTest, APrototypeIsWhatWasDeclared) {
  ASSERT_TRUE(service.AddDriver(1, "One", 2));
  QORVRDeviceEvent valued("Valued", 2, 1, 1);
  valued.Doubles()[1] = 2.5;
  valued.Booleans()[0] = 1;
  ASSERT_TRUE(service.AddEventType(1, QORVRDeviceEvent("Zeros", 3, 2, 1)));
  ASSERT_TRUE(service.AddEventType(1, valued));
  const QORVRService::EventType& listed = service.FindDriver(1)->events[0];
  EXPECT_EQ(listed.GetDoubleSize(), 3);
  EXPECT_EQ(listed.GetIntegerSize(), 2);
  EXPECT_EQ(listed.GetBooleanSize(), 1);
  struct Case {
    const char* name;
    std::vector<double> doubles;
    std::vector<int> integers, booleans;
  };
  for (const Case& c : {Case{"Zeros", {0, 0, 0}, {0, 0}, {0}}, Case{"Valued", {0, 2.5}, {0}, {1}}}) {
    const QORVRDeviceEvent* found = service.FindEventType(c.name);
    ASSERT_NE(found, nullptr) << c.name;
    EXPECT_EQ(std::vector<double>(found->GetDoubleValue(), found->GetDoubleValue() + found->GetDoubleSize()), c.doubles) << c.name;
    EXPECT_EQ(std::vector<int>(found->GetIntegerValue(), found->GetIntegerValue() + found->GetIntegerSize()), c.integers) << c.name;
    EXPECT_EQ(std::vector<int>(found->GetBooleanValue(), found->GetBooleanValue() + found->GetBooleanSize()), c.booleans) << c.name;
  }
  // The panel's list is made from the sizes, as it was from a prototype of zeros.
  QORListValQORVRDeviceEvent list = QORVRManager().GetEventList(1);
  ASSERT_EQ(list.Size(), 2);
  EXPECT_EQ(list[1]->GetDoubleSize(), 3);
  EXPECT_EQ(list[1]->GetEventName().Str(), "Zeros");
}

TEST_F(VRServiceTest, DeliversOnIdleOneNotificationPerSubscriptionOldestFirst) {
  ASSERT_GT(a->Subscribe(dispatcher, {"A"}), 0);
  ASSERT_GT(b->Subscribe(dispatcher, {"B", "A"}), 0);
  service.Push(Event("A", 1));
  service.Push(Event("B", 2));
  service.Push(Event("A", 3));
  EXPECT_FALSE(service.Push(Event("C", 4)));  // nobody watches C
  EXPECT_TRUE(log.empty());                    // nothing before idle
  EXPECT_EQ(service.Queued(), 5u);
  QORDialogThread::Get().RunUntilIdle();
  // b takes A and B in one queue, in the order they came.
  EXPECT_EQ(log, (std::vector<std::string>{"a:A=1,3,", "b:A=1,2,3,"}));
}

TEST_F(VRServiceTest, RemovedOrReleasedSubscriptionsReceiveNothingMore) {
  const int idA = a->Subscribe(dispatcher, {"A"});
  const int idB = b->Subscribe(dispatcher, {"A"});
  ASSERT_NE(idA, idB);
  // a's delivery removes b's subscription: b's queued events are not delivered.
  a->onDelivery = [&] { dispatcher->RemoveDeviceCallback(idB); };
  service.Push(Event("A", 1));
  QORDialogThread::Get().RunUntilIdle();
  EXPECT_EQ(log, (std::vector<std::string>{"a:A=1,"}));
  EXPECT_EQ(service.GetSubscriptions().size(), 1u);

  a->onDelivery = nullptr;
  service.Push(Event("A", 2));
  const int live = QORVRDispatcher::LiveCount();
  dispatcher->Release();
  dispatcher = nullptr;
  EXPECT_EQ(QORVRDispatcher::LiveCount(), live - 1);
  QORDialogThread::Get().RunUntilIdle();
  EXPECT_EQ(log.size(), 1u);
  EXPECT_TRUE(service.GetSubscriptions().empty());
}

// An event given to be moved reaches every subscription that takes it, values and all: the
// others get copies, the last the event's own arrays, which leave the pusher's event empty.
// The subscribed types' values are traced as they are pushed, moved events too; a type no
// subscription takes is not; the last one's trace outlives its subscription.
TEST_F(VRServiceTest, SubscribedTypesAreTracedAsTheyArrive) {
  QORTransactionTime::UseVirtualClock({1000, 0});  // both pushes at one time
  const int id = a->Subscribe(dispatcher, {"Pose"});
  service.Push(Event("Pose", 1));
  QORVRDeviceEvent moved = Event("Pose", 2);
  moved.SetReceiveTime(0);
  service.Push(std::move(moved));
  service.Push(Event("Other", 3));
  QORDialogThread::Get().RunUntilIdle();
  const auto traced = service.GetTrace().Read("Pose");
  ASSERT_TRUE(traced);
  EXPECT_EQ(traced->events, 2);
  // Both in the newest bin, the moved one's value with them.
  const QORValueTrace::Cell& cell = traced->At(QORValueTrace::Bins - 1, 0);
  EXPECT_EQ(cell.count, 2u);
  EXPECT_EQ(cell.last, 2);
  EXPECT_FALSE(service.GetTrace().Read("Other"));
  dispatcher->RemoveDeviceCallback(id);
  EXPECT_FALSE(service.GetTrace().IsTraced("Pose"));
  EXPECT_EQ(service.GetTrace().Read("Pose")->events, 2);
  QORTransactionTime::UseMonotonicClock();
}

// A subscription holds its type's trace from its start to its end, whatever other types'
// traces begin and are let go meanwhile, and through a reset of the catalogue, which empties
// the trace and leaves it traced.
TEST_F(VRServiceTest, ATraceHeldByItsSubscriptionOutlivesOtherTracesAndAReset) {
  QORTransactionTime::UseVirtualClock({1000, 0});
  const int id = a->Subscribe(dispatcher, {"Pose"});
  service.Push(Event("Pose", 1));
  dispatcher->RemoveDeviceCallback(b->Subscribe(dispatcher, {"Other"}));
  const int third = b->Subscribe(dispatcher, {"Third"});  // lets Other's trace go
  service.Push(Event("Pose", 2));
  EXPECT_EQ(service.GetTrace().Read("Pose")->events, 2);
  EXPECT_FALSE(service.GetTrace().Read("Other"));
  service.ResetCatalogue();
  EXPECT_EQ(service.GetTrace().Read("Pose")->events, 0);
  service.Push(Event("Pose", 3));
  QORDialogThread::Get().RunUntilIdle();
  const auto traced = service.GetTrace().Read("Pose");
  ASSERT_TRUE(traced);
  EXPECT_EQ(traced->events, 1);
  EXPECT_EQ(traced->At(QORValueTrace::Bins - 1, 0).last, 3);
  dispatcher->RemoveDeviceCallback(third);
  dispatcher->RemoveDeviceCallback(id);
  QORTransactionTime::UseMonotonicClock();
}

TEST_F(VRServiceTest, AMovedEventReachesEverySubscriptionWithItsValues) {
  ASSERT_GT(a->Subscribe(dispatcher, {"A"}), 0);
  ASSERT_GT(b->Subscribe(dispatcher, {"A"}), 0);
  QORVRDeviceEvent event = Event("A", 7);
  EXPECT_TRUE(service.Push(std::move(event)));
  EXPECT_TRUE(event.Doubles().empty());  // NOLINT(bugprone-use-after-move): moved, not copied
  QORVRDeviceEvent alone = Event("B", 8);
  EXPECT_FALSE(service.Push(std::move(alone)));  // nobody takes it
  QORDialogThread::Get().RunUntilIdle();
  EXPECT_EQ(log, (std::vector<std::string>{"a:A=7,", "b:A=7,"}));
}

TEST_F(VRServiceTest, RefusedSubscriptionsReturnZero) {
  service.SetFailSubscribe(true);
  EXPECT_EQ(a->Subscribe(dispatcher, {"A"}), 0);
  service.SetFailSubscribe(false);
  EXPECT_EQ(a->Subscribe(dispatcher, {}), 0);  // nothing to receive
  EXPECT_TRUE(service.GetSubscriptions().empty());
}

TEST_F(VRServiceTest, AFullQueueDropsItsOldestEventsAndCountsThem) {
  service.SetQueueLimit(3);
  a->Subscribe(dispatcher, {"A"});
  const auto dropped = service.GetStats().dropped;
  for (int i = 1; i <= 5; ++i) service.Push(Event("A", i));
  EXPECT_EQ(service.Queued(), 3u);
  EXPECT_EQ(service.GetStats().dropped - dropped, 2);
  QORDialogThread::Get().RunUntilIdle();
  EXPECT_EQ(log, (std::vector<std::string>{"a:A=3,4,5,"}));
}

// The traffic's figures count an event once however many subscriptions copy it, by what became
// of its first copy; the per-copy figures count every copy.
TEST_F(VRServiceTest, AnEventCopiedToTwoSubscriptionsIsOneEventOfTheTraffic) {
  struct Taken {
    std::int64_t delivered, waiting, queueFull, unsubscribed, copiesDelivered;
  };
  auto taken = [this] {
    const QORVRService::Stats s = service.GetStats();
    return Taken{s.takenDelivered, s.takenWaiting, s.takenQueueFull, s.takenUnsubscribed, s.delivered};
  };
  ASSERT_GT(a->Subscribe(dispatcher, {"A"}), 0);
  ASSERT_GT(b->Subscribe(dispatcher, {"B", "A"}), 0);
  Taken before = taken();
  service.Push(Event("A", 1));
  service.Push(Event("A", 2));
  service.Push(Event("B", 3));
  service.Push(Event("A", 4), false);  // not counted: a replay's second pass, say
  EXPECT_EQ(taken().waiting - before.waiting, 3);
  QORDialogThread::Get().RunUntilIdle();
  Taken after = taken();
  EXPECT_EQ(after.delivered - before.delivered, 3);
  EXPECT_EQ(after.waiting, before.waiting);
  EXPECT_EQ(after.copiesDelivered - before.copiesDelivered, 7);  // a: 1, 2, 4; b: 1, 2, 3, 4

  // One queue gives the first copy up, the other delivers the second copy: the event counts
  // once, as given up.
  service.SetQueueLimit(1);
  before = taken();
  service.Push(Event("A", 5));
  service.Push(Event("A", 6));
  QORDialogThread::Get().RunUntilIdle();
  after = taken();
  EXPECT_EQ(after.queueFull - before.queueFull, 1);
  EXPECT_EQ(after.delivered - before.delivered, 1);
  EXPECT_EQ(after.unsubscribed, before.unsubscribed);
  EXPECT_EQ(after.copiesDelivered - before.copiesDelivered, 2);
}

TEST(VRNotificationTest, WalksOldestFirstAndStopsAtTheEnd) {
  std::vector<QORVRDeviceEvent> events{Event("A", 1), Event("A", 2)};
  QORVRNotification notification(&events);
  EXPECT_EQ(notification.Oldest()->GetDoubleValue()[0], 1);
  EXPECT_EQ(notification.Current()->GetDoubleValue()[0], 1);
  EXPECT_EQ(notification.Newer()->GetDoubleValue()[0], 2);
  EXPECT_EQ(notification.Newer(), nullptr);
  EXPECT_EQ(notification.Current(), nullptr);
  EXPECT_EQ(notification.Oldest()->GetDoubleValue()[0], 1);  // a new walk

  std::vector<QORVRDeviceEvent> none;
  QORVRNotification empty(&none);
  EXPECT_EQ(empty.Oldest(), nullptr);
}

}  // namespace
