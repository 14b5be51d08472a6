// Where the painter puts a text relative to its model point, for every anchor, and what it
// paints after the tree changed between two paints.
#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>
#include <QPen>
#include <QPolygonF>
#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "vis/QOR2DAnnotationTextRep.h"
#include "vis/QOR2DBagRep.h"
#include "vis/QOR2DCustomRep.h"
#include "vis/QOR2DPolylineGP.h"
#include "dialog/QORDialogThread.h"
#include "vis/QORManipulator.h"
#include "vis/QORNavigation2DViewer.h"
#include "qt/QORScenePainter.h"
#include "qt/QORScenePicture.h"

namespace {

TEST(QtScenePainterTest, EveryAnchorPutsItsPointOfTheTextOnThePosition) {
  QORSceneView view;
  view.centerX = 10;
  view.centerY = -20;
  view.scale = 3;
  view.width = 800;
  view.height = 400;
  const QPointF at = view.ToPixel(12, -18);
  const QPointF back = view.ToModel(at);
  EXPECT_DOUBLE_EQ(back.x(), 12);
  EXPECT_DOUBLE_EQ(back.y(), -18);
  EXPECT_LT(at.y(), view.ToPixel(12, -19).y()) << "model y runs up";

  for (int anchor = 0; anchor < 9; ++anchor) {
    SCOPED_TRACE(anchor);
    auto* text = new QOR2DAnnotationTextRep(12, -18, "Anchored", static_cast<QORAnchorPoint>(anchor), 5, 0, nullptr,
                                            nullptr);
    const QORScenePainter::TextLayout layout = QORScenePainter::LayoutText(*text, view);
    text->Destroy();
    // Glyphs of size 5 at 3 pixels a unit: about 15 pixels from ascent to descent.
    EXPECT_GT(layout.rect.height(), 12);
    EXPECT_LT(layout.rect.height(), 21);
    EXPECT_GT(layout.rect.width(), 3 * layout.rect.height());

    const double x[] = {layout.rect.left(), layout.rect.center().x(), layout.rect.right()};
    EXPECT_NEAR(x[anchor % 3], at.x(), 1e-6);
    const double y[] = {layout.rect.top(), layout.baseline.y(), layout.rect.center().y()};
    EXPECT_NEAR(y[anchor / 3], at.y(), 1e-6);
    EXPECT_GT(layout.baseline.y(), layout.rect.top());
    EXPECT_LT(layout.baseline.y(), layout.rect.bottom());
  }
}

// A thin opaque stroke is drawn as hairlines side by side; it must cover what Qt's own pen of
// that width covers, with no gaps along a tall zigzag like the interval graph's, and keep its
// colour.
TEST(QtScenePainterTest, AThinStrokeCoversWhatAPenOfItsWidthCovers) {
  const long before = QORObject::AliveCount();
  std::vector<float> points;
  for (int i = 0; i < 60; ++i) points.insert(points.end(), {1.2f * i, i % 2 ? 30.0f : (i % 3 ? 2.0f : 12.0f)});
  QORGraphicAttributeSet red;
  red.SetColorRGBA(230, 30, 30, 255);
  red.SetThickness(2);
  auto* viewer = new QORNavigation2DViewer(nullptr, "Stroke", 0, 400, 300, 0);
  auto* bag = new QOR2DBagRep;
  bag->AddChild(new QOR2DCustomRep(new QOR2DPolylineGP(points.data(), 60, 1), &red));
  viewer->AddRep(bag);
  QORSceneView view;
  view.centerX = 36;
  view.centerY = 16;
  view.scale = 4;
  view.width = 400;
  view.height = 300;

  QImage painted(400, 300, QImage::Format_ARGB32_Premultiplied);
  {
    QPainter painter(&painted);
    QORScenePainter::Paint(painter, viewer, view);
  }
  QImage expected(400, 300, QImage::Format_ARGB32_Premultiplied);
  expected.fill(QORScenePainter::Background());
  {
    QPainter painter(&expected);
    painter.setRenderHint(QPainter::Antialiasing);
    QPen pen(QColor(230, 30, 30), 2);
    pen.setCosmetic(true);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    painter.setPen(pen);
    QPolygonF line;
    for (int i = 0; i < 60; ++i) line << view.ToPixel(points[2 * i], points[2 * i + 1]);
    painter.drawPolyline(line);
  }

  // How red a pixel is, from 0 (background) to 1 (the stroke's colour).
  const int background = QORScenePainter::Background().red();
  auto redness = [&](const QImage& image, int x, int y) { return (qRed(image.pixel(x, y)) - background) / (230.0 - background); };
  int covered = 0;
  int missed = 0;
  int spilled = 0;
  for (int y = 0; y < 300; ++y)
    for (int x = 0; x < 400; ++x) {
      const double want = redness(expected, x, y);
      const double got = redness(painted, x, y);
      if (want > 0.9) {
        ++covered;
        if (got < 0.75) ++missed;
      }
      if (want < 0.05 && got > 0.5) ++spilled;
      EXPECT_LE(qGreen(painted.pixel(x, y)), qGreen(QORScenePainter::Background().rgb()) + 1);
    }
  EXPECT_GT(covered, 3000);
  EXPECT_LT(missed, covered / 100) << missed << " of " << covered << " pixels the pen covers are left pale";
  EXPECT_LT(spilled, covered / 100) << spilled << " pixels outside the pen's band are painted";

  bag->Destroy();
  viewer->RequestDelayedDestruction();
  QORDialogThread::Get().RunUntilIdle();
  EXPECT_EQ(QORObject::AliveCount(), before);
}

// A picture shares with the one before it whatever the stamps say did not change, and paints a
// large group through the index of its runs. The same tree, pictured after each change made to
// it since the last picture, must paint pixel for pixel as a copy of it made afresh as a chain
// of groups of two, pictured with nothing to share.
class QtScenePainterIndexTest : public ::testing::Test {
 protected:
  static constexpr int Lines = 300;

