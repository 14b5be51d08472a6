#include "QORScenePainter.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <QPen>
#include <QPolygonF>
#include <algorithm>
#include <array>
#include <cmath>
#include <typeinfo>

#include "QOR2DAnnotationTextRep.h"
#include "QOR2DBagRep.h"
#include "QOR2DCustomRep.h"
#include "QOR2DPolylineGP.h"
#include "QORNavigation2DViewer.h"

// ---- view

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

// ---- painter

namespace {

// Glyphs are laid out at one reference size and scaled by the painter, so that text grows
// smoothly with the zoom and measures the same on every device (QFont's pixel sizes are whole
// numbers, and point sizes depend on the device's resolution).
constexpr int ReferencePixelSize = 64;
// Below this many pixels a text is a smudge: skip it rather than lay it out.
constexpr double SmallestTextPixels = 0.5;

struct Fonts {
  QFont plain;
  QFont bold;
  QFontMetricsF plainMetrics;
  QFontMetricsF boldMetrics;

  static QFont Make(bool bold) {
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setStyleHint(QFont::SansSerif);
    font.setPixelSize(ReferencePixelSize);
    // Hinting snaps glyphs to the reference grid, which no longer matches once scaled, and
    // the outline path of outlined text would drift from the filled glyphs.
    font.setHintingPreference(QFont::PreferNoHinting);
    font.setBold(bold);
    return font;
  }
  Fonts() : plain(Make(false)), bold(Make(true)), plainMetrics(plain), boldMetrics(bold) {}
  const QFont& For(int style) const { return style == 2 ? bold : plain; }
  const QFontMetricsF& MetricsFor(int style) const { return style == 2 ? boldMetrics : plainMetrics; }
};

// What a node of the tree is. The exact classes are told apart by their type alone, which is
// several times cheaper than a failed dynamic_cast and keeps a walk over a catalogue of ten
// thousand lines short; classes derived from them still take the slow road.
struct Node {
  const QOR2DBagRep* bag = nullptr;
  const QOR2DAnnotationTextRep* text = nullptr;
  const QOR2DCustomRep* custom = nullptr;
};

Node Classify(const QORRep* rep) {
  Node node;
  if (!rep) return node;
  const std::type_info& type = typeid(*rep);
  if (type == typeid(QOR2DAnnotationTextRep)) {
    node.text = static_cast<const QOR2DAnnotationTextRep*>(rep);
  } else if (type == typeid(QOR2DBagRep)) {
    node.bag = static_cast<const QOR2DBagRep*>(rep);
  } else if (type == typeid(QOR2DCustomRep)) {
    node.custom = static_cast<const QOR2DCustomRep*>(rep);
  } else {
    node.text = dynamic_cast<const QOR2DAnnotationTextRep*>(rep);
    if (!node.text) node.bag = dynamic_cast<const QOR2DBagRep*>(rep);
    if (!node.text && !node.bag) node.custom = dynamic_cast<const QOR2DCustomRep*>(rep);
  }
  return node;
}

QColor ToColor(const std::array<int, 4>& rgba) {
  auto channel = [](int v) { return std::clamp(v, 0, 255); };
  return QColor(channel(rgba[0]), channel(rgba[1]), channel(rgba[2]), channel(rgba[3]));
}

// The vertical reach of a text around its position, in model units, whatever its anchor:
// enough to decide cheaply that a line lies outside the view before measuring it.
bool OutsideBand(const QOR2DAnnotationTextRep& text, const QRectF& visible) {
  const double reach = 1.5 * std::abs(static_cast<double>(text.GetSize()));
  const double y = text.GetY();
  return y + reach < visible.top() || y - reach > visible.bottom();
}

QORScenePainter::TextLayout Layout(const Fonts& fonts, const QOR2DAnnotationTextRep& rep, const QORSceneView& view) {
  QORScenePainter::TextLayout layout;
  layout.text = QString::fromStdString(rep.GetText().Utf8());
  const int style = rep.GetStyle();
  layout.font = fonts.For(style);
  const QFontMetricsF& metrics = fonts.MetricsFor(style);
  layout.fontScale = std::abs(static_cast<double>(rep.GetSize())) * view.scale / ReferencePixelSize;

  const double advance = metrics.horizontalAdvance(layout.text) * layout.fontScale;
  const double ascent = metrics.ascent() * layout.fontScale;
  const double descent = metrics.descent() * layout.fontScale;
  int anchor = static_cast<int>(rep.GetAnchor());
  if (anchor < 0 || anchor > 8) anchor = QORAnchorBaseLeft;
  const int column = anchor % 3;  // left, centre, right
  const int row = anchor / 3;     // top, base line, middle

  const QPointF at = view.ToPixel(rep.GetX(), rep.GetY());
  double x = at.x() - advance * column / 2;
  double y = at.y();
  if (row == 0) y += ascent;
  if (row == 2) y += (ascent - descent) / 2;
  layout.baseline = QPointF(x, y);
  layout.rect = QRectF(x, y - ascent, advance, ascent + descent);
  return layout;
}

struct PaintContext {
  QPainter& painter;
  const QORSceneView& view;
  const Fonts& fonts;
  QRectF visibleModel;
  QRectF picture;
};

void PaintText(PaintContext& ctx, const QOR2DAnnotationTextRep& rep) {
  if (rep.GetText().Utf8().empty() || OutsideBand(rep, ctx.visibleModel)) return;
  if (std::abs(static_cast<double>(rep.GetSize())) * ctx.view.scale < SmallestTextPixels) return;
  const QORScenePainter::TextLayout layout = Layout(ctx.fonts, rep, ctx.view);
  const auto& first = rep.GetFirstAttributes();
  const auto& second = rep.GetSecondAttributes();
  const int style = rep.GetStyle();
  const double outlineWidth = (style == 1 && second) ? second->GetThickness().value_or(1.0f) : 0.0;
  if (!layout.rect.adjusted(-outlineWidth, -outlineWidth, outlineWidth, outlineWidth).intersects(ctx.picture)) return;

  QColor fill = QORScenePainter::DefaultColor();
  if (rep.GetColorRGBA())
    fill = ToColor(*rep.GetColorRGBA());
  else if (first && first->GetColorRGBA())
    fill = ToColor(*first->GetColorRGBA());

  QPainter& p = ctx.painter;
  p.save();
  p.translate(layout.baseline);
  p.scale(layout.fontScale, layout.fontScale);
  if (style == 1 && second) {
    // The outline goes under the glyphs, so that only its outer half shows and the letters
    // keep their full fill.
    QPainterPath path;
    path.addText(0, 0, layout.font, layout.text);
    QPen pen(second->GetColorRGBA() ? ToColor(*second->GetColorRGBA()) : QColor(50, 50, 50), outlineWidth);
    pen.setCosmetic(true);
    pen.setJoinStyle(Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    p.drawPath(path);
  }
  // Drawn as text, not as a path, so that an SVG keeps it as text.
  p.setFont(layout.font);
  p.setPen(fill);
  p.drawText(QPointF(0, 0), layout.text);
  p.restore();
}

void PaintCustom(PaintContext& ctx, const QOR2DCustomRep& rep) {
  for (const QOR2DCustomRep::Primitive& primitive : rep.GetPrimitives()) {
    const auto* polyline = dynamic_cast<const QOR2DPolylineGP*>(primitive.gp);
    if (!polyline || polyline->GetCount() < 1) continue;
    const float* points = polyline->GetPoints();
    QPolygonF pixels;
    pixels.reserve(polyline->GetCount());
    for (int i = 0; i < polyline->GetCount(); ++i) pixels.append(ctx.view.ToPixel(points[2 * i], points[2 * i + 1]));

    const auto& attributes = primitive.attributes;
    QColor color = QORScenePainter::DefaultColor();
    if (attributes && attributes->GetColorRGBA())
      color = ToColor(*attributes->GetColorRGBA());
    else if (rep.GetColorRGBA())
      color = ToColor(*rep.GetColorRGBA());
    const double thickness = attributes ? attributes->GetThickness().value_or(1.0f) : 1.0;
    if (!pixels.boundingRect().adjusted(-thickness, -thickness, thickness, thickness).intersects(ctx.picture))
      continue;

    QPen pen(color, thickness);
    pen.setCosmetic(true);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    ctx.painter.setPen(pen);
    ctx.painter.setBrush(Qt::NoBrush);
    if (pixels.size() == 1)
      ctx.painter.drawPoint(pixels.front());
    else
      ctx.painter.drawPolyline(pixels);
  }
}

void PaintRep(PaintContext& ctx, const QORRep* rep) {
  const Node node = Classify(rep);
  if (node.text) {
    PaintText(ctx, *node.text);
  } else if (node.bag) {
    for (const QORRep* child : node.bag->GetChildren()) PaintRep(ctx, child);
  } else if (node.custom) {
    PaintCustom(ctx, *node.custom);
  }
}

struct PickContext {
  const QORSceneView& view;
  const Fonts& fonts;
  QRectF visibleModel;
  QPointF pixel;
  double tolerance;
  QORRep* found = nullptr;
};

void PickRep(PickContext& ctx, const QORRep* rep, QORRep* selectable) {
  if (!rep) return;
  if (rep->IsSelectable()) selectable = const_cast<QORRep*>(rep);
  const Node node = Classify(rep);
  if (node.bag) {
    for (const QORRep* child : node.bag->GetChildren()) PickRep(ctx, child, selectable);
  } else if (const auto* text = node.text) {
    if (!selectable || text->GetText().Utf8().empty() || OutsideBand(*text, ctx.visibleModel)) return;
    const QRectF rect = Layout(ctx.fonts, *text, ctx.view).rect;
    const double t = ctx.tolerance;
    // Later in the tree is drawn on top, so the last hit wins.
    if (rect.adjusted(-t, -t, t, t).contains(ctx.pixel)) ctx.found = selectable;
  }
}

// By hand: QRectF::united drops empty rectangles, and a polyline's point is one.
void Extend(std::optional<QRectF>& bounds, const QRectF& rect) {
  if (!bounds) {
    bounds = rect;
    return;
  }
  const double left = std::min(bounds->left(), rect.left());
  const double top = std::min(bounds->top(), rect.top());
  const double right = std::max(bounds->right(), rect.right());
  const double bottom = std::max(bounds->bottom(), rect.bottom());
  bounds = QRectF(QPointF(left, top), QPointF(right, bottom));
}

void BoundsOf(const QORRep* rep, std::optional<QRectF>& bounds) {
  const Node node = Classify(rep);
  if (node.bag) {
    for (const QORRep* child : node.bag->GetChildren()) BoundsOf(child, bounds);
  } else if (const auto* text = node.text) {
    if (text->GetText().Utf8().empty()) return;
    // The panel's own reckoning of a character's width, without fonts.
    const double size = std::abs(static_cast<double>(text->GetSize()));
    const double w = 0.8 * size * text->GetText().GetLengthInChar();
    Extend(bounds, QRectF(text->GetX(), text->GetY() - 0.25 * size, w, 1.25 * size));
  } else if (const auto* custom = node.custom) {
    for (const auto& primitive : custom->GetPrimitives()) {
      const auto* polyline = dynamic_cast<const QOR2DPolylineGP*>(primitive.gp);
      if (!polyline) continue;
      const float* p = polyline->GetPoints();
      for (int i = 0; i < polyline->GetCount(); ++i) Extend(bounds, QRectF(p[2 * i], p[2 * i + 1], 0, 0));
    }
  }
}

}  // namespace

QColor QORScenePainter::Background() { return QColor(0x1b, 0x1d, 0x22); }
QColor QORScenePainter::DefaultColor() { return QColor(0xd4, 0xd7, 0xdd); }

QORSceneView QORScenePainter::InitialView(const QORNavigation2DViewer* viewer, const QSizeF& size) {
  QORSceneView view;
  view.width = size.width();
  view.height = size.height();
  double spanX = InitialSpanX;
  double spanY = InitialSpanY;
  const QOR2DViewpoint* viewpoint = viewer ? viewer->GetViewpoint() : nullptr;
  if (viewpoint && viewpoint->GetOrigin()) {
    view.centerX = viewpoint->GetOrigin()->GetX();
    view.centerY = viewpoint->GetOrigin()->GetY();
  } else if (const std::optional<QRectF> bounds = ModelBounds(viewer)) {
    view.centerX = bounds->center().x();
    view.centerY = bounds->center().y();
    spanX = std::max(bounds->width() * 1.1, 1.0);
    spanY = std::max(bounds->height() * 1.1, 1.0);
  }
  if (view.width > 0 && view.height > 0) view.scale = std::min(view.width / spanX, view.height / spanY);
  return view;
}

void QORScenePainter::Paint(QPainter& painter, const QORNavigation2DViewer* viewer, const QORSceneView& view) {
  const QRectF picture(0, 0, view.width, view.height);
  painter.fillRect(picture, Background());
  if (!viewer) return;
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing, true);
  painter.setRenderHint(QPainter::TextAntialiasing, true);
  const Fonts fonts;
  PaintContext ctx{painter, view, fonts, view.VisibleModelRect(), picture};
  for (const QORRep* rep : viewer->GetReps()) PaintRep(ctx, rep);
  painter.restore();
}

QORRep* QORScenePainter::Pick(const QORNavigation2DViewer* viewer, const QORSceneView& view, const QPointF& pixel,
                              double tolerance) {
  if (!viewer) return nullptr;
  const Fonts fonts;
  // Only the lines near the pointer need measuring: a band of the model around it.
  const QPointF at = view.ToModel(pixel);
  const double reach = (tolerance + 1) / view.scale;
  PickContext ctx{view, fonts, QRectF(at.x() - reach, at.y() - reach, 2 * reach, 2 * reach), pixel, tolerance};
  for (const QORRep* rep : viewer->GetReps()) PickRep(ctx, rep, nullptr);
  return ctx.found;
}

QORScenePainter::TextLayout QORScenePainter::LayoutText(const QOR2DAnnotationTextRep& text, const QORSceneView& view) {
  const Fonts fonts;
  return Layout(fonts, text, view);
}

std::optional<QRectF> QORScenePainter::ModelBounds(const QORNavigation2DViewer* viewer) {
  std::optional<QRectF> bounds;
  if (!viewer) return bounds;
  for (const QORRep* rep : viewer->GetReps()) BoundsOf(rep, bounds);
  return bounds;
}
