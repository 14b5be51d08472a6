// A click is picked on the picture the widget shows and becomes a request to the dialog
// thread, which activates the manipulator only if it (and its line) still exists; and the end
// of a dialog reaches its window from the dialog thread.
#include <gtest/gtest.h>

#include <QPushButton>
#include <QSize>
#include <QTest>
#include <memory>
#include <string>
#include <vector>

#include "vis/QOR2DAnnotationTextRep.h"
#include "vis/QOR2DBagRep.h"
#include "dialog/QORDialogThread.h"
#include "dialog/QORDlgDialog.h"
#include "vis/QORManipulator.h"
#include "vis/QORNavigation2DViewer.h"
#include "qt/QORScenePainter.h"
#include "qt/QORViewerWidget.h"
#include "frontend/QORViewerWindow.h"

namespace {

// Counts, for each manipulator it listens to, the activations it receives.
class Receiver : public QORCommand {
 public:
  Receiver() : QORCommand(nullptr, "Receiver") {}
  void Listen(QORManipulator* manipulator) {
    AddAnalyseNotificationCB(manipulator, QORManipulator::GetQORActivate(), &Receiver::Activated, nullptr);
  }
  void Activated(QORCommand* sender, QORNotification*, void*) { activated.push_back(sender); }
  std::vector<QORCommand*> activated;
};

// Three selectable lines, one above the other, each a group holding its text.
class QtViewerClickTest : public ::testing::Test {
 protected:
  void SetUp() override {
    before = QORObject::AliveCount();
    receiver = new Receiver;
    viewer = new QORNavigation2DViewer(nullptr, "Lines", QORNavigation2DViewer::NavigableStyle, 400, 200, 0);
    root = new QOR2DBagRep;
    for (int i = 0; i < 3; ++i) {
      auto* line = new QOR2DBagRep;
      const std::string text = "Line " + std::to_string(i);
      texts.push_back(new QOR2DAnnotationTextRep(0, -6.0f * static_cast<float>(i), text.c_str(), QORAnchorBaseLeft, 4,
                                                 0, nullptr, nullptr));
      line->AddChild(texts.back());
      root->AddChild(line);
      lines.push_back(line);
      selectors.push_back(new QORManipulator(nullptr, "Selector", line, nullptr));
      receiver->Listen(selectors.back());
    }
    viewer->AddRep(root);
    viewer->Draw();
    widget = std::make_unique<QORViewerWidget>(viewer);
    widget->resize(400, 200);
  }
  void TearDown() override {
    widget.reset();
    for (QORManipulator* selector : selectors)
      if (selector) selector->RequestDelayedDestruction();
    receiver->RequestDelayedDestruction();
    if (root) root->Destroy();
    viewer->RequestDelayedDestruction();
    QORDialogThread::Get().RunUntilIdle();
    EXPECT_EQ(QORObject::AliveCount(), before);
  }

  // The middle of line i as the widget paints it now.
  QPointF On(int i) const { return QORScenePainter::LayoutText(*texts[i], widget->GetView()).rect.center(); }

  long before = 0;
  QORNavigation2DViewer* viewer = nullptr;
  QOR2DBagRep* root = nullptr;
  std::vector<QOR2DBagRep*> lines;
  std::vector<QOR2DAnnotationTextRep*> texts;
  std::vector<QORManipulator*> selectors;
  Receiver* receiver = nullptr;
  std::unique_ptr<QORViewerWidget> widget;
};

TEST_F(QtViewerClickTest, AClickActivatesExactlyTheLineUnderIt) {
  for (int i : {1, 0, 2, 1}) {
    SCOPED_TRACE(i);
    receiver->activated.clear();
    EXPECT_TRUE(widget->ClickAt(On(i)));
    EXPECT_EQ(receiver->activated, std::vector<QORCommand*>{selectors[i]});
  }
  receiver->activated.clear();
  EXPECT_FALSE(widget->ClickAt(On(2) + QPointF(0, 40))) << "below the last line";
  EXPECT_TRUE(receiver->activated.empty());
}

// The widget still shows the picture taken before the change: the line is there to click, but
// the dialog thread finds nothing to activate.
TEST_F(QtViewerClickTest, AClickOnALineThatHasSinceGoneDoesNothing) {
  const QPointF first = On(0);
  const QPointF second = On(1);
  selectors[0]->RequestDelayedDestruction();
  selectors[0] = nullptr;
  QORDialogThread::Get().RunUntilIdle();
  lines[1]->Destroy();  // the line, while its manipulator lives on
  ASSERT_EQ(QORManipulator::Find(selectors[1]->GetHandle()), selectors[1]);

  EXPECT_TRUE(widget->ClickAt(first)) << "picked on the picture shown";
  EXPECT_TRUE(widget->ClickAt(second));
  EXPECT_TRUE(receiver->activated.empty());

  // A new manipulator is never found by an old handle, wherever it is made.
  auto* replacement = new QORManipulator(nullptr, "Selector", lines[0], nullptr);
  receiver->Listen(replacement);
  selectors.push_back(replacement);
  EXPECT_TRUE(widget->ClickAt(first));
  EXPECT_TRUE(receiver->activated.empty()) << "the picture shown names the manipulator that went";
}

}  // namespace

namespace {

// A dialog that ends while its viewer lives on: the window learns it in the loop pass that
// ended it, with no timer, closes, and posts nothing to the dialog afterwards.
TEST(QtViewerWindowEndTest, ADialogEndingBeforeItsViewerClosesTheWindow) {
  const long before = QORObject::AliveCount();
  auto* dialog = new QORDlgDialog(nullptr, "Plain", QORDlgDialog::OKButtonStyle);
  auto* viewer = new QORNavigation2DViewer(dialog, "Lines", 0, 300, 200, 0);
  dialog->SetOKTitle("Done");
  QORViewerWindow window(dialog, viewer);
  window.show();
  EXPECT_EQ(window.GetOKButton()->text(), "Done");
  EXPECT_EQ(window.GetDialog(), dialog);

  dialog->RequestDelayedDestruction();
  QORDialogThread::Get().RunUntilIdle();
  EXPECT_TRUE(QTest::qWaitFor([&] { return !window.isVisible(); }));
  EXPECT_FALSE(window.GetDialog());
  EXPECT_FALSE(window.GetViewerWidget()->HasScene());
  QTest::mouseClick(window.GetOKButton(), Qt::LeftButton);  // disabled, and would find no dialog

  viewer->RequestDelayedDestruction();
  QORDialogThread::Get().RunUntilIdle();
  EXPECT_EQ(QORObject::AliveCount(), before);
}

}  // namespace
