// The stream list beside the viewer, as a person at the window meets it: typing narrows it, the
// keys activate exactly what a click on the line does, the watched row stands out, silent
// streams grey, and the viewer follows the row activated however long the catalogue.
#include <QApplication>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <QTreeView>
#include <memory>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>
#include <string>
#include <unordered_map>

#include "qt/QORScenePainter.h"
#include "frontend/QORStreamList.h"
#include "frontend/QORStreamListModel.h"
#include "base/QORTransactionTime.h"
#include "qt/QORViewerWidget.h"
#include "frontend/QORViewerWindow.h"
#include "QtPanelFixture.h"

namespace {

// Counts the paints of the widget it filters.
class PaintCounter : public QObject {
 public:
  explicit PaintCounter(int* paints) : paints_(paints) {}
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) ++*paints_;
    return false;
  }

 private:
  int* paints_;
};

class QtStreamListTest : public QtPanelTest {
 protected:
  void SetUp() override {
    QtPanelTest::SetUp();
    window = std::make_unique<QORViewerWindow>(panel, panel->GetViewer());
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    list()->Refresh();
  }
  void TearDown() override {
    window.reset();
    QORTransactionTime::UseMonotonicClock();
    QtPanelTest::TearDown();
  }

  QORStreamList* list() const { return window->GetStreamList(); }
  QORStreamListModel* model() const { return list()->GetModel(); }
  QTreeView* tree() const { return list()->GetView(); }
  QORViewerWidget* viewer() const { return window->GetViewerWidget(); }

  // Every row as "Driver" or "Driver/Event", top to bottom as shown.
  std::vector<std::string> Rows() const {
    std::vector<std::string> rows;
    for (int d = 0; d < model()->rowCount(); ++d) {
      const QModelIndex driver = model()->index(d, 0);
      const std::string name = driver.data().toString().toStdString();
      rows.push_back(name);
      for (int e = 0; e < model()->rowCount(driver); ++e)
        rows.push_back(name + "/" + model()->index(e, 0, driver).data().toString().toStdString());
    }
    return rows;
  }

