// The front end with the dialog thread apart from the GUI thread: pictures published on one and
// painted on the other, at the rate the painting side takes them, and a window that reads only
// pictures and posts what the person does.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QWheelEvent>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "qt/QORSceneChannel.h"
#include "qt/QORScenePainter.h"
#include "qt/QORScenePublisher.h"
#include "qt/QORViewerPicture.h"
#include "qt/QORViewerWidget.h"
#include "frontend/QORViewerWindow.h"
#include "QtPanelFixture.h"

namespace {

// A dialog thread of the test's own: a thread that takes the loop and runs it whenever work
// arrives, as a host with a window runs it. On destruction the loop returns to the test's thread.
class OwnDialogThread {
 public:
  OwnDialogThread() {
    QORDialogThread::Get().SetWakeUp([this] {
      std::lock_guard<std::mutex> lock(mutex_);
      woken_ = true;
      wake_.notify_one();
    });
    std::promise<void> bound;
    thread_ = std::thread([this, &bound] {
      QORDialogThread::Get().BindToCurrentThread();
      bound.set_value();
      Loop();
    });
    bound.get_future().wait();
  }
  ~OwnDialogThread() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
      wake_.notify_one();
    }
    thread_.join();
    QORDialogThread::Get().SetWakeUp(nullptr);
    QORDialogThread::Get().BindToCurrentThread();
    QORDialogThread::Get().RunUntilIdle();
  }

  // Runs fn on the dialog thread and waits for its result.
  template <class Fn>
  auto Run(Fn fn) -> decltype(fn()) {
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto result = task.get_future();
    QORDialogThread::Get().Post([&task] { task(); });
    return result.get();
  }

 private:
  void Loop() {
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [this] { return woken_ || stop_; });
        if (stop_ && !woken_) return;
        woken_ = false;
      }
      QORDialogThread::Get().RunUntilIdle();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  bool woken_ = false;
  bool stop_ = false;
  std::thread thread_;
};

// The colour and style of the first text of a picture that reads text, if there is one.
struct Shown {
  std::optional<std::array<int, 4>> color;
  int style = 0;
};
std::optional<Shown> Find(const QORScenePicture::Node& node, const std::string& text) {
  if (const auto* found = node.AsText(); found && found->utf8 == text) return Shown{node.Color(), found->style};
  if (const auto* group = node.AsGroup())
    for (const auto& run : group->runs)
      for (const auto& child : run->nodes)
        if (auto shown = Find(*child, text)) return shown;
  return std::nullopt;
}
std::optional<Shown> Find(const QORScenePicture* picture, const std::string& text) {
  if (picture)
    for (const auto& root : picture->roots)
      if (auto shown = Find(*root, text)) return shown;
  return std::nullopt;
}
bool StartsWithText(const QORScenePicture::Node& node, const std::string& prefix) {
  if (const auto* text = node.AsText()) return text->utf8.rfind(prefix, 0) == 0;
  if (const auto* group = node.AsGroup())
    for (const auto& run : group->runs)
      for (const auto& child : run->nodes)
        if (StartsWithText(*child, prefix)) return true;
  return false;
}

const QORScenePicture::Node* NodeOf(const QORScenePicture::Node& node, const QORRep* rep) {
  if (node.source == rep) return &node;
  if (const auto* group = node.AsGroup())
    for (const auto& run : group->runs)
      for (const auto& child : run->nodes)
        if (const auto* found = NodeOf(*child, rep)) return found;
  return nullptr;
}

using QtScenePublisherTest = QtPanelTest;

