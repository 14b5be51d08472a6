// The panel's fields where the scene cannot show them: the entry list, the graph arrays, the
// subscription state, and the close sequence.
#include <gtest/gtest.h>

#include <vector>

#include "vis/QOR2DAnnotationTextRep.h"
#include "vis/QOR2DBagRep.h"
#include "vr/QORCatalogueModel.h"
#include "dialog/QORDialogThread.h"
#include "vis/QORManipulator.h"
#include "vis/QORNavigation2DViewer.h"
#include "QORVRMonitorPanel.h"
#include "vr/QORVRService.h"

class QORVRMonitorPanelInspector {
 public:
  using List = QORVRMonitorPanel::ItemList;
  static const List& Items(const QORVRMonitorPanel* p) { return p->itemList; }
  static List& Items(QORVRMonitorPanel* p) { return p->itemList; }
  static const float* Points(const QORVRMonitorPanel* p) { return p->graphPoints; }
  static const float* Values(const QORVRMonitorPanel* p) { return p->graphValues; }
  static bool HasDispatcher(const QORVRMonitorPanel* p) { return p->dispatcher != nullptr; }
  static QORVRMonitorEvent* Selected(const QORVRMonitorPanel* p) { return p->selectedItem; }
  static int CallbackId(const QORVRMonitorPanel* p) { return p->callbackId; }
  static int TimingState(const QORVRMonitorPanel* p) { return p->timingState; }
  static float Min(const QORVRMonitorPanel* p) { return p->minValue; }
  static float Max(const QORVRMonitorPanel* p) { return p->maxValue; }
  static int SampleCount(const QORVRMonitorPanel* p) { return p->sampleCount; }
};
using Inspect = QORVRMonitorPanelInspector;

namespace {

class PanelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service.ResetCatalogue();
    service.AddDriver(7, "Seven");
    service.AddEventType(7, QORVRDeviceEvent("A", 1, 0, 0));
    service.AddEventType(7, QORVRDeviceEvent("B", 0, 1, 0));
    service.AddDriver(9, "Nine");
    service.AddEventType(9, QORVRDeviceEvent("C", 0, 0, 1));
    QORTransactionTime::UseVirtualClock({1000, 0});
    host = new QORDialog(nullptr, "Host");
    before = QORObject::AliveCount();
  }
  void TearDown() override {
    if (panel) Close();
    EXPECT_EQ(QORObject::AliveCount(), before);
    host->RequestDelayedDestruction();
    QORDialogThread::Get().RunUntilIdle();
  }

  void Open() { QORDialogThread::Get().RunCallback([&] { panel = new QORVRMonitorPanel(host, "Panel"); }); }
  void Close() {
    QORDialogThread::Get().RunCallback([&] { panel->PressOK(); });
    QORDialogThread::Get().RunUntilIdle();
    panel = nullptr;
  }
  // The manipulator of catalogue line n (from 1), null for a driver line.
  QORManipulator* Line(int n) {
    int seen = 0;
    for (QORRep* rep : panel->GetModelRep()->GetChildren()) {
      auto* bag = dynamic_cast<QOR2DBagRep*>(rep);
      if (!bag || bag->GetChildren().empty()) continue;
      auto* label = dynamic_cast<QOR2DAnnotationTextRep*>(bag->GetChildren().front());
      if (!label || label->GetX() > 5) continue;  // the event block sits further right
      if (++seen == n) return bag->GetManipulator();
    }
    return nullptr;
  }
  void Activate(int n) {
    QORManipulator* selector = Line(n);
    ASSERT_NE(selector, nullptr);
    QORDialogThread::Get().RunCallback([&] { selector->Activate(); });
    QORDialogThread::Get().RunUntilIdle();
  }

  QORVRService& service = QORVRService::Get();
  QORDialog* host = nullptr;
  QORVRMonitorPanel* panel = nullptr;
  long before = 0;
};

TEST_F(PanelTest, ItemListGrowsByItsOwnSizeKeepsOrderAndTakesNoDuplicates) {
  Inspect::List list;
  auto* a = reinterpret_cast<QORVRMonitorEvent*>(0x10);
  auto* b = reinterpret_cast<QORVRMonitorEvent*>(0x20);
  auto* c = reinterpret_cast<QORVRMonitorEvent*>(0x30);
  struct Step {
    QORVRMonitorEvent* entry;
    int count, capacity;
  } steps[] = {{a, 1, 1}, {b, 2, 2}, {a, 2, 2}, {c, 3, 4}, {b, 3, 4}, {a, 3, 4}};
  for (const Step& step : steps) {
    list.Append(step.entry);
    EXPECT_EQ(list.count, step.count);
    EXPECT_EQ(list.count + list.spare, step.capacity);
  }
  EXPECT_EQ(list.storage[0], a);
  EXPECT_EQ(list.storage[1], b);
  EXPECT_EQ(list.storage[2], c);
  delete[] list.storage;
}