  void SetUp() override {
    before = QORObject::AliveCount();
    viewer = new QORNavigation2DViewer(nullptr, "Index", 0, 400, 300, 0);
    root = MakeScene(0);
    viewer->AddRep(root);
    view.centerX = 20;
    view.centerY = -100;
    view.scale = 4;
    view.width = 400;
    view.height = 300;
  }
  void TearDown() override {
    root->Destroy();
    for (QORManipulator* selector : selectors) selector->RequestDelayedDestruction();
    viewer->RequestDelayedDestruction();
    QORDialogThread::Get().RunUntilIdle();
    EXPECT_EQ(QORObject::AliveCount(), before);
  }

  static QOR2DAnnotationTextRep* Label(float x, float y, const std::string& text, float size = 4) {
    return new QOR2DAnnotationTextRep(x, y, text.c_str(), QORAnchorBaseLeft, size, 0, nullptr, nullptr);
  }
  static QOR2DBagRep* Group(QORRep* child) {
    auto* bag = new QOR2DBagRep;
    bag->AddChild(child);
    return bag;
  }

  // A catalogue of one-line groups five units apart, with, where the view first looks, a line
  // under a thick red stroke under a blue line: the order of drawing shows where they overlap.
  static QOR2DBagRep* MakeScene(float shift) {
    auto* scene = new QOR2DBagRep;
    for (int i = 0; i < Lines; ++i) {
      QOR2DAnnotationTextRep* label = Label(shift, shift - 5.0f * static_cast<float>(i), "Line " + std::to_string(i));
      if (i % 7 == 0) label->SetColorRGBA(60, 200, 60, 255);
      scene->AddChild(Group(label));
      if (i == 20) {
        const float stroke[] = {-10, -99, 60, -99};
        QORGraphicAttributeSet red;
        red.SetColorRGBA(230, 30, 30, 255);
        red.SetThickness(12);
        scene->AddChild(new QOR2DCustomRep(new QOR2DPolylineGP(stroke, 2, 1), &red));
        QOR2DAnnotationTextRep* over = Label(2, -100, "Over the stroke", 6);
        over->SetColorRGBA(40, 80, 250, 255);
        scene->AddChild(Group(over));
      }
    }
    return scene;
  }