// However often the tree is drawn, a picture is published only once the last one was taken; a
// Draw meanwhile is not lost: taking the picture asks for the next.
TEST_F(QtScenePublisherTest, PublishesAtTheRateThePicturesAreTakenAndSaysWhenTheViewerGoes) {
  auto channel = QORSceneChannel::Make();
  QORScenePublisher* publisher = QORScenePublisher::Attach(panel->GetViewer(), nullptr, channel);
  ASSERT_TRUE(publisher);
  EXPECT_EQ(publisher->GetPublishCount(), 1) << "the first picture at once";

  for (int i = 0; i < 1000; ++i) panel->GetViewer()->Draw();
  QORDialogThread::Get().RunUntilIdle();
  EXPECT_EQ(publisher->GetPublishCount(), 1);
  const QORSceneChannel::Taken first = channel->Take();
  EXPECT_TRUE(first.fresh);
  EXPECT_TRUE(first.picture);
  QORDialogThread::Get().RunUntilIdle();  // the request that taking a stale picture posted
  EXPECT_EQ(publisher->GetPublishCount(), 2);
  const QORSceneChannel::Taken second = channel->Take();
  EXPECT_TRUE(second.fresh);
  EXPECT_NE(second.picture, first.picture);
  const QORRep* line = Line("TrackerPose")->GetParent();
  EXPECT_EQ(NodeOf(*second.picture->roots.front(), line), NodeOf(*first.picture->roots.front(), line))
      << "a line that did not change is shared";

  // Taken and not stale: nothing more until a Draw, which then publishes at once.
  QORDialogThread::Get().RunUntilIdle();
  EXPECT_EQ(publisher->GetPublishCount(), 2);
  EXPECT_FALSE(channel->Take().fresh);
  panel->GetViewer()->Draw();
  EXPECT_EQ(publisher->GetPublishCount(), 3);

  QORDialogThread::Get().RunCallback([this] { panel->PressOK(); });
  QORDialogThread::Get().RunUntilIdle();
  EXPECT_TRUE(channel->IsGone());
  EXPECT_TRUE(channel->Take().gone);
  EXPECT_FALSE(channel->GetPublisher()) << "the publisher ended with the viewer";
}

// The GUI side paints every picture it takes on a thread of its own while the dialog thread
// (this one) delivers events that replace the value lines and move the curve.
TEST_F(QtScenePublisherTest, PicturesPaintOnAnotherThreadWhileTheTreeChanges) {
  QORManipulator* selector = Line("GloveFlex")->GetParent()->GetManipulator();
  QORDialogThread::Get().RunCallback([selector] { selector->Activate(); });
  auto channel = QORSceneChannel::Make();
  QORScenePublisher::Attach(panel->GetViewer(), nullptr, channel);

  std::atomic<bool> stop{false};
  std::atomic<int> painted{0};
  std::thread painter([&] {
    QImage image(800, 400, QImage::Format_ARGB32_Premultiplied);
    while (!stop) {
      const QORSceneChannel::Taken taken = channel->Take();
      if (taken.gone) break;
      if (!taken.fresh) {
        std::this_thread::yield();
        continue;
      }
      QPainter p(&image);
      const QORSceneView view = QORScenePainter::InitialView(taken.picture.get(), QSizeF(image.size()));
      QORScenePainter::Paint(p, taken.picture.get(), view);
      ++painted;
    }
  });
  QORVRDeviceEvent event(QORVRService::Get().FindEventType("GloveFlex"));
  for (int i = 0; i < 300 || painted < 5; ++i) {
    event.Doubles() = {0.5 * i, 1.25, -2, 3, 4};
    QORTransactionTime::AdvanceVirtualTime(1000 + 1000 * (i % 3));
    QORVRService::Get().Push(event);
    QORDialogThread::Get().RunUntilIdle();
    if (i > 100000) break;
  }
  stop = true;
  painter.join();
  EXPECT_GE(painted, 5);
}

bool HoldsText(const QORScenePicture::Node& node, const std::string& part) {
  if (const auto* text = node.AsText()) return text->utf8.find(part) != std::string::npos;
  if (const auto* group = node.AsGroup())
    for (const auto& run : group->runs)
      for (const auto& child : run->nodes)
        if (HoldsText(*child, part)) return true;
  return false;
}
bool HoldsText(const QORScenePicture* picture, const std::string& part) {
  if (picture)
    for (const auto& root : picture->roots)
      if (HoldsText(*root, part)) return true;
  return false;
}