// Past a few growths: each repeat is refused however far back its first append lies, and
// the list still grows by its own size.
TEST_F(PanelTest, ItemListRefusesRepeatsAtAnySize) {
  Inspect::List list;
  std::vector<char> slots(1000);  // distinct addresses; the list never looks behind them
  auto entry = [&](int i) { return reinterpret_cast<QORVRMonitorEvent*>(&slots[static_cast<size_t>(i)]); };
  for (int i = 0; i < 1000; ++i) {
    list.Append(entry(i));
    list.Append(entry(i / 2));
    list.Append(entry(0));
  }
  EXPECT_EQ(list.count, 1000);
  EXPECT_EQ(list.count + list.spare, 1024);
  int outOfPlace = 0;
  for (int i = 0; i < list.count; ++i) outOfPlace += list.storage[i] != entry(i);
  EXPECT_EQ(outOfPlace, 0);
  delete[] list.storage;
}

// The catalogue's own entries: in the order they were made (driver 7, A, B, driver 9, C), and
// offering any of them again leaves the list as it was.
TEST_F(PanelTest, CatalogueEntriesKeepCreationOrderAndAreNotAppendedTwice) {
  Open();
  auto& items = Inspect::Items(panel);
  ASSERT_EQ(items.count, 5);
  // Event lines' selectors belong to their entries; driver lines have none.
  const int eventLines[] = {2, 3, 5};
  for (int line : eventLines) {
    ASSERT_NE(Line(line), nullptr);
    EXPECT_EQ(Line(line)->GetParent(), reinterpret_cast<QORCommand*>(items.storage[line - 1])) << "line " << line;
  }
  EXPECT_EQ(Line(1), nullptr);
  EXPECT_EQ(Line(4), nullptr);

  const std::vector<QORVRMonitorEvent*> before(items.storage, items.storage + items.count);
  const int capacity = items.count + items.spare;
  for (QORVRMonitorEvent* entry : before) items.Append(entry);
  EXPECT_EQ(items.count, 5);
  EXPECT_EQ(items.count + items.spare, capacity);
  EXPECT_EQ(std::vector<QORVRMonitorEvent*>(items.storage, items.storage + items.count), before);
}

// What front ends read of the catalogue is what the panel built: its lines in order, each event
// line with the selector of the entry drawn there, and the watched line as the service's
// subscription of the panel has it, whatever the drawing says.
TEST_F(PanelTest, TheCatalogueModelIsTheBuildWithItsSelectorsAndTheSubscription) {
  Open();
  std::shared_ptr<const QORCatalogueModel> model = QORCatalogueModel::Of(panel);
  ASSERT_TRUE(model);
  const QORCatalogueModel::Lines& lines = model->GetLines();
  struct Expected {
    const char* text;
    int driver;
    bool event;
  };
  const Expected expected[] = {{"Seven", 7, false}, {"A", 7, true}, {"B", 7, true}, {"Nine", 9, false}, {"C", 9, true}};
  ASSERT_EQ(lines.size(), std::size(expected));
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(expected[i].text);
    EXPECT_EQ(lines[i].text, expected[i].text);
    EXPECT_EQ(lines[i].driverId, expected[i].driver);
    EXPECT_EQ(lines[i].event, expected[i].event);
    QORManipulator* drawn = Line(static_cast<int>(i) + 1);
    EXPECT_EQ(lines[i].handle, drawn ? drawn->GetHandle() : QORManipulator::NoHandle);
  }
  EXPECT_EQ(model->GetWatched(), nullptr);

  auto activate = [&](const QORCatalogueModel::Line& line) {
    QORDialogThread::Get().RunCallback([&] { QORManipulator::Find(line.handle)->Activate(); });
    QORDialogThread::Get().RunUntilIdle();
    return QORCatalogueModel::Of(panel)->GetWatched();
  };
  for (size_t i : {1u, 2u, 4u}) {
    const QORCatalogueModel::Line* watched = activate(lines[i]);
    ASSERT_NE(watched, nullptr);
    EXPECT_EQ(watched->text, lines[i].text);
  }
  EXPECT_EQ(activate(lines[4]), nullptr) << "the same line again stops watching";

  // Refused by the service, the line is drawn selected all the same; nothing is watched.
  service.SetFailSubscribe(true);
  EXPECT_EQ(activate(lines[1]), nullptr);
  service.SetFailSubscribe(false);
  EXPECT_NE(Inspect::Selected(panel), nullptr);
}