  // A copy of rep: groups become chains of groups of two, too small for an index.
  static QORRep* Copy(const QORRep* rep) {
    if (const auto* bag = dynamic_cast<const QOR2DBagRep*>(rep))
      return Chain(bag->GetChildren(), 0, bag->GetChildren().size());
    if (const auto* text = dynamic_cast<const QOR2DAnnotationTextRep*>(rep)) {
      const auto& first = text->GetFirstAttributes();
      const auto& second = text->GetSecondAttributes();
      auto* copy = new QOR2DAnnotationTextRep(text->GetX(), text->GetY(), text->GetText(), text->GetAnchor(),
                                              text->GetSize(), text->GetStyle(), first ? &*first : nullptr,
                                              second ? &*second : nullptr);
      if (const auto& rgba = text->GetColorRGBA()) copy->SetColorRGBA((*rgba)[0], (*rgba)[1], (*rgba)[2], (*rgba)[3]);
      return copy;
    }
    const auto* custom = dynamic_cast<const QOR2DCustomRep*>(rep);
    auto* copy = new QOR2DCustomRep;
    for (const auto& primitive : custom->GetPrimitives()) {
      const auto* line = dynamic_cast<const QOR2DPolylineGP*>(primitive.gp);
      copy->AddGP(new QOR2DPolylineGP(line->GetPoints(), line->GetCount(), 1),
                  primitive.attributes ? &*primitive.attributes : nullptr);
    }
    return copy;
  }
  static QORRep* Chain(const std::vector<QORRep*>& children, size_t from, size_t to) {
    auto* bag = new QOR2DBagRep;
    if (to - from == 1) {
      bag->AddChild(Copy(children[from]));
    } else if (to > from) {
      bag->AddChild(Chain(children, from, (from + to) / 2));
      bag->AddChild(Chain(children, (from + to) / 2, to));
    }
    return bag;
  }

  static QImage Paint(const QORScenePicture& picture, const QORSceneView& at) {
    QImage image(static_cast<int>(at.width), static_cast<int>(at.height), QImage::Format_ARGB32_Premultiplied);
    QPainter painter(&image);
    QORScenePainter::Paint(painter, &picture, at);
    return image;
  }

  // The next picture of the tree, painted, and the picture of its copy made afresh. Where the
  // view stayed, the new picture painted over the last one only where they differ must give
  // the same pixels again, from a small part of the view where the step changed a little.
  void ExpectSameAsAWalk(const char* step, bool little = true) {
    SCOPED_TRACE(step);
    const std::shared_ptr<const QORScenePicture> before = last;
    last = QORScenePicture::Of(*viewer, last.get());
    const QImage picture = Paint(*last, view);
    auto* walked = new QORNavigation2DViewer(nullptr, "Walked", 0, 400, 300, 0);
    QORRep* copy = Copy(root);
    walked->AddRep(copy);
    const QImage expected = Paint(*QORScenePicture::Of(*walked), view);
    copy->Destroy();
    walked->RequestDelayedDestruction();
    EXPECT_TRUE(picture == expected);
    // Every step changes what shows, so that a stale picture could not pass unseen.
    EXPECT_FALSE(picture == previous) << "the step changed nothing in the picture";
    const bool viewStayed = before && view.centerX == previousView.centerX && view.centerY == previousView.centerY &&
                            view.scale == previousView.scale;
    if (viewStayed) {
      const QRegion changed = QORScenePainter::Changed(*before, *last, view);
      QImage partial = previous;
      {
        QPainter painter(&partial);
        QORScenePainter::Paint(painter, last.get(), view, changed);
      }
      EXPECT_TRUE(partial == expected) << "painted over the last picture where it changed";
      long pixels = 0;
      for (const QRect& rect : changed) pixels += static_cast<long>(rect.width()) * rect.height();
      if (little) {
        EXPECT_LT(pixels, 400 * 300 / 4) << "a small change repaints much";
      }
    }
    previous = picture;
    previousView = view;
  }
  QORManipulator::Handle PickAt(const QPointF& pixel) const { return QORScenePainter::Pick(*last, view, pixel); }

  // The node a picture made of rep, if any.
  static const QORScenePicture::Node* NodeOf(const QORScenePicture::Node& node, const QORRep* rep) {
    if (node.source == rep) return &node;
    if (const auto* group = node.AsGroup())
      for (const auto& run : group->runs)
        for (const auto& child : run->nodes)
          if (const auto* found = NodeOf(*child, rep)) return found;
    return nullptr;
  }
  const QORScenePicture::Node* NodeOf(const QORRep* rep) const {
    for (const auto& node : last->roots)
      if (const auto* found = NodeOf(*node, rep)) return found;
    return nullptr;
  }