// A picture published after the repaint timer took the last one but before that repaint was
// painted is painted by the repaint after it: the widget does not wait for something else to
// ask (a busy dialog thread meets this window every frame).
TEST_F(QtScenePublisherTest, APictureThatComesWhileARepaintIsOnItsWayIsPaintedNext) {
  QORManipulator* selector = Line("GloveFlex")->GetParent()->GetManipulator();
  QORDialogThread::Get().RunCallback([selector] { selector->Activate(); });
  QORDialogThread::Get().RunUntilIdle();
  QORViewerWidget widget(panel->GetViewer());
  widget.resize(800, 400);
  widget.show();
  ASSERT_TRUE(QTest::qWaitFor([&] { return widget.GetRepaintCount() > 0; }));

  QORVRDeviceEvent event(QORVRService::Get().FindEventType("GloveFlex"));
  auto push = [&](double first) {
    event.Doubles() = {first, 1, 2, 3, 4};
    QORTransactionTime::AdvanceVirtualTime(1000);
    QORVRService::Get().Push(event);
    QORDialogThread::Get().RunUntilIdle();
  };
  push(0);  // the first event of a watched type is only its start: nothing is drawn
  // As the first repaint of 111 is about to paint, 222 is published and its notice delivered.
  struct Between : QObject {
    std::function<void()> act;
    bool eventFilter(QObject*, QEvent* e) override {
      if (e->type() == QEvent::UpdateRequest && act) std::exchange(act, nullptr)();
      return false;
    }
  } between;
  between.act = [&] {
    push(222);
    QCoreApplication::sendPostedEvents(&widget, QEvent::MetaCall);
  };
  qApp->installEventFilter(&between);
  push(111);
  EXPECT_TRUE(QTest::qWaitFor([&] { return !between.act; })) << "the repaint of 111 was asked for";
  EXPECT_TRUE(QTest::qWaitFor([&] { return HoldsText(widget.GetPicture().get(), "222"); }))
      << "222 is taken and painted without another event";
  qApp->removeEventFilter(&between);
}

// A window made from a description, its dialog on a thread of its own: the GUI thread sees the
// tree only in pictures, a click and "Close" reach the dialog thread as requests, and the
// window learns the end of the dialog from there.
class QtThreadedWindowTest : public QtPanelTest {
 protected:
  void TearDown() override {
    window.reset();
    dialogThread.reset();
    QtPanelTest::TearDown();
  }
  QORViewerWidget* widget() const { return window->GetViewerWidget(); }
  std::optional<Shown> ShownNow(const std::string& text) const { return Find(widget()->GetPicture().get(), text); }

  std::optional<OwnDialogThread> dialogThread;
  std::unique_ptr<QORViewerWindow> window;
};

