// Where the painter puts a text relative to its model point, for every anchor.
#include <gtest/gtest.h>

#include "QOR2DAnnotationTextRep.h"
#include "QORScenePainter.h"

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

}  // namespace
