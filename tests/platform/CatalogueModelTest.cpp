// The catalogue model as a dialog builds it: the order it asked the VR device service in, the
// selector each event line attached, the watched line from that dialog's own subscription, and
// a record that belongs to the dialog being built and to nobody else.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vis/QOR2DBagRep.h"
#include "vr/QORCatalogueModel.h"
#include "dialog/QORDialogThread.h"
#include "dialog/QORDlgDialog.h"
#include "vr/QORListValQORVRDeviceEvent.h"
#include "vis/QORManipulator.h"
#include "vr/QORVRDispatcherOnIdle.h"
#include "vr/QORVRManager.h"
#include "vr/QORVRNotification.h"
#include "vr/QORVRService.h"

namespace {

// A dialog that builds a catalogue as a panel does, but in an order of its own: the driver list,
// then each driver it is told of in turn, its events, and a selector on a group of its own for
// each event line (unless told to stop making selectors after some).
class ScriptedDialog : public QORDlgDialog {
 public:
  explicit ScriptedDialog(const std::vector<int>& drivers, size_t selectors = SIZE_MAX)
      : QORDlgDialog(nullptr, "Scripted", 0), root_(new QOR2DBagRep) {
    QORVRManager manager;
    manager.GetDeviceDriverList();
    for (int id : drivers) {
      QORListValQORVRDeviceEvent events = manager.GetEventList(id);
      for (int e = 1; e <= events.Size() && made.size() < selectors; ++e) {
        auto* bag = new QOR2DBagRep;
        root_->AddChild(bag);
        made.push_back(new QORManipulator(this, "Selector", bag, nullptr));
      }
    }
  }
  ~ScriptedDialog() override {
    for (QORManipulator* selector : made) selector->RequestDelayedDestruction();
    root_->Destroy();
  }

  void Watch(const char* name) {
    QORListValQORVRDeviceEvent wanted;
    wanted.Append(QORVRDeviceEvent(name, 0, 0, 0));
    dispatcher_->AddDeviceCallback(this, &wanted, &ScriptedDialog::EventCallback, nullptr);
  }
  void EventCallback(char*, void*, QORNotification*, void*, int) {}

  std::vector<QORManipulator*> made;

 private:
  QOR2DBagRep* root_;
  QORVRDispatcherOnIdle* dispatcher_ = new QORVRDispatcherOnIdle;

 public:
  void ReleaseDispatcher() {
    if (dispatcher_) dispatcher_->Release();
    dispatcher_ = nullptr;
  }
};

// "Driver" or "  Event#n", n the place of the event's selector among those the dialog made.
std::vector<std::string> Describe(const QORCatalogueModel* model, const ScriptedDialog& dialog) {
  std::vector<std::string> lines;
  if (!model) return lines;
  for (const QORCatalogueModel::Line& line : model->GetLines()) {
    if (!line.event) {
      lines.push_back(line.text + " (" + std::to_string(line.driverId) + ")");
      continue;
    }
    std::string selector = "none";
    for (size_t i = 0; i < dialog.made.size(); ++i)
      if (dialog.made[i]->GetHandle() == line.handle) selector = std::to_string(i);
    lines.push_back("  " + line.text + " #" + selector);
  }
  return lines;
}

class CatalogueModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service.ResetCatalogue();
    service.AddDriver(7, "Seven");
    service.AddEventType(7, QORVRDeviceEvent("A", 1, 0, 0));
    service.AddEventType(7, QORVRDeviceEvent("B", 0, 1, 0));
    service.AddDriver(9, "Nine");
    service.AddEventType(9, QORVRDeviceEvent("C", 0, 0, 1));
    service.AddDriver(4, "Four");  // no event types
    before = QORObject::AliveCount();
  }
  void TearDown() override {
    for (ScriptedDialog* dialog : dialogs) End(dialog);
    EXPECT_EQ(QORObject::AliveCount(), before);
  }

  ScriptedDialog* Build(const std::vector<int>& drivers, size_t selectors = SIZE_MAX) {
    ScriptedDialog* dialog = nullptr;
    QORDialogThread::Get().RunCallback([&] { dialog = new ScriptedDialog(drivers, selectors); });
    dialogs.push_back(dialog);
    return dialog;
  }
  void End(ScriptedDialog*& dialog) {
    if (!dialog) return;
    dialog->ReleaseDispatcher();
    dialog->RequestDelayedDestruction();
    QORDialogThread::Get().RunUntilIdle();
    dialog = nullptr;
  }

  QORVRService& service = QORVRService::Get();
  std::vector<ScriptedDialog*> dialogs;
  long before = 0;
};

