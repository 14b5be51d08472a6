// The window as a person meets it: clicks picked on lines, navigation, the "Close" button, and
// repaints that keep to the display's rate however fast the tree changes.
#include <QApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QWheelEvent>
#include <functional>
#include <memory>

#include "qt/QORScenePainter.h"
#include "qt/QORViewerWidget.h"
#include "frontend/QORViewerWindow.h"
#include "QtPanelFixture.h"

namespace {

class QtViewerWindowTest : public QtPanelTest {
 protected:
  void SetUp() override {
    QtPanelTest::SetUp();
    window = std::make_unique<QORViewerWindow>(panel, panel->GetViewer());
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    ASSERT_EQ(widget()->size(), QSize(800, 400));
  }
  void TearDown() override {
    window.reset();
    QtPanelTest::TearDown();
  }

  QORViewerWidget* widget() const { return window->GetViewerWidget(); }
  // Where the model point is drawn in the viewer widget now.
  QPointF At(double x, double y) const { return widget()->GetView().ToPixel(x, y); }

  void Mouse(QEvent::Type type, const QPointF& pixel, Qt::MouseButtons buttons) {
    QMouseEvent event(type, pixel, widget()->mapToGlobal(pixel), Qt::LeftButton, buttons, Qt::NoModifier);
    QApplication::sendEvent(widget(), &event);
  }
  void Click(const QPointF& pixel) {
    Mouse(QEvent::MouseButtonPress, pixel, Qt::LeftButton);
    Mouse(QEvent::MouseButtonRelease, pixel, Qt::NoButton);
  }

  static size_t Subscriptions() { return QORVRService::Get().GetSubscriptions().size(); }

  std::unique_ptr<QORViewerWindow> window;
};

TEST_F(QtViewerWindowTest, ShowsTheDialogsNameAndOKTitle) {
  EXPECT_EQ(window->windowTitle(), "VRMonitor");
  EXPECT_EQ(window->GetOKButton()->text(), "Close");
  window->SetStatus("listening on 127.0.0.1:9000");
  EXPECT_EQ(window->GetStatus(), "listening on 127.0.0.1:9000");
}

TEST_F(QtViewerWindowTest, ClickOnAnEventLineSubscribesAndTurnsItRed) {
  // Event lines sit at x = 5, one every 5 units down from the driver at y = 0; a point a
  // little right of the start and above the base line lies on the glyphs.
  Click(At(5 + 4, -10 + 1.5));

  const auto subscriptions = QORVRService::Get().GetSubscriptions();
  ASSERT_EQ(subscriptions.size(), 1u);
  EXPECT_EQ(subscriptions[0].events, std::vector<std::string>{"TrackerButton"});
  const QOR2DAnnotationTextRep* line = Line("TrackerButton");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->GetStyle(), 1);
  EXPECT_EQ(line->GetColorRGBA(), (std::array<int, 4>{250, 0, 0, 255}));
  const QOR2DAnnotationTextRep* other = Line("TrackerPose");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->GetStyle(), 0);
  EXPECT_FALSE(other->GetColorRGBA());
}

TEST_F(QtViewerWindowTest, ClicksOffTheEventLinesChangeNothing) {
  struct Case {
    const char* what;
    double x, y;
  };
  const Case cases[] = {
      {"first driver line", 3, 1.5},
      {"second driver line", 3, -15 + 1.5},
      {"empty space left of the blocks", 50, -80},
      {"inside the graph frame", 140, -25},
  };
  const long draws = panel->GetViewer()->GetDrawCount();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Click(At(c.x, c.y));
    EXPECT_EQ(Subscriptions(), 0u);
    EXPECT_EQ(QORVRService::Get().GetStats().added, 0);
    EXPECT_EQ(panel->GetViewer()->GetDrawCount(), draws);
  }
  EXPECT_EQ(Line("Tracker")->GetColorRGBA(), (std::array<int, 4>{250, 125, 0, 255}));
}