  void Key(QWidget* to, int key) {
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, key == Qt::Key_Space ? QStringLiteral(" ") : QString());
    QApplication::sendEvent(to, &press);
  }

  void ClickLine(const std::string& name) {
    list()->Refresh();
    const QORCatalogueModel::Line* line = viewer()->GetCatalogue() ? viewer()->GetCatalogue()->FindEvent(name) : nullptr;
    ASSERT_TRUE(line) << name;
    const std::optional<QRectF> drawn = QORScenePainter::ModelBounds(*viewer()->GetPicture(), line->handle);
    ASSERT_TRUE(drawn) << name;
    const QPointF at = viewer()->GetView().ToPixel(drawn->left() + 4, drawn->top() + 2.75);
    QMouseEvent press(QEvent::MouseButtonPress, at, viewer()->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QMouseEvent release(QEvent::MouseButtonRelease, at, viewer()->mapToGlobal(at), Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    QApplication::sendEvent(viewer(), &press);
    QApplication::sendEvent(viewer(), &release);
  }

  // What the panel shows of the catalogue and what the service was asked for.
  struct Seen {
    std::vector<std::vector<std::string>> subscriptions;
    std::vector<std::pair<std::string, int>> styles;
    bool operator==(const Seen&) const = default;
  };
  Seen Look() const {
    Seen seen;
    for (const auto& s : QORVRService::Get().GetSubscriptions()) seen.subscriptions.push_back(s.events);
    for (const char* name : {"TrackerPose", "TrackerButton", "GloveFlex"})
      seen.styles.emplace_back(name, Line(name)->GetStyle());
    return seen;
  }

  std::unique_ptr<QORViewerWindow> window;
};

TEST_F(QtStreamListTest, ListsTheCatalogueInItsOrderAndTypingNarrowsIt) {
  const std::vector<std::string> all = {"Tracker", "Tracker/TrackerPose", "Tracker/TrackerButton", "Glove <L&R>",
                                        "Glove <L&R>/GloveFlex"};
  EXPECT_EQ(Rows(), all);
  struct Case {
    const char* typed;
    std::vector<std::string> rows;
  };
  const Case cases[] = {
      {"pose", {"Tracker", "Tracker/TrackerPose"}},
      {"BUTT", {"Tracker", "Tracker/TrackerButton"}},
      {"glove", {"Glove <L&R>", "Glove <L&R>/GloveFlex"}},  // a driver's name shows its events
      {"<l&", {"Glove <L&R>", "Glove <L&R>/GloveFlex"}},
      {"nothing like it", {}},
      {"", all},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    list()->GetFilter()->clear();
    QTest::keyClicks(list()->GetFilter(), c.typed);
    EXPECT_EQ(Rows(), c.rows);
  }
}

// With several listeners each stream's row says which one feeds it, unless discovery's name
// already ends in its port; typing a port finds the streams it feeds.
TEST(QtStreamListModel, EachRowShowsItsListenerWhereItsNameDoesNot) {
  QORStreamListModel model;
  model.SetCatalogue({{"Motion", false},
                      {"Hip", true, false, QORManipulator::NoHandle, "127.0.0.1:39539"},
                      {"Wave", true, false, QORManipulator::NoHandle, "*"},
                      {"/avatar/parameters", false},
                      {"/avatar/parameters/Wave :9001", true, false, QORManipulator::NoHandle, "127.0.0.1:9001"},
                      {"Alone", true}});
  auto shown = [&](int driver, int row) {
    return model.index(row, QORStreamListModel::NameColumn, model.index(driver, 0)).data().toString().toStdString();
  };
  EXPECT_EQ(shown(0, 0), "Hip  (127.0.0.1:39539)");
  EXPECT_EQ(shown(0, 1), "Wave  (every listener)");
  EXPECT_EQ(shown(1, 0), "/avatar/parameters/Wave :9001");
  EXPECT_EQ(shown(1, 1), "Alone");
  EXPECT_TRUE(model.IndexOfEvent("Hip").isValid()) << "found by its own name, not by what is shown";
  model.SetFilter(QStringLiteral("39539"));
  EXPECT_EQ(model.rowCount(), 1);
}

TEST_F(QtStreamListTest, ArrowsAndReturnOrSpaceDoWhatAClickOnTheLineDoes) {
  struct Case {
    const char* name;
    int downs;  // from the first row, the driver Tracker
    int key;
  };
  const Case cases[] = {
      {"TrackerPose", 1, Qt::Key_Return},
      {"TrackerButton", 2, Qt::Key_Space},
      {"GloveFlex", 4, Qt::Key_Enter},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Seen before = Look();
    ClickLine(c.name);
    const Seen clicked = Look();
    ASSERT_NE(clicked, before);
    ClickLine(c.name);  // a second click stops it
    ASSERT_EQ(Look(), before);

    list()->Refresh();
    tree()->setFocus();
    tree()->setCurrentIndex(model()->index(0, 0));
    for (int i = 0; i < c.downs; ++i) Key(tree(), Qt::Key_Down);
    ASSERT_EQ(model()->LineAt(tree()->currentIndex())->text, c.name);
    Key(tree(), c.key);
    EXPECT_EQ(Look(), clicked);
    // Activating the watched row again stops it, as the second click did.
    Key(tree(), c.key);
    EXPECT_EQ(Look(), before);
  }
  // A driver row activates nothing.
  tree()->setCurrentIndex(model()->index(0, 0));
  const long added = QORVRService::Get().GetStats().added;
  Key(tree(), Qt::Key_Return);
  EXPECT_EQ(QORVRService::Get().GetStats().added, added);

  // From the filter box: type, Return activates the first row that shows.
  QTest::keyClicks(list()->GetFilter(), "flex");
  tree()->setCurrentIndex(QModelIndex());
  Key(list()->GetFilter(), Qt::Key_Return);
  ASSERT_EQ(QORVRService::Get().GetSubscriptions().size(), 1u);
  EXPECT_EQ(QORVRService::Get().GetSubscriptions()[0].events, std::vector<std::string>{"GloveFlex"});
}

TEST_F(QtStreamListTest, TheWatchedRowIsMarkedAndItsHistogramAndValuesShown) {
  EXPECT_FALSE(list()->GetWatchedFigures());
  ClickLine("TrackerButton");
  QORVRService::Get().Push(QORVRDeviceEvent("TrackerButton", 0, 1, 1));
  QORDialogThread::Get().RunUntilIdle();
  QCoreApplication::processEvents();
  list()->Refresh();
  EXPECT_EQ(model()->Watched(), "TrackerButton");
  for (const char* name : {"TrackerPose", "TrackerButton", "GloveFlex"}) {
    SCOPED_TRACE(name);
    const QModelIndex row = model()->IndexOfEvent(name);
    const bool watched = std::string(name) == "TrackerButton";
    EXPECT_EQ(row.data(Qt::FontRole).value<QFont>().bold(), watched);
    EXPECT_EQ(row.data(Qt::ForegroundRole).value<QColor>() == QColor(200, 0, 0), watched);
  }
  ASSERT_TRUE(list()->GetWatchedFigures());
  EXPECT_EQ(list()->GetWatchedFigures()->name, "TrackerButton");
  EXPECT_EQ(list()->GetWatchedFigures()->count, 1);
  // and its values as they arrived, under the histogram: an integer and a boolean.
  ASSERT_TRUE(list()->GetWatchedValues());
  EXPECT_EQ(list()->GetWatchedValues()->events, 1);
  EXPECT_EQ(list()->GetWatchedValues()->Lanes(), 2);
  EXPECT_TRUE(window->findChild<QWidget*>(QStringLiteral("values"))->isVisible());

  ClickLine("TrackerButton");  // stopped: nothing marked
  QCoreApplication::processEvents();
  list()->Refresh();
  EXPECT_EQ(model()->Watched(), "");
  EXPECT_FALSE(model()->IndexOfEvent("TrackerButton").data(Qt::FontRole).value<QFont>().bold());
  EXPECT_FALSE(list()->GetWatchedFigures());
  EXPECT_FALSE(list()->GetWatchedValues());

  // The watched row is the service's subscription, not the line's look: refused, the line is
  // drawn selected all the same, and no row is marked.
  QORVRService::Get().SetFailSubscribe(true);
  ClickLine("GloveFlex");
  QORVRService::Get().SetFailSubscribe(false);
  QORDialogThread::Get().RunUntilIdle();
  QCoreApplication::processEvents();
  list()->Refresh();
  EXPECT_EQ(Line("GloveFlex")->GetStyle(), 1);
  EXPECT_EQ(model()->Watched(), "");
  EXPECT_FALSE(model()->IndexOfEvent("GloveFlex").data(Qt::FontRole).value<QFont>().bold());
}

// Each event row carries the handle of its line's selector: what a click on the drawn line
// picks is what the row activates.
TEST_F(QtStreamListTest, EachRowHoldsTheHandleAClickOnItsLinePicks) {
  for (const char* name : {"TrackerPose", "TrackerButton", "GloveFlex"}) {
    SCOPED_TRACE(name);
    const QORStreamListModel::Line* row = model()->LineAt(model()->IndexOfEvent(name));
    ASSERT_TRUE(row);
    const std::optional<QRectF> drawn = QORScenePainter::ModelBounds(*viewer()->GetPicture(), row->handle);
    ASSERT_TRUE(drawn);
    const QPointF at = viewer()->GetView().ToPixel(drawn->left() + 4, drawn->top() + 2.75);
    EXPECT_EQ(QORScenePainter::Pick(*viewer()->GetPicture(), viewer()->GetView(), at), row->handle);
  }
}

TEST_F(QtStreamListTest, AStreamSilentForMoreThanASecondGreys) {
  QORTransactionTime::UseVirtualClock({1000, 0});
  QORVRService& service = QORVRService::Get();
  auto silent = [&](const char* name) { return model()->IsSilent(model()->IndexOfEvent(name)); };
  auto push = [&](const char* name) { service.Push(QORVRDeviceEvent(name, 6, 0, 0)); };
  list()->Refresh();
  EXPECT_TRUE(silent("TrackerPose"));  // never heard
  EXPECT_EQ(model()->IndexOfEvent("TrackerPose").siblingAtColumn(QORStreamListModel::LastSeenColumn).data(), "never");

  // Ten events 100 ms apart to each of two streams, then one of them stops.
  for (int i = 0; i < 10; ++i) {
    push("TrackerPose");
    push("GloveFlex");
    QORTransactionTime::AdvanceVirtualTime(100'000);
  }
  list()->Refresh();
  EXPECT_FALSE(silent("TrackerPose"));
  EXPECT_FALSE(silent("GloveFlex"));
  const QModelIndex pose = model()->IndexOfEvent("TrackerPose");
  EXPECT_EQ(pose.siblingAtColumn(QORStreamListModel::LastSeenColumn).data(), "100 ms");
  EXPECT_EQ(pose.siblingAtColumn(QORStreamListModel::P95Column).data(), "100.00");
  EXPECT_FALSE(pose.data(Qt::ForegroundRole).isValid());

  for (int i = 0; i < 10; ++i) {
    push("GloveFlex");
    QORTransactionTime::AdvanceVirtualTime(100'000);
  }
  list()->Refresh();
  // TrackerPose: 1.1 s since its last event.
  EXPECT_TRUE(silent("TrackerPose"));
  EXPECT_FALSE(silent("GloveFlex"));
  EXPECT_EQ(pose.siblingAtColumn(QORStreamListModel::LastSeenColumn).data(), "1.1 s");
  EXPECT_EQ(pose.data(Qt::ForegroundRole).value<QColor>(), QColor(140, 140, 140));
  // Its rate over the last second has fallen to nothing with it.
  EXPECT_EQ(pose.siblingAtColumn(QORStreamListModel::HzColumn).data(), "0.0");
  EXPECT_EQ(model()->IndexOfEvent("GloveFlex").siblingAtColumn(QORStreamListModel::HzColumn).data(), "10.0");
}

// A refresh says changed only the rows whose text or colour changed: a stream never heard not
// at all, one silent for a minute once a second, one with events at every refresh. The list
// as shown stays what a paint of all of it shows.
TEST_F(QtStreamListTest, ARefreshRedrawsOnlyTheRowsWhoseFiguresChanged) {
  QORTransactionTime::UseVirtualClock({1000, 0});
  auto push = [](const char* name) { QORVRService::Get().Push(QORVRDeviceEvent(name, 6, 0, 0)); };
  QSignalSpy said(model(), &QAbstractItemModel::dataChanged);
  auto refreshed = [&] {
    said.clear();
    list()->Refresh();
    std::set<std::string> rows;
    for (const QList<QVariant>& signal : said) {
      const QModelIndex first = signal[0].value<QModelIndex>();
      const QModelIndex last = signal[1].value<QModelIndex>();
      for (int row = first.row(); row <= last.row(); ++row)
        rows.insert(model()->index(row, 0, first.parent()).data().toString().toStdString());
    }
    return rows;
  };
  auto shown = [&] {
    const QPoint at = tree()->viewport()->mapTo(window.get(), QPoint(0, 0));
    const QSize size = tree()->viewport()->size();
    return window->screen()->grabWindow(window->winId(), at.x(), at.y(), size.width(), size.height()).toImage();
  };
  using Rows = std::set<std::string>;

  for (int i = 0; i < 5; ++i) {
    push("TrackerPose");
    push("GloveFlex");
    QORTransactionTime::AdvanceVirtualTime(100'000);
  }
  EXPECT_EQ(refreshed(), (Rows{"TrackerPose", "GloveFlex"})) << "TrackerButton was never heard";
  QORTransactionTime::AdvanceVirtualTime(250'000);
  EXPECT_EQ(refreshed(), (Rows{"TrackerPose", "GloveFlex"})) << "both older by a quarter of a second";

  // GloveFlex falls silent for a minute, TrackerPose goes on.
  QORTransactionTime::AdvanceVirtualTime(60'650'000);
  push("TrackerPose");
  EXPECT_EQ(refreshed(), (Rows{"TrackerPose", "GloveFlex"}));
  EXPECT_EQ(model()->IndexOfEvent("GloveFlex").siblingAtColumn(QORStreamListModel::LastSeenColumn).data(), "61 s");
  QORTransactionTime::AdvanceVirtualTime(250'000);
  push("TrackerPose");
  EXPECT_EQ(refreshed(), (Rows{"TrackerPose"})) << "GloveFlex still reads 61 s";
  QORTransactionTime::AdvanceVirtualTime(250'000);
  push("TrackerPose");
  EXPECT_EQ(refreshed(), (Rows{"TrackerPose", "GloveFlex"})) << "GloveFlex at 62 s";
  EXPECT_EQ(model()->IndexOfEvent("GloveFlex").siblingAtColumn(QORStreamListModel::LastSeenColumn).data(), "62 s");

  // Only the rows said changed were painted again; what shows is what a whole paint shows.
  EXPECT_TRUE(QTest::qWaitFor([&] {
    const QImage now = shown();
    return now == tree()->viewport()->grab().toImage().convertToFormat(now.format());
  }));
}

// The histogram under the list is drawn again only when what it draws changed.
TEST_F(QtStreamListTest, TheHistogramIsDrawnAgainOnlyWhenItsFiguresChange) {
  QORTransactionTime::UseVirtualClock({1000, 0});
  QWidget* histogram = list()->findChild<QWidget*>(QStringLiteral("histogram"));
  ASSERT_TRUE(histogram);
  int paints = 0;
  PaintCounter counter(&paints);
  histogram->installEventFilter(&counter);
  ClickLine("TrackerButton");
  QORDialogThread::Get().RunUntilIdle();
  for (int i = 0; i < 3; ++i) {
    QORVRService::Get().Push(QORVRDeviceEvent("TrackerButton", 0, 1, 1));
    QORTransactionTime::AdvanceVirtualTime(20'000);
  }
  QORDialogThread::Get().RunUntilIdle();
  QCoreApplication::processEvents();
  list()->Refresh();
  ASSERT_TRUE(list()->GetWatchedFigures());
  EXPECT_TRUE(QTest::qWaitFor([&] { return paints > 0; }));

  // At rest: refreshed, not drawn.
  const int atRest = paints;
  for (int i = 0; i < 3; ++i) {
    QORTransactionTime::AdvanceVirtualTime(250'000);
    list()->Refresh();
    QCoreApplication::processEvents();
  }
  EXPECT_EQ(paints, atRest);

  QORVRService::Get().Push(QORVRDeviceEvent("TrackerButton", 0, 1, 1));
  QORDialogThread::Get().RunUntilIdle();
  list()->Refresh();
  EXPECT_TRUE(QTest::qWaitFor([&] { return paints > atRest; })) << "a new interval";
}

TEST_F(QtStreamListTest, SortingByAFigureOrdersEventsWithinTheirDriver) {
  QORTransactionTime::UseVirtualClock({1000, 0});
  for (int i = 0; i < 20; ++i) {
    QORVRService::Get().Push(QORVRDeviceEvent("TrackerPose", 6, 0, 0));
    if (i % 2 == 0) QORVRService::Get().Push(QORVRDeviceEvent("TrackerButton", 0, 1, 1));
    QORTransactionTime::AdvanceVirtualTime(50'000);
  }
  list()->Refresh();
  tree()->sortByColumn(QORStreamListModel::HzColumn, Qt::AscendingOrder);
  EXPECT_EQ(Rows(), (std::vector<std::string>{"Tracker", "Tracker/TrackerButton", "Tracker/TrackerPose",
                                              "Glove <L&R>", "Glove <L&R>/GloveFlex"}));
  tree()->sortByColumn(QORStreamListModel::HzColumn, Qt::DescendingOrder);
  EXPECT_EQ(Rows()[1], "Tracker/TrackerPose");
  // The order follows the figures at each refresh, and the current row its stream.
  tree()->setCurrentIndex(model()->IndexOfEvent("TrackerButton"));
  for (int i = 0; i < 40; ++i) {
    QORVRService::Get().Push(QORVRDeviceEvent("TrackerButton", 0, 1, 1));
    QORTransactionTime::AdvanceVirtualTime(25'000);
  }
  list()->Refresh();
  EXPECT_EQ(Rows()[1], "Tracker/TrackerButton");
  EXPECT_EQ(model()->LineAt(tree()->currentIndex())->text, "TrackerButton");
  EXPECT_EQ(tree()->selectionModel()->selectedRows().size(), 1);
  tree()->sortByColumn(-1, Qt::AscendingOrder);
  EXPECT_EQ(Rows()[1], "Tracker/TrackerPose");
  EXPECT_EQ(Rows()[2], "Tracker/TrackerButton");
  EXPECT_EQ(model()->LineAt(tree()->currentIndex())->text, "TrackerButton");
}

// The sort chosen by a click on a column's title holds as the figures move under it, and
// goes with the filter to the list of a new panel (as a rescan makes).
TEST_F(QtStreamListTest, TheChosenSortHoldsAsFiguresRefreshAndGoesToANewList) {
  QORTransactionTime::UseVirtualClock({1000, 0});
  auto push = [](const char* name) { QORVRService::Get().Push(QORVRDeviceEvent(name, 6, 0, 0)); };
  QHeaderView* header = tree()->header();
  const int x = header->sectionViewportPosition(QORStreamListModel::LastSeenColumn) + 5;
  QTest::mouseClick(header->viewport(), Qt::LeftButton, Qt::NoModifier, QPoint(x, 5));
  ASSERT_EQ(model()->SortColumn(), QORStreamListModel::LastSeenColumn);
  // Newest first: each refresh puts the stream heard last at the top.
  const char* order[][2] = {{"TrackerPose", "TrackerButton"}, {"TrackerButton", "TrackerPose"}, {"TrackerPose", "TrackerButton"}};
  for (const auto& heard : order) {
    push(heard[1]);
    QORTransactionTime::AdvanceVirtualTime(100'000);
    push(heard[0]);
    QORTransactionTime::AdvanceVirtualTime(100'000);
    list()->Refresh();
    EXPECT_EQ(Rows()[1], std::string("Tracker/") + heard[0]);
    EXPECT_EQ(Rows()[2], std::string("Tracker/") + heard[1]);
  }
  list()->GetFilter()->setText("Tracker*");
  const QORStreamList::Choices chosen = list()->GetChoices();
  EXPECT_EQ(chosen.sortColumn, QORStreamListModel::LastSeenColumn);

  QORViewerWindow again(panel, panel->GetViewer());
  again.GetStreamList()->SetChoices(chosen);
  again.GetStreamList()->Refresh();
  EXPECT_EQ(again.GetStreamList()->GetModel()->SortColumn(), QORStreamListModel::LastSeenColumn);
  EXPECT_EQ(again.GetStreamList()->GetView()->header()->sortIndicatorSection(), QORStreamListModel::LastSeenColumn);
  EXPECT_EQ(again.GetStreamList()->GetFilter()->text(), "Tracker*");
  const QModelIndex first = again.GetStreamList()->GetModel()->index(0, 0, again.GetStreamList()->GetModel()->index(0, 0));
  EXPECT_EQ(again.GetStreamList()->GetModel()->LineAt(first)->text, "TrackerPose");
}

// The selection paints its rows in its own colours; the watched row's red shows through it.
TEST_F(QtStreamListTest, TheWatchedRowKeepsItsRedWhenSelected) {
  ClickLine("TrackerButton");
  QORDialogThread::Get().RunUntilIdle();
  QCoreApplication::processEvents();
  list()->Refresh();
  ASSERT_EQ(model()->Watched(), "TrackerButton");
  auto reds = [&](const char* name) {
    const QModelIndex row = model()->IndexOfEvent(name);
    tree()->setCurrentIndex(row);
    tree()->selectionModel()->select(row, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    const QRect rect = tree()->visualRect(row);
    const QImage image = tree()->viewport()->grab(QRect(0, rect.top(), tree()->viewport()->width(), rect.height())).toImage();
    int count = 0;
    for (int y = 0; y < image.height(); ++y)
      for (int x = 0; x < image.width(); ++x) {
        const QColor c = image.pixelColor(x, y);
        if (c.red() > 150 && c.green() < 80 && c.blue() < 80) ++count;
      }
    return count;
  };
  EXPECT_GT(reds("TrackerButton"), 20) << "selected and watched";
  EXPECT_EQ(reds("TrackerPose"), 0) << "selected, not watched";
}

// Names that start alike are shown by what follows their common start, which the driver's row
// shows once; a pattern narrows the list by whole names.
class StreamListNamesTest : public ::testing::Test {
 protected:
  static std::vector<QORStreamListModel::Line> Catalogue(const char* driver, const std::vector<std::string>& events) {
    std::vector<QORStreamListModel::Line> lines{{driver}};
    for (const std::string& name : events) lines.push_back({name, true});
    return lines;
  }
  static std::vector<std::string> Shown(const QORStreamListModel& model) {
    std::vector<std::string> shown;
    for (int d = 0; d < model.rowCount(); ++d) {
      const QModelIndex driver = model.index(d, 0);
      shown.push_back(driver.data().toString().toStdString());
      for (int e = 0; e < model.rowCount(driver); ++e)
        shown.push_back("  " + model.index(e, 0, driver).data().toString().toStdString());
    }
    return shown;
  }
};

TEST_F(StreamListNamesTest, EventsAreShownByWhatFollowsTheirCommonStart) {
  struct Case {
    const char* driver;
    std::vector<std::string> events;
    std::vector<std::string> shown;
  };
  const Case cases[] = {
      {"/1", {"/1/fader1", "/1/toggle1"}, {"/1/", "  fader1", "  toggle1"}},
      {"/avatar", {"/avatar/parameters/Eye L", "/avatar/parameters/Eye R"}, {"/avatar/parameters/", "  Eye L", "  Eye R"}},
      {"Trackers", {"Tracker 1 position", "Tracker 1 rotation"}, {"Trackers  Tracker 1 …", "  position", "  rotation"}},
      // no separator where they part: whole names
      {"Left Controller", {"LeftHandPose", "LeftButtons"}, {"Left Controller", "  LeftHandPose", "  LeftButtons"}},
      // one name is a start of another: each keeps a part of its own
      {"/a", {"/a/b", "/a/b/c"}, {"/a/", "  b", "  b/c"}},
      {"/", {"/accxyz"}, {"/", "  /accxyz"}},  // alone, in full
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.driver);
    QORStreamListModel model;
    model.SetCatalogue(Catalogue(c.driver, c.events));
    EXPECT_EQ(Shown(model), c.shown);
    const QModelIndex first = model.index(0, 0, model.index(0, 0));
    EXPECT_EQ(first.data(Qt::ToolTipRole).toString().toStdString(), c.events.front()) << "the whole name";
  }
}

TEST_F(StreamListNamesTest, AFilterWithPatternCharactersIsAnAddressPattern) {
  QORStreamListModel model;
  std::vector<QORStreamListModel::Line> lines = Catalogue("/1", {"/1/fader1", "/1/fader2", "/1/toggle1"});
  for (const auto& line : Catalogue("/2", {"/2/fader1", "/2/xy"})) lines.push_back(line);
  model.SetCatalogue(lines);
  struct Case {
    const char* typed;
    bool taken;
    std::vector<std::string> shown;
  };
  const Case cases[] = {
      {"/*/fader1", true, {"/1/", "  fader1", "/2/", "  fader1"}},
      {"/1/fader?", true, {"/1/", "  fader1", "  fader2"}},
      {"/[!1]/*", true, {"/2/", "  fader1", "  xy"}},
      {"/{1,2}/{toggle1,xy}", true, {"/1/", "  toggle1", "/2/", "  xy"}},
      {"/*", false, {}},  // a pattern matches whole names: no address has one part
      {"/1/[fader", false, {}},  // malformed: the last good filter's rows stay
      {"FADER2", true, {"/1/", "  fader2"}},  // no pattern characters: a part of a name, any case
      {"/2", true, {"/2/", "  fader1", "  xy"}},  // a driver's name keeps its events
  };
  std::vector<std::string> before;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    const bool malformed = std::string(c.typed) == "/1/[fader";
    before = Shown(model);
    EXPECT_EQ(model.SetFilter(QString::fromUtf8(c.typed)), !malformed);
    if (malformed) {
      EXPECT_EQ(Shown(model), before);
      EXPECT_FALSE(model.FilterError().isEmpty());
    } else {
      EXPECT_EQ(Shown(model), c.shown);
      EXPECT_TRUE(model.FilterError().isEmpty());
    }
  }
}

// A run's narrowing by address (--filter) holds under whatever the box holds, which only narrows
// further; a pattern in the box finds a stream by its address where its name is another.
TEST_F(StreamListNamesTest, TheRunsNarrowingByAddressStaysUnderTheBox) {
  std::vector<QORStreamListModel::Line> lines = Catalogue("Performer", {"Hand L", "Head", "Joy"});
  for (const auto& line : Catalogue("/lights", {"/lights/1/value", "/lights/2/hue"})) lines.push_back(line);
  lines.push_back({"Tracker"});  // a driver with no events
  // The names of a device map are not addresses; where the name is one, it is its own.
  const std::unordered_map<std::string, std::string> addresses{
      {"Hand L", "/VMC/Ext/Bone/Pos"}, {"Head", "/VMC/Ext/Bone/Pos"}, {"Joy", "/VMC/Ext/Blend/Val"}};
  struct Case {
    const char* narrowing;  // "" for none
    const char* typed;
    std::vector<std::string> shown;
  };
  const Case cases[] = {
      {"/VMC/Ext/Bone/*", "", {"Performer", "  Hand L", "  Head"}},
      {"/VMC/Ext/Bone/*", "head", {"Performer", "  Head"}},
      {"/VMC/Ext/Bone/*", "Performer", {"Performer", "  Hand L", "  Head"}},
      {"/VMC/Ext/Bone/*", "/VMC/Ext/Blend/*", {}},  // the box cannot widen it
      {"/lights/*/value", "", {"/lights/", "  1/value"}},
      {"/lights/*/value", "tracker", {}},
      {"", "/VMC/Ext/Blend/V?l", {"Performer", "  Joy"}},
      {"", "/VMC/Ext/*/*", {"Performer", "  Hand L", "  Head", "  Joy"}},
      {"", "tracker", {"Tracker"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.narrowing) + " | " + c.typed);
    QORStreamListModel model;
    std::string error;
    model.SetAddresses(addresses, *c.narrowing ? QOROscPattern::Compile(c.narrowing, error) : std::nullopt);
    model.SetCatalogue(lines);
    ASSERT_TRUE(model.SetFilter(QString::fromUtf8(c.typed)));
    EXPECT_EQ(Shown(model), c.shown);
  }
}

// 150 addresses under one prefix, as a social-VR avatar sends them: every row reads apart, the
// name column wide enough for them, and narrowed, each elided in its middle still reads apart.
TEST(QtStreamListManyNames, OneHundredFiftyNamesUnderOnePrefixAreAllToldApart) {
  QORVRService& service = QORVRService::Get();
  service.ResetCatalogue();
  service.AddDriver(1, "/avatar/parameters");
  static const char* const parts[] = {"FT/v2/EyeLid", "FT/v2/JawOpen", "FT/v2/MouthSmile", "Hand/Gesture", "Tail/Wag"};
  std::vector<std::string> names;
  for (int i = 0; i < 150; ++i) {
    char name[96];
    std::snprintf(name, sizeof name, "/avatar/parameters/%s%s_%03d", parts[i % 5], i % 2 ? "Left" : "Right", i);
    names.push_back(name);
    service.AddEventType(1, QORVRDeviceEvent(name, 1, 0, 0));
  }
  QORDialog* host = new QORDialog(nullptr, "Host");
  QORVRMonitorPanel* panel = nullptr;
  QORDialogThread::Get().RunCallback([&] { panel = new QORVRMonitorPanel(host, "VRMonitor"); });
  QORDialogThread::Get().RunUntilIdle();
  {
    QORViewerWindow window(panel, panel->GetViewer());
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    QORStreamList* list = window.GetStreamList();
    list->Refresh();
    QORStreamListModel* model = list->GetModel();
    QTreeView* tree = list->GetView();
    const QModelIndex driver = model->index(0, 0);
    EXPECT_EQ(driver.data().toString(), "/avatar/parameters/");
    ASSERT_EQ(model->rowCount(driver), 150);

    // What each row reads at the column's width, elided as the view elides it.
    auto drawn = [&] {
      std::set<QString> texts;
      QFont bold = tree->font();
      bold.setBold(true);
      const QFontMetrics metrics(bold);
      for (int e = 0; e < 150; ++e) {
        const QModelIndex row = model->index(e, 0, driver);
        const int room = tree->visualRect(row).width() - 8;
        texts.insert(metrics.elidedText(row.data().toString(), Qt::ElideMiddle, room));
      }
      return texts;
    };
    std::set<QString> texts = drawn();
    EXPECT_EQ(texts.size(), 150u);
    for (const QString& text : texts) EXPECT_FALSE(text.contains(QChar(0x2026))) << text.toStdString() << ": elided";
    if (const char* path = std::getenv("VRMONITOR_LIST_PICTURE")) {
      // Heard for four seconds, each at its own rate, one of them watched, as a running avatar is.
      list->Activate(model->index(3, 0, driver));
      QORDialogThread::Get().RunUntilIdle();
      QORTransactionTime::UseVirtualClock({5000, 0});
      for (int tick = 0; tick < 400; ++tick) {
        for (std::size_t n = 0; n < names.size(); ++n) {
          if (tick % (1 + static_cast<int>(n % 7)) != 0) continue;
          QORVRDeviceEvent event(names[n].c_str(), 1, 0, 0);
          event.Doubles()[0] = std::sin(tick / (8.0 + static_cast<double>(n % 5)));
          service.Push(event);
        }
        QORDialogThread::Get().RunUntilIdle();
        QORTransactionTime::AdvanceVirtualTime(10'000);
      }
      QCoreApplication::processEvents();
      list->Refresh();
      QCoreApplication::processEvents();
      window.resize(window.width(), 700);
      tree->scrollToTop();
      QCoreApplication::processEvents();
      window.repaint();
      EXPECT_TRUE(window.grab().toImage().save(path, "PNG")) << path;
    }

    // Squeezed: names elided in the middle keep their ends, and still read apart.
    list->setFixedWidth(list->width() - tree->header()->sectionSize(QORStreamListModel::NameColumn) + 120);
    QCoreApplication::processEvents();
    ASSERT_LT(tree->header()->sectionSize(QORStreamListModel::NameColumn), 150);
    texts = drawn();
    EXPECT_EQ(texts.size(), 150u);
    EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [](const QString& t) { return t.contains(QChar(0x2026)); }));
  }
  QORDialogThread::Get().RunCallback([&] { panel->PressOK(); });
  QORDialogThread::Get().RunUntilIdle();
  host->RequestDelayedDestruction();
  QORDialogThread::Get().RunUntilIdle();
  QORTransactionTime::UseMonotonicClock();
}

// A catalogue far longer than the viewer: Home shows all of it, and the list's activation
// brings the line it activates into view.
class QtLongCatalogueTest : public ::testing::Test {
 protected:
  static constexpr int Events = 400;
  void SetUp() override {
    QORVRService& service = QORVRService::Get();
    service.ResetCatalogue();
    service.AddDriver(1, "Rig");
    for (int i = 0; i < Events; ++i) service.AddEventType(1, QORVRDeviceEvent(("Bone" + std::to_string(i)).c_str(), 7, 0, 0));
    host = new QORDialog(nullptr, "Host");
    QORDialogThread::Get().RunCallback([this] { panel = new QORVRMonitorPanel(host, "VRMonitor"); });
    QORDialogThread::Get().RunUntilIdle();
    window = std::make_unique<QORViewerWindow>(panel, panel->GetViewer());
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    window->GetStreamList()->Refresh();
  }
  void TearDown() override {
    window.reset();
    QORDialogThread::Get().RunCallback([this] { panel->PressOK(); });
    QORDialogThread::Get().RunUntilIdle();
    host->RequestDelayedDestruction();
    QORDialogThread::Get().RunUntilIdle();
  }
  QORDialog* host = nullptr;
  QORVRMonitorPanel* panel = nullptr;
  std::unique_ptr<QORViewerWindow> window;
};

TEST_F(QtLongCatalogueTest, HomeFitsTheWholeSceneWhileTheFirstViewStaysTheViewers) {
  QORViewerWidget* viewer = window->GetViewerWidget();
  const QORSceneView first = QORScenePainter::InitialView(viewer->GetPicture().get(), QSizeF(viewer->size()));
  EXPECT_EQ(viewer->GetView().scale, first.scale);
  EXPECT_EQ(viewer->GetView().centerY, first.centerY);
  const QRectF bounds = *QORScenePainter::ModelBounds(*viewer->GetPicture());
  ASSERT_LT(bounds.top(), -5.0 * Events + 1);  // the last line, far below the view
  EXPECT_FALSE(first.VisibleModelRect().contains(bounds));

  QKeyEvent home(QEvent::KeyPress, Qt::Key_Home, Qt::NoModifier);
  QApplication::sendEvent(viewer, &home);
  EXPECT_TRUE(viewer->GetView().VisibleModelRect().contains(bounds));
  // and it stays fitted as the window changes size.
  window->resize(window->width() - 200, window->height() + 100);
  QCoreApplication::processEvents();
  EXPECT_TRUE(viewer->GetView().VisibleModelRect().contains(bounds));
}

TEST_F(QtLongCatalogueTest, ActivatingARowScrollsTheViewerToItsLine) {
  QORViewerWidget* viewer = window->GetViewerWidget();
  QORStreamList* list = window->GetStreamList();
  const double scale = viewer->GetView().scale;
  for (const char* name : {"Bone350", "Bone3", "Bone399"}) {
    SCOPED_TRACE(name);
    const QModelIndex row = list->GetModel()->IndexOfEvent(name);
    ASSERT_TRUE(row.isValid());
    list->GetView()->setCurrentIndex(row);
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QApplication::sendEvent(list->GetView(), &press);
    const auto subscriptions = QORVRService::Get().GetSubscriptions();
    ASSERT_EQ(subscriptions.size(), 1u);
    EXPECT_EQ(subscriptions[0].events, std::vector<std::string>{name});
    const int n = std::stoi(std::string(name).substr(4));
    const QRectF line(5, -5.0 * (n + 1) - 1.25, 20, 6.25);
    EXPECT_TRUE(viewer->GetView().VisibleModelRect().contains(line));
    EXPECT_EQ(viewer->GetView().scale, scale);  // scrolled, not zoomed
    // and a click where it is now drawn reaches it: a second activation, which stops it.
    const QPointF at = viewer->GetView().ToPixel(5 + 4, -5.0 * (n + 1) + 1.5);
    EXPECT_TRUE(viewer->ClickAt(at));
    EXPECT_TRUE(QORVRService::Get().GetSubscriptions().empty());
  }
}

}  // namespace
