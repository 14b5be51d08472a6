#pragma once
#include <QPointF>
#include <QRectF>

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