TEST_F(QtThreadedWindowTest, TheWindowDrivesADialogOnAThreadOfItsOwn) {
  QORVRDeviceEvent event(QORVRService::Get().FindEventType("GloveFlex"));
  QORTransactionTime::UseMonotonicClock();
  dialogThread.emplace();
  QORDlgDialog* dialog = panel;
  QORNavigation2DViewer* viewer = panel->GetViewer();
  const QORViewerWindow::Description description =
      dialogThread->Run([dialog, viewer] { return QORViewerWindow::Describe(dialog, viewer); });
  EXPECT_EQ(description.title, "VRMonitor");
  EXPECT_EQ(description.okTitle, "Close");
  EXPECT_EQ(QSize(description.width, description.height), QSize(800, 400));
  EXPECT_TRUE(description.navigable);
  window = std::make_unique<QORViewerWindow>(description);
  window->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
  EXPECT_FALSE(QORDialogThread::Get().IsDialogThread());

  // The click is picked here and activated there; the line turns red in a later picture.
  ASSERT_TRUE(widget()->ClickAt(widget()->GetView().ToPixel(5 + 4, -20 + 1.5)));
  ASSERT_TRUE(QTest::qWaitFor([&] {
    const auto shown = ShownNow("GloveFlex");
    return shown && shown->style == 1;
  }));
  EXPECT_EQ(ShownNow("GloveFlex")->color, (std::array<int, 4>{250, 0, 0, 255}));

  // Events arrive on the dialog thread from a device thread while the person zooms and resizes.
  std::atomic<bool> stop{false};
  std::thread device([&] {
    for (int i = 0; !stop; ++i) {
      event.Doubles() = {0.25 * i, 1, 2, 3, 4};
      QORDialogThread::Get().Post([event] { QORVRService::Get().Push(event); });
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  const int repaintsBefore = widget()->GetRepaintCount();
  for (int i = 0; i < 20; ++i) {
    const QPointF pointer(300, 200);
    QWheelEvent wheel(pointer, widget()->mapToGlobal(pointer), QPoint(), QPoint(0, i % 2 ? -120 : 120), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(widget(), &wheel);
    window->resize(i % 2 ? QSize(600, 300) : QSize(900, 500));
    QTest::qWait(15);
  }
  EXPECT_TRUE(QTest::qWaitFor([&] { return StartsWithText(*widget()->GetPicture()->roots.front(), "Prototype"); }));
  stop = true;
  device.join();
  EXPECT_GT(widget()->GetRepaintCount(), repaintsBefore);

  // "Close" is pressed there; the window hears of the end and closes itself.
  QTest::mouseClick(window->GetOKButton(), Qt::LeftButton);
  EXPECT_TRUE(QTest::qWaitFor([&] { return !window->isVisible(); }));
  EXPECT_FALSE(window->GetDialog());
  EXPECT_FALSE(widget()->HasScene());
  dialogThread.reset();
  EXPECT_FALSE(PanelAlive());

  // What the window showed last outlives the dialog, to be written here as the window closes.
  ASSERT_TRUE(widget()->GetPicture());
  EXPECT_TRUE(StartsWithText(*widget()->GetPicture()->roots.front(), "Prototype"));
  QTemporaryDir dir;
  std::string error;
  EXPECT_TRUE(QORViewerPicture::Render(*widget()->GetPicture(), dir.filePath("closing.png").toStdString(), &error))
      << error;
  EXPECT_EQ(QImage(dir.filePath("closing.png")).size(), QSize(800, 400));
}

// Two windows of one dialog: the one gone first ends its publisher on the dialog thread and
// leaves the other showing; closing that one ends the dialog there.
TEST_F(QtThreadedWindowTest, ClosingTheWindowEndsTheDialogAndAWindowGoneFirstDetaches) {
  dialogThread.emplace();
  QORDlgDialog* dialog = panel;
  QORNavigation2DViewer* viewer = panel->GetViewer();
  window = std::make_unique<QORViewerWindow>(
      dialogThread->Run([dialog, viewer] { return QORViewerWindow::Describe(dialog, viewer); }));
  window->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
  std::shared_ptr<QORSceneChannel> channel;
  {
    // A second window of the same dialog, destroyed at once: its publisher is ended there.
    auto second = dialogThread->Run([dialog, viewer] { return QORViewerWindow::Describe(dialog, viewer); });
    channel = second.channel;
    auto* early = new QORViewerWindow(second);
    delete early;
  }
  EXPECT_TRUE(dialogThread->Run([channel] { return channel->GetPublisher() == nullptr; }));
  const int repaints = widget()->GetRepaintCount();
  // A change the remaining window has to paint.
  dialogThread->Run([this, viewer] {
    Line("TrackerPose")->SetColorRGBA(0, 200, 0, 255);
    viewer->Draw();
  });
  EXPECT_TRUE(QTest::qWaitFor([&] { return widget()->GetRepaintCount() > repaints; }));
  window->close();
  EXPECT_TRUE(QTest::qWaitFor([&] { return !window->GetDialog(); }));
  EXPECT_FALSE(widget()->HasScene());
  dialogThread.reset();
  EXPECT_FALSE(PanelAlive());
}

}  // namespace