TEST_F(QtViewerWindowTest, DragPansWheelZoomsAboutThePointerAndHomeFitsTheScene) {
  const QORSceneView initial = widget()->GetView();
  // A drag that starts on an event line moves the view and activates nothing.
  const QPointF start = At(9, -5 + 1.5);
  Mouse(QEvent::MouseButtonPress, start, Qt::LeftButton);
  Mouse(QEvent::MouseMove, start + QPointF(20, 5), Qt::LeftButton);
  Mouse(QEvent::MouseMove, start + QPointF(40, 10), Qt::LeftButton);
  Mouse(QEvent::MouseButtonRelease, start + QPointF(40, 10), Qt::NoButton);
  EXPECT_EQ(Subscriptions(), 0u);
  const QPointF moved = At(9, -5 + 1.5);
  EXPECT_NEAR(moved.x(), start.x() + 40, 1e-6);
  EXPECT_NEAR(moved.y(), start.y() + 10, 1e-6);

  // The model point under the pointer stays there while the scale grows.
  const QPointF pointer(600, 120);
  const QPointF modelUnder = widget()->GetView().ToModel(pointer);
  QWheelEvent wheel(pointer, widget()->mapToGlobal(pointer), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier,
                    Qt::NoScrollPhase, false);
  QApplication::sendEvent(widget(), &wheel);
  EXPECT_GT(widget()->GetView().scale, initial.scale);
  const QPointF after = At(modelUnder.x(), modelUnder.y());
  EXPECT_NEAR(after.x(), pointer.x(), 1e-6);
  EXPECT_NEAR(after.y(), pointer.y(), 1e-6);

  // Home fits the whole scene, centred on it.
  QKeyEvent home(QEvent::KeyPress, Qt::Key_Home, Qt::NoModifier);
  QApplication::sendEvent(widget(), &home);
  const QRectF bounds = *QORScenePainter::ModelBounds(*widget()->GetPicture());
  EXPECT_TRUE(widget()->GetView().VisibleModelRect().contains(bounds));
  EXPECT_NEAR(widget()->GetView().centerX, bounds.center().x(), 1e-9);
  EXPECT_NEAR(widget()->GetView().centerY, bounds.center().y(), 1e-9);
  EXPECT_GT(widget()->GetView().scale, initial.scale / 2);  // a small scene stays readable

  // Picking follows the view: after zooming in on an event line, a click on it still lands.
  QApplication::sendEvent(widget(), &wheel);
  Click(At(5 + 4, -20 + 1.5));
  ASSERT_EQ(Subscriptions(), 1u);
  EXPECT_EQ(QORVRService::Get().GetSubscriptions()[0].events, std::vector<std::string>{"GloveFlex"});
}

TEST_F(QtViewerWindowTest, CloseEndsTheDialogClosesTheWindowAndQuitsTheLoop) {
  QORNavigation2DViewer* viewer = panel->GetViewer();
  Click(At(5 + 4, -5 + 1.5));  // a subscription to end as well
  ASSERT_EQ(Subscriptions(), 1u);

  QTimer press;
  press.setSingleShot(true);
  QObject::connect(&press, &QTimer::timeout, [this] { QTest::mouseClick(window->GetOKButton(), Qt::LeftButton); });
  QTimer giveUp;
  giveUp.setSingleShot(true);
  QObject::connect(&giveUp, &QTimer::timeout, [] { QCoreApplication::exit(1); });
  press.start(0);
  giveUp.start(5000);
  qApp->setQuitOnLastWindowClosed(true);
  EXPECT_EQ(qApp->exec(), 0);

  EXPECT_FALSE(window->isVisible());
  EXPECT_FALSE(window->GetDialog());
  EXPECT_FALSE(widget()->HasScene());
  EXPECT_FALSE(PanelAlive());
  for (QORNavigation2DViewer* live : QORNavigation2DViewer::Instances()) EXPECT_NE(live, viewer);
  EXPECT_EQ(Subscriptions(), 0u);
  EXPECT_EQ(QORObject::AliveCount(), aliveBefore);
  // The window outlives its dialog: painting it again must not reach the viewer.
  widget()->repaint();
}

