#include "qt/QORSceneView.h"

#include <algorithm>
#include <cmath>

QPointF QORSceneView::ToPixel(double x, double y) const {
  return {width / 2 + (x - centerX) * scale, height / 2 - (y - centerY) * scale};
}

QPointF QORSceneView::ToModel(const QPointF& pixel) const {
  return {centerX + (pixel.x() - width / 2) / scale, centerY - (pixel.y() - height / 2) / scale};
}

QRectF QORSceneView::VisibleModelRect() const {
  const double w = width / scale;
  const double h = height / scale;
  return {centerX - w / 2, centerY - h / 2, w, h};
}

void QORSceneView::ZoomAbout(const QPointF& pixel, double factor) {
  if (!(factor > 0) || !std::isfinite(factor)) return;
  // Far enough for a 10,000-line catalogue at a glance and for a single glyph filling the
  // window; beyond that the float model coordinates stop meaning anything.
  const double next = std::clamp(scale * factor, 1e-3, 1e4);
  const QPointF anchor = ToModel(pixel);
  scale = next;
  const QPointF moved = ToPixel(anchor.x(), anchor.y());
  PanBy(pixel - moved);
}

void QORSceneView::PanBy(const QPointF& pixelDelta) {
  centerX -= pixelDelta.x() / scale;
  centerY += pixelDelta.y() / scale;
}