  QOR2DBagRep* LineGroup(int i) const {
    for (QORRep* child : root->GetChildren())
      if (auto* bag = dynamic_cast<QOR2DBagRep*>(child); bag && bag->GetChildren().size() == 1)
        if (auto* text = dynamic_cast<QOR2DAnnotationTextRep*>(bag->GetChildren().front());
            text && text->GetText().Utf8() == "Line " + std::to_string(i))
          return bag;
    ADD_FAILURE() << "no line " << i;
    return nullptr;
  }
  QOR2DBagRep* Selectable(int i) {
    QOR2DBagRep* bag = LineGroup(i);
    selectors.push_back(new QORManipulator(nullptr, "Selector", bag, nullptr));
    return bag;
  }
  // The middle of where a line is painted.
  QPointF On(const QOR2DBagRep* line) const {
    const auto* text = dynamic_cast<const QOR2DAnnotationTextRep*>(line->GetChildren().front());
    return QORScenePainter::LayoutText(*text, view).rect.center();
  }

  long before = 0;
  QORNavigation2DViewer* viewer = nullptr;
  QOR2DBagRep* root = nullptr;
  QORSceneView view;
  QImage previous;
  QORSceneView previousView;
  std::shared_ptr<const QORScenePicture> last;
  std::vector<QORManipulator*> selectors;
};

TEST_F(QtScenePainterIndexTest, ChangesBetweenPaintsShowAsAFullWalkPaintsThem) {
  QOR2DBagRep* doomed = Selectable(18);
  QOR2DBagRep* below = Selectable(200);
  ExpectSameAsAWalk("first paint");
  const QPointF doomedAt = On(doomed);
  EXPECT_EQ(PickAt(doomedAt), doomed->GetManipulator()->GetHandle());

  root->AddChild(Group(Label(30, -110, "Added in view")));
  ExpectSameAsAWalk("a line added");

  doomed->Destroy();
  ExpectSameAsAWalk("a line destroyed");
  EXPECT_EQ(PickAt(doomedAt), QORManipulator::NoHandle);

  // Often made where the destroyed group lived: its index must not be taken for the new one's.
  LineGroup(22)->Destroy();
  root->AddChild(Group(Label(12, -95, "Made anew")));
  ExpectSameAsAWalk("a group destroyed and another made");

  // Only the group below changes: the root's own list stays as it was.
  QORRep* old = below->GetChildren().front();
  below->RemoveChild(old);
  old->Destroy();
  below->AddChild(Label(40, -120, "Line 200"));
  ExpectSameAsAWalk("a line far below moved into view");
  EXPECT_EQ(PickAt(On(below)), below->GetManipulator()->GetHandle());

  // Two groups below change between the same two paints; the one that changed first is the
  // one that shows.
  QOR2DBagRep* first = LineGroup(150);
  QOR2DBagRep* second = LineGroup(160);
  for (auto [group, y] : {std::pair{first, -112.0f}, std::pair{second, -2000.0f}}) {
    QORRep* label = group->GetChildren().front();
    group->RemoveChild(label);
    label->Destroy();
    group->AddChild(Label(45, y, "Moved"));
  }
  ExpectSameAsAWalk("two groups below changed");

  float points[] = {0, -80, 90, -130};
  QORGraphicAttributeSet yellow;
  yellow.SetColorRGBA(240, 220, 0, 255);
  yellow.SetThickness(3);
  LineGroup(250)->AddChild(new QOR2DCustomRep(new QOR2DPolylineGP(points, 2, 0), &yellow));
  // A long diagonal across the view: its bounds are most of it.
  ExpectSameAsAWalk("a polyline added to a group of texts out of view", false);
  points[3] = -90;
  ExpectSameAsAWalk("the polyline's points moved", false);

  // The thick stroke moved to the end: it is drawn over the line it was under.
  for (QORRep* child : root->GetChildren())
    if (dynamic_cast<QOR2DCustomRep*>(child)) {
      root->RemoveChild(child);
      root->AddChild(child);
      break;
    }
  ExpectSameAsAWalk("the stroke drawn last");

  view.centerY = -1200;
  ExpectSameAsAWalk("the view moved down the catalogue");
  view.centerY = -100;

  // Unstamped before: what a line shows changed in place, and a manipulator came and went.
  LineGroup(21)->GetChildren().front()->SetColorRGBA(250, 0, 250, 255);
  ExpectSameAsAWalk("a line recoloured in place");
  LineGroup(23)->SetColorRGBA(0, 0, 0, 255);  // a group's own colour paints nothing
  QOR2DBagRep* late = Selectable(23);
  last = QORScenePicture::Of(*viewer, last.get());
  EXPECT_EQ(PickAt(On(late)), late->GetManipulator()->GetHandle());
  selectors.back()->RequestDelayedDestruction();
  selectors.pop_back();
  QORDialogThread::Get().RunUntilIdle();
  last = QORScenePicture::Of(*viewer, last.get());
  EXPECT_EQ(PickAt(On(late)), QORManipulator::NoHandle);

  root->Destroy();
  root = MakeScene(2.5f);
  viewer->AddRep(root);
  ExpectSameAsAWalk("the tree replaced", false);
}

// What a new picture shares: every group the stamps say is unchanged is the previous picture's
// very node, and of a group whose list is unchanged only the runs holding a change are new. A
// polyline drawing from its caller's array is copied when the picture is made.
TEST_F(QtScenePainterIndexTest, APictureSharesWhatDidNotChangeAndCopiesSharedPoints) {
  float points[] = {0, -80, 90, -130};
  auto* curve = new QOR2DCustomRep(new QOR2DPolylineGP(points, 2, 0), nullptr);
  root->AddChild(curve);
  last = QORScenePicture::Of(*viewer);
  const std::shared_ptr<const QORScenePicture> first = last;
  const auto* rootWas = NodeOf(root);
  ASSERT_TRUE(rootWas && rootWas->AsGroup());
  const auto runsWas = rootWas->AsGroup()->runs;
  ASSERT_GT(runsWas.size(), 3u) << "300 lines make several runs";
  const QORScenePicture::Node* lineWas = NodeOf(LineGroup(5));
  const QORScenePicture::Node* farWas = NodeOf(LineGroup(250));

  // One line far down the catalogue changes; the array changes after the picture was made.
  QOR2DBagRep* changed = LineGroup(250);
  QORRep* label = changed->GetChildren().front();
  changed->RemoveChild(label);
  label->Destroy();
  changed->AddChild(Label(0, -1250, "Line 250, again"));
  points[3] = -90;
  last = QORScenePicture::Of(*viewer, first.get());

  const QORScenePicture::Polyline& copied = NodeOf(curve)->AsCustom()->polylines.front();
  EXPECT_EQ(first->roots.size(), 1u);
  EXPECT_EQ(copied.points, (std::vector<float>{0, -80, 90, -90})) << "copied as it is now";
  EXPECT_EQ(NodeOf(*first->roots.front(), curve)->AsCustom()->polylines.front().points,
            (std::vector<float>{0, -80, 90, -130}))
      << "the earlier picture keeps what it copied";

  EXPECT_NE(NodeOf(root), rootWas);
  EXPECT_EQ(NodeOf(LineGroup(5)), lineWas) << "an unchanged line is the same node";
  EXPECT_NE(NodeOf(changed), farWas);
  const auto& runs = NodeOf(root)->AsGroup()->runs;
  ASSERT_EQ(runs.size(), runsWas.size());
  int shared = 0;
  for (std::size_t i = 0; i < runs.size(); ++i) shared += runs[i] == runsWas[i] ? 1 : 0;
  // New: the run with the changed line, and those with the stroke and the curve, whose points
  // are copied anew for every picture.
  EXPECT_EQ(shared, static_cast<int>(runs.size()) - 3);

  // Nothing changed: the group holding the curve is made anew all the same, nothing else.
  const auto again = QORScenePicture::Of(*viewer, last.get());
  EXPECT_EQ(NodeOf(*again->roots.front(), changed), NodeOf(changed));

  // A line removed near the front shifts every line after it, yet the runs after its own are
  // shared: all but the first and the curve's.
  QOR2DBagRep* removed = LineGroup(3);
  root->RemoveChild(removed);
  removed->Destroy();
  const auto moved = QORScenePicture::Of(*viewer, again.get());
  EXPECT_EQ(NodeOf(*moved->roots.front(), LineGroup(5)), NodeOf(*again->roots.front(), LineGroup(5)));
  int matched = 0;
  const auto& before = NodeOf(*again->roots.front(), root)->AsGroup()->runs;
  for (const auto& run : NodeOf(*moved->roots.front(), root)->AsGroup()->runs)
    matched += std::find(before.begin(), before.end(), run) != before.end() ? 1 : 0;
  EXPECT_EQ(matched, static_cast<int>(before.size()) - 2);
}

}  // namespace
