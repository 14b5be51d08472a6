#include "qt/QORScenePainter.h"

#include <QGlyphRun>
#include <QPaintEngine>
#include <QPainter>
#include <QPainterPath>
#include <QPen>
#include <QPolygonF>
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "vis/QOR2DAnnotationTextRep.h"
#include "vis/QORNavigation2DViewer.h"
#include "qt/QORTextShapeCache.h"

namespace {

using Node = QORScenePicture::Node;
using Text = QORScenePicture::Text;

// Below this many pixels a text is a smudge: skip it rather than lay it out.
constexpr double SmallestTextPixels = 0.5;
// Up to this pixel size glyphs come from the raster engine's glyph cache; larger ones are
// drawn as outlines whichever way they are asked for, so they keep the plain road.
constexpr double LargestRenderedPixels = 256;
// Opaque strokes up to this many pixels wide are drawn as hairlines side by side.
constexpr double LargestHairlineStroke = 3;
// An outline image larger than this (a text zoomed far in) is filled as a path instead.
constexpr double LargestSpriteArea = 256.0 * 1024;

QColor ToColor(const std::array<int, 4>& rgba) {
  auto channel = [](int v) { return std::clamp(v, 0, 255); };
  return QColor(channel(rgba[0]), channel(rgba[1]), channel(rgba[2]), channel(rgba[3]));
}

// The pen width of the outline in pixels; 0 for text without one. Qt draws a pen of width 0
// one pixel wide, and so do we.
double OutlineWidth(const Text& text) {
  const auto& second = text.Second();
  if (text.style != 1 || !second) return 0;
  const double width = second->GetThickness().value_or(1.0f);
  return width > 0 && std::isfinite(width) ? width : 1.0;
}

// The shared cache on the GUI thread, a cache of this call's own elsewhere.
class CacheInUse {
 public:
  CacheInUse() : cache_(QORTextShapeCache::ForThisThread()) {
    if (!cache_) cache_ = &local_.emplace();
  }
  QORTextShapeCache& operator*() const { return *cache_; }

 private:
  std::optional<QORTextShapeCache> local_;
  QORTextShapeCache* cache_;
};

struct Placement {
  double fontScale = 1;
  QPointF baseline;
  QRectF rect;
};

Placement Place(const QORTextShapeCache::Shape& shape, const Text& rep, const QORSceneView& view) {
  Placement place;
  place.fontScale =
      std::abs(static_cast<double>(rep.size)) * view.scale / QORTextShapeCache::ReferencePixelSize;
  const double advance = shape.advance * place.fontScale;
  const double ascent = shape.ascent * place.fontScale;
  const double descent = shape.descent * place.fontScale;
  int anchor = static_cast<int>(rep.anchor);
  if (anchor < 0 || anchor > 8) anchor = QORAnchorBaseLeft;
  const int column = anchor % 3;  // left, centre, right
  const int row = anchor / 3;     // top, base line, middle

  const QPointF at = view.ToPixel(rep.x, rep.y);
  const double x = at.x() - advance * column / 2;
  double y = at.y();
  if (row == 0) y += ascent;
  if (row == 2) y += (ascent - descent) / 2;
  place.baseline = QPointF(x, y);
  place.rect = QRectF(x, y - ascent, advance, ascent + descent);
  return place;
}

// How far past its box and outline a text may put ink: glyphs reach beyond their advance and
// ascent here and there, and antialiasing a pixel further. Painting and the change areas use
// the same reach, so that a text touching a changed area is always drawn again in it.
double TextSpill(double pixels, double outlineWidth) { return outlineWidth + 0.25 * pixels + 2; }
// The same for a stroke: half its width, round caps, antialiasing.
double StrokeSpill(double thickness) { return std::max(thickness, 1.0) + 2; }

// A text as it is about to be drawn at a view: its shape, where it goes, and the pixels it may
// touch. False when it draws nothing there.
struct TextPlan {
  QORTextShapeCache::Shape* shape = nullptr;
  Placement place;
  double pixels = 0;
  double outlineWidth = 0;
  QRectF reach;
};

bool PlanText(QORTextShapeCache& cache, const Node& node, const Text& rep, const QORSceneView& view,
              const QRectF& visibleModel, TextPlan& plan) {
  if (!node.reach.Meets(visibleModel.top(), visibleModel.bottom())) return false;
  if (rep.utf8.empty()) return false;
  plan.pixels = std::abs(static_cast<double>(rep.size)) * view.scale;
  if (!(plan.pixels >= SmallestTextPixels)) return false;
  plan.shape = &cache.Measure(rep.utf8, rep.style == 2);
  plan.place = Place(*plan.shape, rep, view);
  plan.outlineWidth = OutlineWidth(rep);
  const double spill = TextSpill(plan.pixels, plan.outlineWidth);
  plan.reach = plan.place.rect.adjusted(-spill, -spill, spill, spill);
  return true;
}

// The model rectangle (top the smaller y) that a rectangle of pixels shows.
QRectF ModelRectOf(const QORSceneView& view, const QRectF& pixels) {
  const QPointF a = view.ToModel(pixels.topLeft());
  const QPointF b = view.ToModel(pixels.bottomRight());
  return QRectF(QPointF(std::min(a.x(), b.x()), std::min(a.y(), b.y())),
                QPointF(std::max(a.x(), b.x()), std::max(a.y(), b.y())));
}

struct PaintContext {
  QPainter& painter;
  const QORSceneView& view;
  QORTextShapeCache& cache;
  QRectF visibleModel;
  QRectF picture;  // the pixels painted: the view's, or the bounds of area
  bool raster;   // glyphs from the glyph cache, outlines as filled paths
  bool sprites;  // and outlines as images, the device's pixels lying on whole logical ones
  const QRegion* area = nullptr;  // null: the whole view