TEST_F(PanelTest, ConstructionHoldsEveryEntryAndAnEmptyGraph) {
  Open();
  EXPECT_EQ(Inspect::Items(panel).count, 5);  // two drivers and three event types
  EXPECT_TRUE(Inspect::HasDispatcher(panel));
  EXPECT_EQ(Inspect::TimingState(panel), -1);
  EXPECT_EQ(Inspect::CallbackId(panel), 0);
  EXPECT_EQ(Inspect::Min(panel), -1);
  EXPECT_EQ(Inspect::Max(panel), -1);
  const int n = Inspect::SampleCount(panel);
  ASSERT_EQ(n, 60);
  for (int i = 0; i < n; ++i) {
    EXPECT_EQ(Inspect::Values(panel)[i], -1);
    EXPECT_EQ(Inspect::Points(panel)[2 * i + 1], -50);
  }
  EXPECT_EQ(Inspect::Points(panel)[2 * (n - 1)], 190);
}

TEST_F(PanelTest, CloseEndsItsPartsButLeavesTheSubscriptionFieldsAlone) {
  Open();
  Activate(2);  // "A"
  const int id = Inspect::CallbackId(panel);
  ASSERT_GT(id, 0);
  QORVRMonitorEvent* selected = Inspect::Selected(panel);
  ASSERT_NE(selected, nullptr);

  QORDialogThread::Get().RunCallback([&] {
    panel->PressOK();
    // Still alive until this callback returns.
    EXPECT_EQ(panel->GetModelRep(), nullptr);
    EXPECT_EQ(panel->GetViewer(), nullptr);
    EXPECT_EQ(Inspect::Points(panel), nullptr);
    EXPECT_EQ(Inspect::Values(panel), nullptr);
    EXPECT_FALSE(Inspect::HasDispatcher(panel));
    EXPECT_EQ(Inspect::CallbackId(panel), id);
    EXPECT_EQ(Inspect::Selected(panel), selected);
    EXPECT_TRUE(service.GetSubscriptions().empty());  // ended by the dispatcher's release
    // Without a dispatcher a late activation does nothing.
    panel->AskForEvent(selected);
    panel->AddPerfPoint(3);
    panel->AddPerfPoint(4);
    panel->AddPerfPoint(5);
  });
  QORDialogThread::Get().RunUntilIdle();
  panel = nullptr;
  EXPECT_TRUE(QORDlgDialog::Instances().empty());
  EXPECT_TRUE(QORNavigation2DViewer::Instances().empty());
}

TEST_F(PanelTest, ChangingTheSubscriptionEmptiesTheGraph) {
  Open();
  Activate(2);
  QORDialogThread::Get().RunCallback([&] {
    for (float v : {12.f, 8.f, 10.f}) panel->AddPerfPoint(v);
  });
  EXPECT_EQ(Inspect::Values(panel)[59], 10);
  Activate(3);  // "B": A's subscription goes, the graph empties
  EXPECT_EQ(Inspect::Min(panel), -1);
  EXPECT_EQ(Inspect::Max(panel), -1);
  EXPECT_EQ(Inspect::Values(panel)[59], -1);
  EXPECT_EQ(Inspect::Points(panel)[119], -50);
  EXPECT_EQ(Inspect::TimingState(panel), -1);
  ASSERT_EQ(service.GetSubscriptions().size(), 1u);
  EXPECT_EQ(service.GetSubscriptions()[0].events, std::vector<std::string>{"B"});
  Activate(3);  // again: unsubscribed
  EXPECT_EQ(Inspect::Selected(panel), nullptr);
  EXPECT_EQ(Inspect::CallbackId(panel), 0);
  EXPECT_TRUE(service.GetSubscriptions().empty());
}

// A panel made by a host that wants to know when it closes.
class ObservedPanel : public QORVRMonitorPanel {
 public:
  ObservedPanel(QORDialog* parent, bool* closed) : QORVRMonitorPanel(parent, "Observed"), closed_(closed) {}
  void OKCB(QORCommand* c, QORNotification* n, void* d) override {
    *closed_ = true;
    QORVRMonitorPanel::OKCB(c, n, d);
  }

 private:
  bool* closed_;
};

TEST_F(PanelTest, CloseReachesAnOverridingOKCB) {
  bool closed = false;
  QORVRMonitorPanel* observed = nullptr;
  QORDialogThread::Get().RunCallback([&] { observed = new ObservedPanel(host, &closed); });
  QORDialogThread::Get().RunCallback([&] { observed->PressOK(); });
  QORDialogThread::Get().RunUntilIdle();
  EXPECT_TRUE(closed);
}

}  // namespace
