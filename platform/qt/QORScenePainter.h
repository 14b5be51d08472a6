#pragma once
#include <QColor>
#include <QFont>
#include <QPointF>
#include <QRectF>
#include <QRegion>
#include <QSizeF>
#include <QString>
#include <optional>

#include "vis/QORManipulator.h"
#include "qt/QORScenePicture.h"
#include "qt/QORSceneView.h"

class QPainter;
class QOR2DAnnotationTextRep;
class QORNavigation2DViewer;

// Paints a picture of a viewer's tree (QORScenePicture) onto any QPainter (a widget, an image,
// an SVG generator) for a given view, finds what a pointer is over, and tells where two
// pictures of one viewer paint differently, so that a window repaints only there. A picture never
// changes, so any thread may paint one; what the painter keeps between calls is how texts are
// shaped (QORTextShapeCache, the GUI thread's), found by their content. Each group's runs
// carry an index of where their texts lie, so that a paint visits only the lines near the
// view however long the catalogue. Needs a Qt GUI application for its fonts.
//
// Raster devices get glyphs at the size they show and outlines made once; other devices (an
// SVG) get every text as text, drawn from the reference font under a scaling transform.
//
// The forms that take a viewer make a picture of it first, on the calling thread, which must
// be the dialog thread: for pictures written headless and for tests.
class QORScenePainter {
 public:
  // A navigable viewer's first view: its main viewpoint's origin at the middle, at this many
  // pixels to a model unit for the viewer's own size in pixels (a picture or widget of another
  // size shows the same extent, fitted). It knows nothing of what the tree holds, however long.
  static constexpr double DefaultPixelsPerUnit = 20.0 / 7.0;

  // A text as it is painted. Glyphs come from font (a reference size) scaled by fontScale;
  // baseline is the left end of the base line and rect the box the glyphs take, in pixels.
  struct TextLayout {
    QString text;
    QFont font;
    double fontScale = 1;
    QPointF baseline;
    QRectF rect;
  };

  static QColor Background();
  static QColor DefaultColor();

  // Centred on the main viewpoint's origin, or on the middle of the tree (fitted) without one.
  static QORSceneView InitialView(const QORScenePicture* picture, const QSizeF& size);
  // Fills the view's rectangle with the background, then draws the tree in order. Only what
  // falls inside the view is laid out and drawn. A null picture paints the background alone.
  static void Paint(QPainter& painter, const QORScenePicture* picture, const QORSceneView& view);
  // The same within area (pixels) alone: what lies outside it is neither laid out nor touched,
  // and inside it the pixels come out as a paint of the whole view gives them.
  static void Paint(QPainter& painter, const QORScenePicture* picture, const QORSceneView& view,
                    const QRegion& area);
  // Where, at view, after paints the pixels of now differ from those of before: what one picture
  // paints and the other does not, paints elsewhere, or paints in another order among its
  // neighbours. Parts the two pictures share (a picture shares what its groups' change stamps
  // say did not change) are not looked into, so that an event costs what it changed however
  // long the catalogue. Empty when both paint the same; the whole view when much changed.
  static QRegion Changed(const QORScenePicture& before, const QORScenePicture& now, const QORSceneView& view);
  // The manipulator of the topmost selectable node (a text, or a group above it) whose painted
  // text lies under the pixel, widened by tolerance pixels; NoHandle when there is none.
  static QORManipulator::Handle Pick(const QORScenePicture& picture, const QORSceneView& view, const QPointF& pixel,
                                     double tolerance = 1.5);
  static TextLayout LayoutText(const QORScenePicture::Text& text, const QORSceneView& view);
  // Where the tree lies in model units (top is the smaller y), text measured by an estimate;
  // none when the tree draws nothing.
  static std::optional<QRectF> ModelBounds(const QORScenePicture& picture);
  // The same for the node that carries that manipulator and what lies below it.
  static std::optional<QRectF> ModelBounds(const QORScenePicture& picture, QORManipulator::Handle handle);

  // The same, on a picture made of the viewer now (dialog thread).
  static QORSceneView InitialView(const QORNavigation2DViewer* viewer, const QSizeF& size);
  static void Paint(QPainter& painter, const QORNavigation2DViewer* viewer, const QORSceneView& view);
  static QORManipulator::Handle Pick(const QORNavigation2DViewer* viewer, const QORSceneView& view,
                                     const QPointF& pixel, double tolerance = 1.5);
  static TextLayout LayoutText(const QOR2DAnnotationTextRep& text, const QORSceneView& view);
};
