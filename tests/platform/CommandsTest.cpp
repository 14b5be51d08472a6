// Commands, notifications and the dialog thread's delayed destruction.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dialog/QORCommand.h"
#include "dialog/QORDialogThread.h"
#include "dialog/QORDlgDialog.h"
#include "vis/QORManipulator.h"

namespace {

// Drives commands, notifications and dialogs through the one dialog thread and checks what
// happened, and in what order, by comparing a shared journal with the expected lines. Probes write
// to it when a notification reaches them and when they are destroyed. The fixture empties it
// before a test and afterwards lets the dialog thread run until idle, then compares the number of
// living objects with the number at the start. A test must therefore request destruction for
// whatever it created, or the comparison fails.
std::vector<std::string> journal;

class Probe : public QORCommand {
 public:
  // Made with new in these tests, because delayed destruction ends the object later, from the
  // dialog thread.
  explicit Probe(std::string tag) : QORCommand(nullptr, "Probe"), tag_(std::move(tag)) {}
  ~Probe() override { journal.push_back("~" + tag_); }

  // Writes "tag:type", with ":data" added when the client data is not null, so a registration with
  // &token reads "second:Ping:data". The hook runs after the entry is written, so what it changes
  // cannot alter this line.
  void HeardCB(QORCommand*, QORNotification* n, void* data) {
    journal.push_back(tag_ + ":" + n->GetTypeName() + (data ? ":data" : ""));
    if (onHeard) onHeard();
  }

  // Empty unless a test sets it; used to change registrations while a delivery is still under way.
  std::function<void()> onHeard;

 private:
  std::string tag_;
};

class CommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    journal.clear();
    // A baseline rather than zero, since objects that outlive a single test may already exist.
    before = QORObject::AliveCount();
  }
  void TearDown() override {
    // Has to come before the count: destruction requested outside a callback is still waiting at
    // this point and would look like a leak.
    QORDialogThread::Get().RunUntilIdle();
    EXPECT_EQ(QORObject::AliveCount(), before);
  }
  long before = 0;
};

TEST_F(CommandsTest, DelayedDestructionWaitsForTheCurrentCallbackToReturn) {
  auto* doomed = new Probe("doomed");
  QORDialogThread::Get().RunCallback([&] {
    doomed->RequestDelayedDestruction();
    doomed->RequestDelayedDestruction();  // asking twice destroys once
    journal.push_back("still inside");
  });
  // Checked without running the loop again, so the destruction has to happen by the time
  // RunCallback returns, yet after the last line of the callback.
  EXPECT_EQ(journal, (std::vector<std::string>{"still inside", "~doomed"}));
}

TEST_F(CommandsTest, DelayedDestructionOutsideACallbackWaitsForIdle) {
  auto* doomed = new Probe("doomed");
  doomed->RequestDelayedDestruction();
  // With no callback to wait for, the request alone destroys nothing, and the pointer stays valid
  // until the loop next goes idle.
  EXPECT_TRUE(journal.empty());
  QORDialogThread::Get().RunUntilIdle();
  EXPECT_EQ(journal, (std::vector<std::string>{"~doomed"}));
}

TEST_F(CommandsTest, DestructorsThatAskForMoreDestructionRunInTheSamePass) {
  auto* inner = new Probe("inner");
  struct Outer : Probe {
    Outer(Probe* inner) : Probe("outer"), inner_(inner) {}
    // Makes a request while a destruction pass is running. This body runs before the Probe part
    // writes "~outer", so an immediate delete would put "~inner" first; the expected order shows
    // that the request is queued and then served before RunCallback returns.
    ~Outer() override { inner_->RequestDelayedDestruction(); }
    Probe* inner_;
  };
  auto* outer = new Outer(inner);
  QORDialogThread::Get().RunCallback([&] { outer->RequestDelayedDestruction(); });
  EXPECT_EQ(journal, (std::vector<std::string>{"~outer", "~inner"}));
}

