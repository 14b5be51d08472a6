#pragma once
#include <QColor>
#include <QFont>
#include <QPointF>
#include <QRectF>
#include <QSizeF>
#include <QString>
#include <optional>

class QPainter;
class QOR2DAnnotationTextRep;
class QORNavigation2DViewer;
class QORRep;

// Where the model sits in a picture: the model point drawn at the picture's middle and how many
// pixels one model unit spans. Model y runs up, pixel y down. A plain value, so that the
// window, the pictures and the tests agree on where a model point is drawn.
struct QORSceneView {
  double centerX = 0;
  double centerY = 0;
  double scale = 1;   // pixels per model unit
  double width = 0;   // picture size in pixels
  double height = 0;

  QPointF ToPixel(double x, double y) const;
  QPointF ToModel(const QPointF& pixel) const;
  // The part of the model that lands inside the picture, in model units (top is the smaller y).
  QRectF VisibleModelRect() const;
  // Scales by factor while the model point under pixel stays under it.
  void ZoomAbout(const QPointF& pixel, double factor);
  void PanBy(const QPointF& pixelDelta);
};

// Paints a viewer's tree of representations onto any QPainter (a widget, an image, an SVG
// generator) for a given view, and finds what a pointer is over. Every call reads the tree as
// it is at that moment, so arrays shared with a polyline are read at paint time; what it keeps
// between calls is how texts are shaped (QORTextShapeCache), found by their content, and, for
// each group of many children, an index of where its texts lie, kept while the group's change
// stamps stay the same, so that a paint visits only the lines near the view however long the
// catalogue. Needs a Qt GUI application for its fonts.
//
// Raster devices get glyphs at the size they show and outlines made once; other devices (an
// SVG) get every text as text, drawn from the reference font under a scaling transform.
class QORScenePainter {
 public:
  // The model extent that the initial view fits into the picture, centred on the main
  // viewpoint: the catalogue at the left, the graph, both blocks down to their value lines.
  static constexpr double InitialSpanX = 280;
  static constexpr double InitialSpanY = 140;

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
  static QORSceneView InitialView(const QORNavigation2DViewer* viewer, const QSizeF& size);
  // Fills the view's rectangle with the background, then draws the tree in order. Only what
  // falls inside the view is laid out and drawn.
  static void Paint(QPainter& painter, const QORNavigation2DViewer* viewer, const QORSceneView& view);
  // The topmost representation with a manipulator (a text, or a group above it) whose painted
  // text lies under the pixel, widened by tolerance pixels; null when there is none.
  static QORRep* Pick(const QORNavigation2DViewer* viewer, const QORSceneView& view, const QPointF& pixel,
                      double tolerance = 1.5);
  static TextLayout LayoutText(const QOR2DAnnotationTextRep& text, const QORSceneView& view);
  // Where the tree lies in model units (top is the smaller y), text measured by an estimate;
  // none when the tree draws nothing.
  static std::optional<QRectF> ModelBounds(const QORNavigation2DViewer* viewer);
};