TEST_F(CatalogueModelTest, LinesFollowTheOrderAskedAndEachEventLineItsSelector) {
  struct Case {
    std::vector<int> asked;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {{7, 9, 4}, {"Seven (7)", "  A #0", "  B #1", "Nine (9)", "  C #2", "Four (4)"}},
      // Not the service's order: the dialog's.
      {{4, 9, 7}, {"Four (4)", "Nine (9)", "  C #0", "Seven (7)", "  A #1", "  B #2"}},
      // A driver the service does not know adds nothing.
      {{9, 5, 7}, {"Nine (9)", "  C #0", "Seven (7)", "  A #1", "  B #2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.asked));
    ScriptedDialog* dialog = Build(c.asked);
    EXPECT_EQ(Describe(QORCatalogueModel::Of(dialog).get(), *dialog), c.lines);
    End(dialogs.back());
  }
}

TEST_F(CatalogueModelTest, TheWatchedLineIsTheDialogsOwnSubscription) {
  ScriptedDialog* dialog = Build({7, 9});
  ScriptedDialog* other = Build({9, 7});
  auto model = QORCatalogueModel::Of(dialog);
  ASSERT_TRUE(model);
  EXPECT_EQ(model->GetWatched(), nullptr);

  // Another dialog's subscription is not this one's.
  QORDialogThread::Get().RunCallback([&] { other->Watch("C"); });
  auto again = QORCatalogueModel::Of(dialog, model);
  EXPECT_EQ(again, model) << "nothing changed, so the model handed over is the one before";
  ASSERT_NE(QORCatalogueModel::Of(other)->GetWatched(), nullptr);
  EXPECT_EQ(QORCatalogueModel::Of(other)->GetWatched()->text, "C");

  QORDialogThread::Get().RunCallback([&] { dialog->Watch("B"); });
  again = QORCatalogueModel::Of(dialog, model);
  ASSERT_NE(again, model);
  ASSERT_NE(again->GetWatched(), nullptr);
  EXPECT_EQ(again->GetWatched()->text, "B");
  EXPECT_EQ(again->GetWatched()->handle, dialog->made[1]->GetHandle());
  EXPECT_EQ(again->GetSharedLines(), model->GetSharedLines()) << "the lines did not change and are shared";
  // The model published earlier stays as it was.
  EXPECT_EQ(model->GetWatched(), nullptr);

  dialog->ReleaseDispatcher();  // ends its subscriptions
  EXPECT_EQ(QORCatalogueModel::Of(dialog)->GetWatched(), nullptr);
}

TEST_F(CatalogueModelTest, TheRecordBelongsToTheDialogBeingBuiltUntilItEnds) {
  QORVRManager manager;
  // Asked for while no dialog is being built: nobody's catalogue.
  manager.GetDeviceDriverList();
  manager.GetEventList(7);

  ScriptedDialog* first = Build({7, 9, 4});
  const std::vector<std::string> firstLines = {"Seven (7)", "  A #0", "  B #1", "Nine (9)", "  C #2", "Four (4)"};
  EXPECT_EQ(Describe(QORCatalogueModel::Of(first).get(), *first), firstLines);

  // Asked for again after the build, by anyone: the first dialog's catalogue stays.
  QORDialogThread::Get().RunCallback([&] {
    manager.GetDeviceDriverList();
    manager.GetEventList(9);
    auto* bag = new QOR2DBagRep;
    (new QORManipulator(nullptr, "Stray", bag, nullptr))->RequestDelayedDestruction();
    bag->Destroy();
  });
  EXPECT_EQ(Describe(QORCatalogueModel::Of(first).get(), *first), firstLines);

  // One that stopped attaching selectors halfway does not hold up the next dialog's reading,
  // and the next one's selectors are not taken for its lines.
  ScriptedDialog* half = Build({7, 9}, 1);
  ScriptedDialog* second = Build({9});
  EXPECT_EQ(Describe(QORCatalogueModel::Of(half).get(), *half),
            (std::vector<std::string>{"Seven (7)", "  A #0", "  B #none", "Nine (9)", "  C #none"}));
  EXPECT_EQ(Describe(QORCatalogueModel::Of(second).get(), *second), (std::vector<std::string>{"Nine (9)", "  C #0"}));

  // A dialog's end takes its record with it.
  const QORDlgDialog* gone = first;
  End(dialogs.front());
  EXPECT_EQ(QORCatalogueModel::Of(gone), nullptr);
  EXPECT_TRUE(QORCatalogueModel::Of(second));
}

}  // namespace