TEST_F(CommandsTest, CallbacksRunInRegistrationOrderAndMatchTheType) {
  Probe* sender = new Probe("sender");
  Probe* first = new Probe("first");
  Probe* second = new Probe("second");
  // Its address is the client data; the value is not read.
  int token = 0;
  // Second registers before first, so the expected order can come from registration and not from
  // the order of creation.
  second->AddAnalyseNotificationCB(sender, "Ping", &Probe::HeardCB, &token);
  first->AddAnalyseNotificationCB(sender, "Ping", &Probe::HeardCB, nullptr);
  first->AddAnalyseNotificationCB(sender, "Other", &Probe::HeardCB, nullptr);

  QORNotification ping("Ping");
  sender->SendNotification(&ping);
  EXPECT_EQ(journal, (std::vector<std::string>{"second:Ping:data", "first:Ping"}));

  journal.clear();
  // Names the same sender, type and client data as the registration it ends; first's registration
  // for the same type stays in force.
  second->RemoveAnalyseNotificationCB(sender, "Ping", &token);
  sender->SendNotification(&ping);
  EXPECT_EQ(journal, (std::vector<std::string>{"first:Ping"}));

  for (Probe* p : {sender, first, second}) p->RequestDelayedDestruction();
}

TEST_F(CommandsTest, ACallbackRemovedDuringDeliveryIsSkippedAndOneAddedWaitsForTheNext) {
  Probe* sender = new Probe("sender");
  Probe* first = new Probe("first");
  Probe* second = new Probe("second");
  Probe* late = new Probe("late");
  first->AddAnalyseNotificationCB(sender, "Ping", &Probe::HeardCB, nullptr);
  second->AddAnalyseNotificationCB(sender, "Ping", &Probe::HeardCB, nullptr);
  // Runs in the middle of the first send: second is still registered but not yet called, and late
  // joins a delivery already begun. Hence "first:Ping" alone, then "first:Ping" and "late:Ping" on
  // the second send.
  first->onHeard = [&] {
    second->RemoveAnalyseNotificationCB(sender, "Ping", nullptr);
    late->AddAnalyseNotificationCB(sender, "Ping", &Probe::HeardCB, nullptr);
    // Makes the hook one-shot, so the second send does not register late again.
    first->onHeard = nullptr;
  };
  QORNotification ping("Ping");
  sender->SendNotification(&ping);
  EXPECT_EQ(journal, (std::vector<std::string>{"first:Ping"}));
  journal.clear();
  sender->SendNotification(&ping);
  EXPECT_EQ(journal, (std::vector<std::string>{"first:Ping", "late:Ping"}));

  for (Probe* p : {sender, first, second, late}) p->RequestDelayedDestruction();
}

TEST_F(CommandsTest, RegistrationsEndWithEitherSide) {
  Probe* sender = new Probe("sender");
  Probe* receiver = new Probe("receiver");
  receiver->AddAnalyseNotificationCB(sender, "Ping", &Probe::HeardCB, nullptr);
  // The receiver is gone when this returns, so the send below would call into a destroyed object
  // if its registration had outlived it.
  QORDialogThread::Get().RunCallback([&] { receiver->RequestDelayedDestruction(); });
  QORNotification ping("Ping");
  sender->SendNotification(&ping);  // nothing left to call
  EXPECT_EQ(journal, (std::vector<std::string>{"~receiver"}));

  Probe* listener = new Probe("listener");
  listener->AddAnalyseNotificationCB(sender, "Ping", &Probe::HeardCB, nullptr);
  // The reverse order: the sender ends here, while the listener lives until TearDown runs the loop
  // and then has to end a registration whose sender no longer exists.
  QORDialogThread::Get().RunCallback([&] { sender->RequestDelayedDestruction(); });
  listener->RequestDelayedDestruction();  // must not touch the destroyed sender
}

// A receiver keeps the senders it registered at, to end its registrations with itself:
// however many, dropped and added back in any order, each live sender still reaches it, and
// once it has gone none does.
TEST_F(CommandsTest, AReceiverAtManySendersIsReachedByEachUntilItEnds) {
  // With a count of 5, senders 1 and 3 are dropped, 0 is destroyed, 1 and 3 are added back, and
  // senders 1 to 4 give four "r:Ping" entries. With a count of 1 no sender is left and the
  // expected list is empty.
  for (int count : {1, 2, 3, 5, 9}) {
    SCOPED_TRACE(count);
    journal.clear();
    Probe* receiver = new Probe("r");
    std::vector<Probe*> senders;
    for (int i = 0; i < count; ++i) {
      senders.push_back(new Probe("s" + std::to_string(i)));
      receiver->AddAnalyseNotificationCB(senders.back(), "Ping", &Probe::HeardCB, nullptr);
    }
    // Every other one dropped, the first destroyed, the dropped ones added again.
    for (int i = 1; i < count; i += 2) receiver->RemoveAnalyseNotificationCB(senders[i], "Ping", nullptr);
    QORDialogThread::Get().RunCallback([&] { senders[0]->RequestDelayedDestruction(); });
    for (int i = 1; i < count; i += 2) receiver->AddAnalyseNotificationCB(senders[i], "Ping", &Probe::HeardCB, nullptr);
    // Removes the "~s0" entry written by the destruction above, leaving just the deliveries to
    // compare.
    journal.clear();
    QORNotification ping("Ping");
    for (int i = 1; i < count; ++i) senders[i]->SendNotification(&ping);
    EXPECT_EQ(journal, std::vector<std::string>(static_cast<size_t>(count - 1), "r:Ping"));
    QORDialogThread::Get().RunCallback([&] { receiver->RequestDelayedDestruction(); });
    journal.clear();
    for (int i = 1; i < count; ++i) senders[i]->SendNotification(&ping);
    EXPECT_TRUE(journal.empty());
    for (int i = 1; i < count; ++i) senders[i]->RequestDelayedDestruction();
    QORDialogThread::Get().RunUntilIdle();
  }
}