TEST_F(QtViewerWindowTest, ABurstOfDrawsRepaintsAtTheDisplaysRate) {
  Click(At(5 + 4, -5 + 1.5));
  ASSERT_EQ(Subscriptions(), 1u);
  QORVRDeviceEvent event(QORVRService::Get().FindEventType("TrackerPose"));
  int draws = 0;
  // Each event draws new values: a picture that paints differently.
  auto draw = [&] {
    event.Doubles() = {0.5 * draws, 1, 2, 3, 4, 5};
    QORVRService::Get().Push(event);
    QORDialogThread::Get().RunUntilIdle();
    ++draws;
  };
  ASSERT_TRUE(QTest::qWaitFor([&] { return widget()->GetRepaintCount() > 0; }));
  const int before = widget()->GetRepaintCount();
  QElapsedTimer clock;
  clock.start();
  // However fast this machine draws: a burst of many draws over several repaint intervals.
  while (clock.elapsed() < 10 * QORViewerWidget::MinRepaintIntervalMs || draws < 200) {
    draw();
    QCoreApplication::processEvents();
  }
  // The last picture asks for one more repaint, which shows it.
  draw();
  const int afterBurst = widget()->GetRepaintCount();
  ASSERT_TRUE(QTest::qWaitFor([&] { return widget()->GetRepaintCount() > afterBurst; }));
  const int repaints = widget()->GetRepaintCount() - before;
  const qint64 elapsed = clock.elapsed();
  EXPECT_GE(repaints, 2);
  EXPECT_LE(repaints, elapsed / QORViewerWidget::MinRepaintIntervalMs + 2) << draws << " draws";
}

// A repaint paints only where the picture taken differs from the one shown before, the rest of
// the viewer keeping its pixels: the lines of the catalogue that did not change are not painted
// again, and what the window shows settles, pixel for pixel, on what a paint of the whole
// picture shows.
TEST_F(QtViewerWindowTest, ARepaintPaintsOnlyWhatChangedAndShowsWhatAWholePaintShows) {
  auto shown = [&] {
    const QPoint at = widget()->mapTo(window.get(), QPoint(0, 0));
    return window->screen()->grabWindow(window->winId(), at.x(), at.y(), widget()->width(), widget()->height())
        .toImage();
  };
  auto whole = [&](QImage::Format format) {
    QImage image(widget()->size(), format);
    QPainter painter(&image);
    QORScenePainter::Paint(painter, widget()->GetPicture().get(), widget()->GetView());
    return image;
  };
  ASSERT_TRUE(QTest::qWaitFor([&] { return widget()->GetRepaintCount() > 0; }));
  const QRect untouched = QORScenePainter::LayoutText(*Line("TrackerPose"), widget()->GetView()).rect.toAlignedRect();
  QORVRDeviceEvent event(QORVRService::Get().FindEventType("GloveFlex"));
  auto push = [&](std::int64_t micros, double value) {
    QORTransactionTime::AdvanceVirtualTime(micros);
    event.Doubles() = {value, 1, 2, 3, 4};
    QORVRService::Get().Push(event);
  };
  struct Step {
    const char* what;
    std::function<void()> change;
  };
  const Step steps[] = {
      {"a line watched", [&] { Click(At(5 + 4, -20 + 1.5)); }},
      {"its first interval", [&] {
         push(10'000, 0.25);
         push(10'000, 0.5);
       }},
      {"the same interval again", [&] { push(10'000, 0.75); }},
      {"a longer one: the scale changes", [&] { push(30'000, -8.5); }},
      {"a shorter one", [&] { push(5'000, 1e6); }},
      {"the line again: nothing watched", [&] { Click(At(5 + 4, -20 + 1.5)); }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    const int repaints = widget()->GetRepaintCount();
    step.change();
    // The dialog thread's work is run here, as the window's loop does: the event's delivery,
    // and a picture asked for again when the window took one the tree had changed since.
    ASSERT_TRUE(QTest::qWaitFor([&] {
      QORDialogThread::Get().RunUntilIdle();
      return widget()->GetRepaintCount() > repaints;
    }));
    EXPECT_TRUE(QTest::qWaitFor([&] {
      QORDialogThread::Get().RunUntilIdle();
      const QImage now = shown();
      return now == whole(now.format());
    }));
    const QRegion area = widget()->GetLastPaintArea();
    EXPECT_FALSE(area.intersects(untouched)) << "an unchanged line painted again";
    EXPECT_FALSE(area.boundingRect().contains(widget()->rect())) << "the whole viewer painted again";
  }
}

TEST_F(QtViewerWindowTest, AWindowGoneFirstLeavesTheDialogWorking) {
  window.reset();
  panel->GetViewer()->Draw();  // no listener left to reach
  QORDialogThread::Get().RunCallback([this] { panel->PressOK(); });
  QORDialogThread::Get().RunUntilIdle();
  EXPECT_FALSE(PanelAlive());
}

}  // namespace