  bool Touches(const QRectF& pixels) const {
    return pixels.intersects(picture) && (!area || area->intersects(pixels.toAlignedRect()));
  }
};

// The road every paint device can take, and the only one that keeps text as text in an SVG.
void PaintAsText(PaintContext& ctx, QORTextShapeCache::Shape& shape, const Placement& place, double outlineWidth,
                 const QColor& outline, const QColor& fill) {
  QPainter& p = ctx.painter;
  p.save();
  p.translate(place.baseline);
  p.scale(place.fontScale, place.fontScale);
  if (outlineWidth > 0) {
    // The outline goes under the glyphs, so that only its outer half shows and the letters
    // keep their full fill.
    QPen pen(outline, outlineWidth);
    pen.setCosmetic(true);
    pen.setJoinStyle(Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    p.drawPath(ctx.cache.ReferencePath(shape));
  }
  p.setFont(*shape.font);
  p.setPen(fill);
  p.drawText(QPointF(0, 0), shape.text);
  p.restore();
}

// Whole pixels and a phase of SpritePhases steps, for one coordinate of a base line.
std::pair<double, int> Quantize(double v) {
  double whole = std::floor(v);
  int phase = static_cast<int>(std::lround((v - whole) * QORTextShapeCache::SpritePhases));
  if (phase == QORTextShapeCache::SpritePhases) phase = 0, whole += 1;
  return {whole, phase};
}

void PaintRendered(PaintContext& ctx, QORTextShapeCache::Rendering& rendering, const Placement& place,
                   const QColor& outline, const QColor& fill) {
  QPainter& p = ctx.painter;
  if (!rendering.outline.isEmpty()) {
    const QRectF bounds = rendering.outline.boundingRect();
    if (ctx.sprites && bounds.width() * bounds.height() <= LargestSpriteArea) {
      const auto [x, phaseX] = Quantize(place.baseline.x());
      const auto [y, phaseY] = Quantize(place.baseline.y());
      const QORTextShapeCache::Sprite& sprite = ctx.cache.OutlineSprite(rendering, phaseX, phaseY, outline.rgba());
      p.drawImage(QPointF(x + sprite.origin.x(), y + sprite.origin.y()), sprite.image);
    } else {
      p.save();
      p.translate(place.baseline);
      p.fillPath(rendering.outline, outline);
      p.restore();
    }
  }
  p.setPen(fill);
  for (const QGlyphRun& run : rendering.runs) p.drawGlyphRun(place.baseline, run);
}

void PaintText(PaintContext& ctx, const Node& node, const Text& rep) {
  TextPlan plan;
  if (!PlanText(ctx.cache, node, rep, ctx.view, ctx.visibleModel, plan) || !ctx.Touches(plan.reach)) return;
  QORTextShapeCache::Shape& shape = *plan.shape;
  const Placement& place = plan.place;
  const double pixels = plan.pixels;
  const double outlineWidth = plan.outlineWidth;

  const auto& first = rep.First();
  const auto& second = rep.Second();
  QColor fill = QORScenePainter::DefaultColor();
  if (node.Color())
    fill = ToColor(*node.Color());
  else if (first && first->GetColorRGBA())
    fill = ToColor(*first->GetColorRGBA());
  const QColor outline = second && second->GetColorRGBA() ? ToColor(*second->GetColorRGBA()) : QColor(50, 50, 50);

  if (ctx.raster && pixels <= LargestRenderedPixels) {
    QORTextShapeCache::Rendering& rendering = ctx.cache.Render(shape, place.fontScale, outlineWidth);
    if (!rendering.runs.empty()) return PaintRendered(ctx, rendering, place, outline, fill);
  }
  PaintAsText(ctx, shape, place, outlineWidth, outline, fill);
}

// A thin opaque stroke drawn as one-pixel antialiased lines side by side, each segment's
// copies offset along its normal half a pixel apart. The raster engine strokes a wide pen by
// filling its outline, which for the graph's zigzag of tall thin spikes takes milliseconds;
// hairlines take it in a small fraction of that, and side by side they cover the same band.
// Only for opaque colours: where translucent copies overlap they would darken.
void StrokeAsHairlines(QPainter& painter, const QPolygonF& pixels, const QColor& color, double thickness) {
  const int steps = static_cast<int>(std::ceil((thickness - 1) / 0.5));
  const double spacing = (thickness - 1) / steps;
  QVector<QLineF> lines;
  lines.reserve((pixels.size() - 1) * (steps + 1));
  for (qsizetype i = 1; i < pixels.size(); ++i) {
    const QPointF a = pixels[i - 1];
    const QPointF b = pixels[i];
    const QPointF along = b - a;
    const double length = std::hypot(along.x(), along.y());
    const QPointF normal = length > 0 ? QPointF(-along.y() / length, along.x() / length) : QPointF(0, 1);
    for (int k = 0; k <= steps; ++k) {
      const QPointF offset = normal * (spacing * k - (thickness - 1) / 2);
      lines.append(QLineF(a + offset, b + offset));
    }
  }
  QPen pen(color, 1);
  pen.setCosmetic(true);
  pen.setCapStyle(Qt::RoundCap);
  painter.setPen(pen);
  painter.setBrush(Qt::NoBrush);
  painter.drawLines(lines);
}

void PaintCustom(PaintContext& ctx, const Node& node, const QORScenePicture::Custom& custom) {
  for (const QORScenePicture::Polyline& polyline : custom.polylines) {
    const std::size_t count = polyline.points.size() / 2;
    if (count < 1) continue;
    const float* points = polyline.points.data();
    QPolygonF pixels;
    pixels.reserve(static_cast<qsizetype>(count));
    for (std::size_t i = 0; i < count; ++i) pixels.append(ctx.view.ToPixel(points[2 * i], points[2 * i + 1]));

    const auto& attributes = polyline.attributes;
    QColor color = QORScenePainter::DefaultColor();
    if (attributes && attributes->GetColorRGBA())
      color = ToColor(*attributes->GetColorRGBA());
    else if (node.Color())
      color = ToColor(*node.Color());
    const double thickness = attributes ? attributes->GetThickness().value_or(1.0f) : 1.0;
    const double spill = StrokeSpill(thickness);
    if (!ctx.Touches(pixels.boundingRect().adjusted(-spill, -spill, spill, spill))) continue;

    if (ctx.sprites && color.alpha() == 255 && thickness > 1 && thickness <= LargestHairlineStroke &&
        pixels.size() > 1) {
      StrokeAsHairlines(ctx.painter, pixels, color, thickness);
      continue;
    }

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

// Visits the children of a group that may draw between top and bottom, in the group's order.
template <class Visit>
void VisitChildren(const QORScenePicture::Group& group, const QRectF& band, Visit&& visit) {
  std::vector<std::uint32_t> hits;
  for (const QORScenePicture::RunPtr& run : group.runs) {
    run->index.Select(band.top(), band.bottom(), hits);
    for (std::uint32_t i : hits) visit(*run->nodes[i]);
  }
}

void PaintNode(PaintContext& ctx, const Node& node) {
  if (const Text* text = node.AsText()) {
    PaintText(ctx, node, *text);
  } else if (const QORScenePicture::Group* group = node.AsGroup()) {
    VisitChildren(*group, ctx.visibleModel, [&](const Node& child) { PaintNode(ctx, child); });
  } else if (const QORScenePicture::Custom* custom = node.AsCustom()) {
    PaintCustom(ctx, node, *custom);
  }
}

struct PickContext {
  const QORSceneView& view;
  QORTextShapeCache& cache;
  QRectF visibleModel;
  QPointF pixel;
  double tolerance;
  QORManipulator::Handle found = QORManipulator::NoHandle;
};

void PickNode(PickContext& ctx, const Node& node, QORManipulator::Handle selectable) {
  if (node.manipulator != QORManipulator::NoHandle) selectable = node.manipulator;
  if (const QORScenePicture::Group* group = node.AsGroup()) {
    VisitChildren(*group, ctx.visibleModel, [&](const Node& child) { PickNode(ctx, child, selectable); });
  } else if (const Text* text = node.AsText()) {
    if (selectable == QORManipulator::NoHandle || text->utf8.empty() ||
        !node.reach.Meets(ctx.visibleModel.top(), ctx.visibleModel.bottom()))
      return;
    const QRectF rect = Place(ctx.cache.Measure(text->utf8, text->style == 2), *text, ctx.view).rect;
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

void BoundsOf(const Node& node, std::optional<QRectF>& bounds) {
  if (const QORScenePicture::Group* group = node.AsGroup()) {
    for (const QORScenePicture::RunPtr& run : group->runs)
      for (const QORScenePicture::NodePtr& child : run->nodes) BoundsOf(*child, bounds);
  } else if (const Text* text = node.AsText()) {
    if (text->utf8.empty()) return;
    // The panel's own reckoning of a character's width, without fonts.
    const double size = std::abs(static_cast<double>(text->size));
    const double w = 0.8 * size * text->length;
    Extend(bounds, QRectF(text->x, text->y - 0.25 * size, w, 1.25 * size));
  } else if (const QORScenePicture::Custom* custom = node.AsCustom()) {
    for (const QORScenePicture::Polyline& polyline : custom->polylines)
      for (std::size_t i = 0; i + 1 < polyline.points.size(); i += 2)
        Extend(bounds, QRectF(polyline.points[i], polyline.points[i + 1], 0, 0));
  }
}


// Where two pictures of one viewer paint differently, as rectangles of pixels. A paint is the
// background, then every node in order, each drawing by itself alone (a group's own colour
// draws nothing), so a pixel comes out the same from both pictures when the same nodes touch
// it in the same order. The pictures' children are compared as sequences: what is shared (a
// run of children, a node) is the same by its address, what only one of them holds is a
// change where it paints, and what both hold out of order is one where it paints too. A node
// made anew from the same representation (its source) is looked into: a group child by child,
// a text or a polyline by what it draws.
class Damage {
 public:
  Damage(const QORSceneView& view, QORTextShapeCache& cache)
      : view_(view), cache_(cache), whole_(0, 0, view.width, view.height), visible_(view.VisibleModelRect()) {}

  void Roots(const std::vector<QORScenePicture::NodePtr>& before, const std::vector<QORScenePicture::NodePtr>& now) {
    std::vector<Token> a, b;
    for (const auto& node : before) a.push_back(Token::Of(*node));
    for (const auto& node : now) b.push_back(Token::Of(*node));
    Sequences(a, b);
  }

  QRegion Region() const {
    if (all_) return QRegion(whole_.toAlignedRect());
    QRegion region;
    for (const QRectF& rect : rects_) region += rect.toAlignedRect();
    return region;
  }

 private:
  // Past this many separate changes a repaint of everything costs about the same.
  static constexpr std::size_t MostRects = 48;

  // One element of a sequence of children: a node, or a run both pictures share whole.
  struct Token {
    const void* key;
    const Node* node;
    const QORScenePicture::Run* run;
    static Token Of(const Node& node) { return {&node, &node, nullptr}; }
    static Token Of(const QORScenePicture::Run& run) { return {&run, nullptr, &run}; }
  };

  void Add(const QRectF& pixels) {
    if (all_) return;
    const QRectF rect = pixels & whole_;
    if (rect.isEmpty()) return;
    if (rects_.size() == MostRects) {
      all_ = true;
      rects_.clear();
      return;
    }
    rects_.push_back(rect);
  }

  // Wherever node paints.
  void AddNode(const Node& node) {
    if (all_ || !node.reach.Meets(visible_.top(), visible_.bottom())) return;
    if (const Text* text = node.AsText()) {
      TextPlan plan;
      if (PlanText(cache_, node, *text, view_, visible_, plan)) Add(plan.reach);
    } else if (const QORScenePicture::Group* group = node.AsGroup()) {
      for (const QORScenePicture::RunPtr& run : group->runs) AddRun(*run);
    } else if (const QORScenePicture::Custom* custom = node.AsCustom()) {
      for (const QORScenePicture::Polyline& polyline : custom->polylines) AddPolyline(polyline);
    }
  }
  void AddRun(const QORScenePicture::Run& run) {
    for (const QORScenePicture::NodePtr& node : run.nodes) AddNode(*node);
  }
  void AddToken(const Token& token) {
    if (token.run)
      AddRun(*token.run);
    else
      AddNode(*token.node);
  }
  void AddPolyline(const QORScenePicture::Polyline& polyline) {
    const std::size_t count = polyline.points.size() / 2;
    if (count < 1) return;
    QPolygonF pixels;
    pixels.reserve(static_cast<qsizetype>(count));
    for (std::size_t i = 0; i < count; ++i)
      pixels.append(view_.ToPixel(polyline.points[2 * i], polyline.points[2 * i + 1]));
    const double thickness = polyline.attributes ? polyline.attributes->GetThickness().value_or(1.0f) : 1.0;
    const double spill = StrokeSpill(thickness);
    Add(pixels.boundingRect().adjusted(-spill, -spill, spill, spill));
  }

  static bool SameAttributes(const std::optional<QORGraphicAttributeSet>& a,
                             const std::optional<QORGraphicAttributeSet>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || (a->GetColorIndex() == b->GetColorIndex() && a->GetColorRGBA() == b->GetColorRGBA() &&
                  a->GetThickness() == b->GetThickness());
  }
  static bool SameText(const Node& a, const Node& b) {
    const Text& x = *a.AsText();
    const Text& y = *b.AsText();
    return a.Color() == b.Color() && x.x == y.x && x.y == y.y && x.utf8 == y.utf8 && x.anchor == y.anchor &&
           x.size == y.size && x.style == y.style && SameAttributes(x.First(), y.First()) &&
           SameAttributes(x.Second(), y.Second());
  }
  static bool SameCustom(const Node& a, const Node& b) {
    const auto& x = a.AsCustom()->polylines;
    const auto& y = b.AsCustom()->polylines;
    if (a.Color() != b.Color() || x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i)
      if (x[i].points != y[i].points || !SameAttributes(x[i].attributes, y[i].attributes)) return false;
    return true;
  }

  // Two nodes made from the same representation, at the same place among what both pictures hold.
  void Compare(const Node& before, const Node& now) {
    if (&before == &now || all_) return;
    if (!before.reach.Meets(visible_.top(), visible_.bottom()) && !now.reach.Meets(visible_.top(), visible_.bottom()))
      return;
    const QORScenePicture::Group* a = before.AsGroup();
    const QORScenePicture::Group* b = now.AsGroup();
    if (a && b) return Groups(*a, *b);
    if (before.AsText() && now.AsText() && SameText(before, now)) return;
    if (before.AsCustom() && now.AsCustom() && SameCustom(before, now)) return;
    if (!a && !b && !before.AsText() && !now.AsText() && !before.AsCustom() && !now.AsCustom()) return;
    AddNode(before);
    AddNode(now);
  }

  // A group's children, as runs where both share a run whole and as nodes elsewhere.
  void Groups(const QORScenePicture::Group& before, const QORScenePicture::Group& now) {
    const auto& a = before.runs;
    const auto& b = now.runs;
    // The runs in common at both ends need no looking into: typically all but one or two.
    std::size_t first = 0;
    while (first < a.size() && first < b.size() && a[first] == b[first]) ++first;
    std::size_t endA = a.size(), endB = b.size();
    while (endA > first && endB > first && a[endA - 1] == b[endB - 1]) --endA, --endB;
    if (first == endA && first == endB) return;
    std::unordered_set<const QORScenePicture::Run*> inA, inB;
    for (std::size_t i = first; i < endA; ++i) inA.insert(a[i].get());
    for (std::size_t i = first; i < endB; ++i) inB.insert(b[i].get());
    std::vector<Token> tokensA, tokensB;
    auto expand = [](const QORScenePicture::List<QORScenePicture::RunPtr>& runs, std::size_t from, std::size_t to,
                     const std::unordered_set<const QORScenePicture::Run*>& other, std::vector<Token>& out) {
      for (std::size_t i = from; i < to; ++i) {
        if (other.count(runs[i].get())) {
          out.push_back(Token::Of(*runs[i]));
          continue;
        }
        for (const QORScenePicture::NodePtr& node : runs[i]->nodes) out.push_back(Token::Of(*node));
      }
    };
    expand(a, first, endA, inB, tokensA);
    expand(b, first, endB, inA, tokensB);
    Sequences(tokensA, tokensB);
  }

  void Sequences(const std::vector<Token>& a, const std::vector<Token>& b) {
    // Equal ends are in order whatever lies between them.
    std::size_t first = 0;
    while (first < a.size() && first < b.size() && a[first].key == b[first].key) ++first;
    std::size_t endA = a.size(), endB = b.size();
    while (endA > first && endB > first && a[endA - 1].key == b[endB - 1].key) --endA, --endB;
    if (first == endA && first == endB) return;

    // Each of a's matched in b: the same element, or else a node made from the same source.
    constexpr std::size_t None = static_cast<std::size_t>(-1);
    std::unordered_map<const void*, std::size_t> inB;
    for (std::size_t j = first; j < endB; ++j) inB.emplace(b[j].key, j);
    std::vector<std::size_t> match(endA - first, None);
    std::vector<bool> taken(endB - first, false);
    for (std::size_t i = first; i < endA; ++i) {
      const auto it = inB.find(a[i].key);
      if (it == inB.end() || taken[it->second - first]) continue;
      match[i - first] = it->second;
      taken[it->second - first] = true;
    }
    std::unordered_map<const void*, std::size_t> bySource;
    for (std::size_t j = first; j < endB; ++j)
      if (!taken[j - first] && b[j].node && b[j].node->source) bySource.emplace(b[j].node->source, j);
    for (std::size_t i = first; i < endA; ++i) {
      if (match[i - first] != None || !a[i].node || !a[i].node->source) continue;
      const auto it = bySource.find(a[i].node->source);
      if (it == bySource.end() || taken[it->second - first]) continue;
      match[i - first] = it->second;
      taken[it->second - first] = true;
    }

    // Of what matched, the longest part in the same order in both stays in place.
    const std::vector<bool> inOrder = LongestInOrder(match, None);
    std::vector<bool> keptB(endB - first, false);
    for (std::size_t i = first; i < endA; ++i) {
      const std::size_t j = match[i - first];
      if (j != None && inOrder[i - first]) {
        keptB[j - first] = true;
        if (a[i].key != b[j].key) Compare(*a[i].node, *b[j].node);
      } else {
        AddToken(a[i]);
      }
    }
    for (std::size_t j = first; j < endB; ++j)
      if (!keptB[j - first]) AddToken(b[j]);
  }

  // Which of the matched positions form a longest increasing run of their matches.
  static std::vector<bool> LongestInOrder(const std::vector<std::size_t>& match, std::size_t none) {
    std::vector<std::size_t> tails;  // positions in match ending the best run of each length
    std::vector<std::size_t> previous(match.size(), none);
    for (std::size_t i = 0; i < match.size(); ++i) {
      if (match[i] == none) continue;
      const auto at = std::lower_bound(tails.begin(), tails.end(), match[i],
                                       [&](std::size_t k, std::size_t value) { return match[k] < value; });
      if (at != tails.begin()) previous[i] = *(at - 1);
      if (at == tails.end())
        tails.push_back(i);
      else
        *at = i;
    }
    std::vector<bool> kept(match.size(), false);
    for (std::size_t i = tails.empty() ? none : tails.back(); i != none; i = previous[i]) kept[i] = true;
    return kept;
  }

  const QORSceneView& view_;
  QORTextShapeCache& cache_;
  QRectF whole_;
  QRectF visible_;
  std::vector<QRectF> rects_;
  bool all_ = false;
};

void PaintWithin(QPainter& painter, const QORScenePicture* picture, const QORSceneView& view, const QRegion* area);

}  // namespace

QColor QORScenePainter::Background() { return QColor(0x1b, 0x1d, 0x22); }
QColor QORScenePainter::DefaultColor() { return QColor(0xd4, 0xd7, 0xdd); }

QORSceneView QORScenePainter::InitialView(const QORScenePicture* picture, const QSizeF& size) {
  QORSceneView view;
  view.width = size.width();
  view.height = size.height();
  // The extent the viewer's own size shows at the default scale; a tree without a viewpoint
  // is fitted whole instead.
  double spanX = (picture && picture->width > 0 ? picture->width : size.width()) / DefaultPixelsPerUnit;
  double spanY = (picture && picture->height > 0 ? picture->height : size.height()) / DefaultPixelsPerUnit;
  if (picture && picture->origin) {
    view.centerX = (*picture->origin)[0];
    view.centerY = (*picture->origin)[1];
  } else if (const std::optional<QRectF> bounds = picture ? ModelBounds(*picture) : std::nullopt) {
    view.centerX = bounds->center().x();
    view.centerY = bounds->center().y();
    spanX = std::max(bounds->width() * 1.1, 1.0);
    spanY = std::max(bounds->height() * 1.1, 1.0);
  }
  if (view.width > 0 && view.height > 0) view.scale = std::min(view.width / spanX, view.height / spanY);
  return view;
}

void QORScenePainter::Paint(QPainter& painter, const QORScenePicture* picture, const QORSceneView& view) {
  PaintWithin(painter, picture, view, nullptr);
}

void QORScenePainter::Paint(QPainter& painter, const QORScenePicture* picture, const QORSceneView& view,
                            const QRegion& area) {
  PaintWithin(painter, picture, view, &area);
}

namespace {
void PaintWithin(QPainter& painter, const QORScenePicture* picture, const QORSceneView& view, const QRegion* area) {
  const QRectF whole(0, 0, view.width, view.height);
  QRectF bounds = whole;
  if (area) {
    bounds = QRectF(area->boundingRect()) & whole;
    if (bounds.isEmpty()) return;
  }
  painter.save();
  if (area) {
    painter.setClipRegion(*area, Qt::IntersectClip);
    for (const QRect& rect : *area) painter.fillRect(QRectF(rect) & whole, QORScenePainter::Background());
  } else {
    painter.fillRect(whole, QORScenePainter::Background());
  }
  if (!picture) {
    painter.restore();
    return;
  }
  painter.setRenderHint(QPainter::Antialiasing, true);
  painter.setRenderHint(QPainter::TextAntialiasing, true);
  const CacheInUse cache;
  (*cache).BeginPaint();
  const QPaintEngine* engine = painter.paintEngine();
  const bool raster = engine && engine->type() == QPaintEngine::Raster;
  const QTransform device = painter.deviceTransform();
  const bool wholePixels = device.type() <= QTransform::TxTranslate && device.dx() == std::floor(device.dx()) &&
                           device.dy() == std::floor(device.dy());
  // Within an area, only the band of the model it shows is visited; a few pixels more, so that
  // nothing whose reach meets the area is left out.
  const QRectF visible = area ? ModelRectOf(view, bounds.adjusted(-2, -2, 2, 2)) : view.VisibleModelRect();
  PaintContext ctx{painter, view, *cache, visible, bounds, raster, raster && wholePixels, area};
  for (const QORScenePicture::NodePtr& root : picture->roots) PaintNode(ctx, *root);
  painter.restore();
  (*cache).EndPaint();
}
}  // namespace

QORManipulator::Handle QORScenePainter::Pick(const QORScenePicture& picture, const QORSceneView& view,
                                             const QPointF& pixel, double tolerance) {
  const CacheInUse cache;
  // Only the lines near the pointer need measuring: a band of the model around it.
  const QPointF at = view.ToModel(pixel);
  const double reach = (tolerance + 1) / view.scale;
  PickContext ctx{view, *cache, QRectF(at.x() - reach, at.y() - reach, 2 * reach, 2 * reach), pixel, tolerance};
  for (const QORScenePicture::NodePtr& root : picture.roots) PickNode(ctx, *root, QORManipulator::NoHandle);
  (*cache).Trim();
  return ctx.found;
}

QORScenePainter::TextLayout QORScenePainter::LayoutText(const Text& text, const QORSceneView& view) {
  const CacheInUse cache;
  QORTextShapeCache::Shape& shape = (*cache).Measure(text.utf8, text.style == 2);
  const Placement place = Place(shape, text, view);
  return TextLayout{shape.text, *shape.font, place.fontScale, place.baseline, place.rect};
}

std::optional<QRectF> QORScenePainter::ModelBounds(const QORScenePicture& picture) {
  std::optional<QRectF> bounds;
  for (const QORScenePicture::NodePtr& root : picture.roots) BoundsOf(*root, bounds);
  return bounds;
}

namespace {
const Node* NodeWith(const Node& node, QORManipulator::Handle handle) {
  if (node.manipulator == handle) return &node;
  if (const QORScenePicture::Group* group = node.AsGroup())
    for (const QORScenePicture::RunPtr& run : group->runs)
      for (const QORScenePicture::NodePtr& child : run->nodes)
        if (const Node* found = NodeWith(*child, handle)) return found;
  return nullptr;
}
}  // namespace

std::optional<QRectF> QORScenePainter::ModelBounds(const QORScenePicture& picture, QORManipulator::Handle handle) {
  std::optional<QRectF> bounds;
  if (handle == QORManipulator::NoHandle) return bounds;
  for (const QORScenePicture::NodePtr& root : picture.roots) {
    if (const Node* node = NodeWith(*root, handle)) {
      BoundsOf(*node, bounds);
      break;
    }
  }
  return bounds;
}

QORSceneView QORScenePainter::InitialView(const QORNavigation2DViewer* viewer, const QSizeF& size) {
  return InitialView(viewer ? QORScenePicture::Of(*viewer).get() : nullptr, size);
}

void QORScenePainter::Paint(QPainter& painter, const QORNavigation2DViewer* viewer, const QORSceneView& view) {
  Paint(painter, viewer ? QORScenePicture::Of(*viewer).get() : nullptr, view);
}

QORManipulator::Handle QORScenePainter::Pick(const QORNavigation2DViewer* viewer, const QORSceneView& view,
                                             const QPointF& pixel, double tolerance) {
  return viewer ? Pick(*QORScenePicture::Of(*viewer), view, pixel, tolerance) : QORManipulator::NoHandle;
}

QORScenePainter::TextLayout QORScenePainter::LayoutText(const QOR2DAnnotationTextRep& text, const QORSceneView& view) {
  return LayoutText(QORScenePicture::TextOf(text), view);
}

QRegion QORScenePainter::Changed(const QORScenePicture& before, const QORScenePicture& now, const QORSceneView& view) {
  if (&before == &now) return QRegion();
  const CacheInUse cache;
  Damage damage(view, *cache);
  damage.Roots(before.roots, now.roots);
  (*cache).Trim();
  return damage.Region();
}