TEST_F(CommandsTest, OKButtonAndManipulatorSendTheirNotifications) {
  auto* withButton = new QORDlgDialog(nullptr, "Dlg", QORDlgDialog::OKButtonStyle);
  auto* without = new QORDlgDialog(nullptr, "Plain", 0);
  EXPECT_NE(withButton->GetDiaOKNotification(), nullptr);
  EXPECT_EQ(without->GetDiaOKNotification(), nullptr);
  without->PressOK();  // no button: nothing happens

  Probe* receiver = new Probe("receiver");
  // Registers with the notification object the dialog hands out instead of a type name; what
  // arrives carries OKNotificationType as its type.
  receiver->AddAnalyseNotificationCB(withButton, withButton->GetDiaOKNotification(), &Probe::HeardCB, nullptr);
  auto* manipulator = new QORManipulator(receiver, "Selector", nullptr, nullptr);
  receiver->AddAnalyseNotificationCB(manipulator, QORManipulator::GetQORActivate(), &Probe::HeardCB, nullptr);
  withButton->PressOK();
  manipulator->Activate();
  EXPECT_EQ(journal, (std::vector<std::string>{std::string("receiver:") + QORDlgDialog::OKNotificationType,
                                               "receiver:QORActivate"}));

  // The element type is spelled out because the four pointers have different types, from which a
  // bare braced list could not deduce one.
  for (QORCommand* c : std::vector<QORCommand*>{withButton, without, receiver, manipulator}) c->RequestDelayedDestruction();
}

TEST_F(CommandsTest, AnExceptionEndsOnlyItsOwnCallbackAndIsCounted) {
  bool after = false;
  // The dialog thread is shared by all tests and its count may not start at zero, so the test
  // compares the difference. This local hides the fixture's member of the same name.
  const std::int64_t before = QORDialogThread::Get().FailedCallbacks();
  // Throws an int, so a handler that caught just std::exception would let it through.
  QORDialogThread::Get().RunCallback([] { throw 42; });
  EXPECT_EQ(QORDialogThread::Get().FailedCallbacks(), before + 1);
  QORDialogThread::Get().Post([&] { after = true; });
  QORDialogThread::Get().RunUntilIdle();
  EXPECT_TRUE(after);
}

}  // namespace

namespace {
// Keeps the ended dialogs as pointers to compare, not to use: by the time a test looks at them the
// dialog has been destroyed.
struct EndWatcher : QORDialogListener {
  void DialogEnded(QORDialog* dialog) override {
    ended.push_back(dialog);
    if (onEnded) onEnded();
  }
  std::vector<QORDialog*> ended;
  std::function<void()> onEnded;
};
}  // namespace

TEST_F(CommandsTest, ADialogTellsItsListenersOnceThatItEndedAndSkipsThoseRemovedMeanwhile) {
  auto* dialog = new QORDlgDialog(nullptr, "D", QORDlgDialog::OKButtonStyle);
  // These live on the stack and are not owned by the dialog, which is destroyed inside RunCallback
  // below, while they still exist.
  EndWatcher first, second, removed;
  dialog->AddListener(&first);
  dialog->AddListener(&first);  // once is enough
  dialog->AddListener(&second);
  dialog->AddListener(&removed);
  dialog->RemoveListener(&removed);
  // The first to hear takes the second off: it must not hear afterwards.
  first.onEnded = [&] { dialog->RemoveListener(&second); };
  QORDialogThread::Get().RunCallback([dialog] { dialog->RequestDelayedDestruction(); });
  // One entry although first was added twice.
  EXPECT_EQ(first.ended, std::vector<QORDialog*>{dialog});
  EXPECT_TRUE(second.ended.empty());
  EXPECT_TRUE(removed.ended.empty());
}
