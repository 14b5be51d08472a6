#include "QORScenePainter.h"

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
#include <limits>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <vector>

#include "QOR2DAnnotationTextRep.h"
#include "QOR2DBagRep.h"
#include "QOR2DCustomRep.h"
#include "QOR2DPolylineGP.h"
#include "QORNavigation2DViewer.h"
#include "QORTextShapeCache.h"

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

// Below this many pixels a text is a smudge: skip it rather than lay it out.
constexpr double SmallestTextPixels = 0.5;
// Up to this pixel size glyphs come from the raster engine's glyph cache; larger ones are
// drawn as outlines whichever way they are asked for, so they keep the plain road.
constexpr double LargestRenderedPixels = 256;
// Opaque strokes up to this many pixels wide are drawn as hairlines side by side.
constexpr double LargestHairlineStroke = 3;
// An outline image larger than this (a text zoomed far in) is filled as a path instead.
constexpr double LargestSpriteArea = 256.0 * 1024;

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
  // Comparing the addresses first spares the name comparison that type_info's equality
  // falls back to when the addresses differ, several times per line of the catalogue.
  if (&type == &typeid(QOR2DAnnotationTextRep)) {
    node.text = static_cast<const QOR2DAnnotationTextRep*>(rep);
  } else if (&type == &typeid(QOR2DBagRep)) {
    node.bag = static_cast<const QOR2DBagRep*>(rep);
  } else if (&type == &typeid(QOR2DCustomRep)) {
    node.custom = static_cast<const QOR2DCustomRep*>(rep);
  } else if (type == typeid(QOR2DAnnotationTextRep)) {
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
struct Reach {
  double low;
  double high;
};

Reach ReachOf(const QOR2DAnnotationTextRep& text) {
  const double reach = 1.5 * std::abs(static_cast<double>(text.GetSize()));
  const double y = text.GetY();
  return {y - reach, y + reach};
}

bool OutsideBand(const QOR2DAnnotationTextRep& text, const QRectF& visible) {
  const Reach reach = ReachOf(text);
  return reach.high < visible.top() || reach.low > visible.bottom();
}

// ---- index of large groups
//
// A catalogue of ten thousand lines is a group of ten thousand small groups, of which a
// screen shows a few dozen. Walking them all on every paint costs more than drawing what
// shows, so a group of many children is visited through an index: the children whose
// subtree holds only texts, by their vertical reach (texts never move once made), found by
// binary search; every other child (polylines, whose points may change at any time, and
// groups that hold them) on every visit. Either way children are visited in the group's own
// order, the order a plain walk paints them in, so overlapping drawings stack as before.
//
// An index is kept between paints for as long as the group's stamps stay the same. When only
// something below changed (a value line replaced in a block), the group tells below which
// child, if it was one child, and that child alone is looked at again; if it was several, the
// children that are groups are asked for their stamps and those that changed are looked at
// again. When the group's own list changed, the index is made anew. Stamps are unique for the process, so a
// group made where a destroyed one lived never finds the old one's index. Nothing the index
// relies on can change without a stamp: a text's position and size are fixed, a group's
// children are stamped, and whatever else a paint needs (colours, polyline points) it reads
// from the tree as it is.

// Below this many children a group is walked: the index would cost more than it spares.
constexpr std::size_t IndexedGroupSize = 16;
// Indexes of groups not visited for this many paints or picks are let go.
constexpr std::uint64_t KeptPasses = 8;

class GroupIndex {
 public:
  static GroupIndex& ForThisThread() {
    thread_local GroupIndex index;
    return index;
  }

  void BeginPass() { ++pass_; }
  void EndPass() {
    for (auto it = entries_.begin(); it != entries_.end();)
      it = it->second.seen + KeptPasses <= pass_ ? entries_.erase(it) : std::next(it);
  }

  // The positions among the group's children of those that may draw between model heights
  // top and bottom (top the smaller), in the group's order.
  void Select(const QOR2DBagRep& bag, double top, double bottom, std::vector<std::uint32_t>& out);

 private:
  enum class Kind : unsigned char { Nothing, Texts, Always };
  struct Child {
    Kind kind = Kind::Nothing;
    Reach reach{0, 0};  // for texts only: where they may draw
  };
  struct Group {
    const QOR2DBagRep* bag;
    std::uint64_t stamp;  // when it was last looked at
    std::uint32_t position;
  };
  struct Banded {
    double low;
    std::uint32_t position;
  };
  struct Entry {
    std::uint64_t stamp = 0;
    std::uint64_t childrenStamp = 0;
    std::uint64_t seen = 0;
    std::vector<Child> children;  // one for each of the group's, in order
    std::vector<Group> groups;    // the children that are groups themselves
    std::size_t lastChanged = 0;  // which of them changed last: most often the one to change next
    std::vector<std::uint32_t> always;
    std::vector<Banded> banded;   // sorted by low
    double widest = 0;            // the largest reach of the banded children
  };

  static Child Look(const QORRep* rep);
  static void Summarise(const QORRep* rep, Child& child);
  static void Build(const QOR2DBagRep& bag, Entry& entry);
  static void Refresh(const QOR2DBagRep& bag, Entry& entry);
  static bool LookAgain(Entry& entry, Group& group);
  static void Arrange(Entry& entry);

  std::unordered_map<const QOR2DBagRep*, Entry> entries_;
  std::vector<std::uint32_t> hits_;
  std::uint64_t pass_ = 0;
};

GroupIndex::Child GroupIndex::Look(const QORRep* rep) {
  Child child;
  child.reach = {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
  Summarise(rep, child);
  if (child.kind == Kind::Always) child.reach = {0, 0};
  return child;
}

void GroupIndex::Summarise(const QORRep* rep, Child& child) {
  const Node node = Classify(rep);
  if (node.text) {
    const Reach reach = ReachOf(*node.text);
    // A text without a finite reach cannot be placed in the index; the walk's own test
    // decides for it.
    if (!std::isfinite(reach.low) || !std::isfinite(reach.high)) {
      child.kind = Kind::Always;
      return;
    }
    child.kind = Kind::Texts;
    child.reach.low = std::min(child.reach.low, reach.low);
    child.reach.high = std::max(child.reach.high, reach.high);
  } else if (node.bag) {
    for (const QORRep* below : node.bag->GetChildren()) {
      Summarise(below, child);
      if (child.kind == Kind::Always) return;
    }
  } else if (node.custom) {
    child.kind = Kind::Always;
  }
  // Anything else draws nothing.
}

void GroupIndex::Build(const QOR2DBagRep& bag, Entry& entry) {
  entry.stamp = bag.GetStamp();
  entry.childrenStamp = bag.GetChildrenStamp();
  const std::vector<QORRep*>& children = bag.GetChildren();
  entry.children.clear();
  entry.children.reserve(children.size());
  entry.groups.clear();
  entry.lastChanged = 0;
  for (std::size_t i = 0; i < children.size(); ++i) {
    entry.children.push_back(Look(children[i]));
    if (const QOR2DBagRep* group = Classify(children[i]).bag)
      entry.groups.push_back({group, group->GetStamp(), static_cast<std::uint32_t>(i)});
  }
  Arrange(entry);
}

bool GroupIndex::LookAgain(Entry& entry, Group& group) {
  const std::uint64_t stamp = group.bag->GetStamp();
  if (stamp == group.stamp) return false;
  group.stamp = stamp;
  const Child now = Look(group.bag);
  Child& was = entry.children[group.position];
  if (now.kind == was.kind && now.reach.low == was.reach.low && now.reach.high == was.reach.high) return false;
  was = now;
  return true;
}

void GroupIndex::Refresh(const QOR2DBagRep& bag, Entry& entry) {
  // The list of children is the one indexed, so every group in it is still alive. When all
  // that changed lies below one of them (the value lines of a block), only that one is
  // looked at again; otherwise every group is asked for its stamp.
  if (const QOR2DBagRep* only = bag.GetChangedChildSince(entry.stamp)) {
    std::size_t at = entry.lastChanged;
    if (at >= entry.groups.size() || entry.groups[at].bag != only) {
      at = 0;
      while (at < entry.groups.size() && entry.groups[at].bag != only) ++at;
    }
    if (at < entry.groups.size()) {
      entry.lastChanged = at;
      if (LookAgain(entry, entry.groups[at])) Arrange(entry);
      return;
    }
  }
  bool moved = false;
  for (Group& group : entry.groups) moved = LookAgain(entry, group) || moved;
  if (moved) Arrange(entry);
}

void GroupIndex::Arrange(Entry& entry) {
  // A few children reaching much further than the rest would widen every search; they are
  // visited on every pass instead, and cull their own texts.
  std::vector<double> spans;
  spans.reserve(entry.children.size());
  for (const Child& child : entry.children)
    if (child.kind == Kind::Texts) spans.push_back(child.reach.high - child.reach.low);
  double limit = 0;
  if (!spans.empty()) {
    auto middle = spans.begin() + static_cast<std::ptrdiff_t>(spans.size() / 2);
    std::nth_element(spans.begin(), middle, spans.end());
    limit = 4 * *middle;
  }
  entry.always.clear();
  entry.banded.clear();
  entry.widest = 0;
  for (std::size_t i = 0; i < entry.children.size(); ++i) {
    const Child& child = entry.children[i];
    const auto position = static_cast<std::uint32_t>(i);
    const double span = child.reach.high - child.reach.low;
    if (child.kind == Kind::Always || (child.kind == Kind::Texts && span > limit)) {
      entry.always.push_back(position);
    } else if (child.kind == Kind::Texts) {
      entry.banded.push_back({child.reach.low, position});
      entry.widest = std::max(entry.widest, span);
    }
  }
  std::sort(entry.banded.begin(), entry.banded.end(), [](const Banded& a, const Banded& b) {
    return a.low < b.low || (a.low == b.low && a.position < b.position);
  });
}

void GroupIndex::Select(const QOR2DBagRep& bag, double top, double bottom, std::vector<std::uint32_t>& out) {
  Entry& entry = entries_[&bag];
  if (entry.childrenStamp != bag.GetChildrenStamp()) {
    Build(bag, entry);
  } else if (entry.stamp != bag.GetStamp()) {
    Refresh(bag, entry);
    entry.stamp = bag.GetStamp();
  }
  entry.seen = pass_;
  out.clear();
  if (std::isnan(top) || std::isnan(bottom)) {
    // No band to search (a view of no scale): every child, as a walk visits them.
    for (std::size_t i = 0; i < entry.children.size(); ++i) out.push_back(static_cast<std::uint32_t>(i));
    return;
  }
  // A banded child that meets the band starts no further than its reach above top; twice
  // the widest reach and a hair more cover the rounding of the reaches.
  const double from = top - 2 * entry.widest - std::abs(top) * 1e-12;
  auto it = std::lower_bound(entry.banded.begin(), entry.banded.end(), from,
                             [](const Banded& banded, double low) { return banded.low < low; });
  hits_.clear();
  for (; it != entry.banded.end() && it->low <= bottom; ++it)
    if (entry.children[it->position].reach.high >= top) hits_.push_back(it->position);
  std::sort(hits_.begin(), hits_.end());
  out.resize(entry.always.size() + hits_.size());
  std::merge(entry.always.begin(), entry.always.end(), hits_.begin(), hits_.end(), out.begin());
}

// The pen width of the outline in pixels; 0 for text without one. Qt draws a pen of width 0
// one pixel wide, and so do we.
double OutlineWidth(const QOR2DAnnotationTextRep& text) {
  const auto& second = text.GetSecondAttributes();
  if (text.GetStyle() != 1 || !second) return 0;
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

Placement Place(const QORTextShapeCache::Shape& shape, const QOR2DAnnotationTextRep& rep, const QORSceneView& view) {
  Placement place;
  place.fontScale =
      std::abs(static_cast<double>(rep.GetSize())) * view.scale / QORTextShapeCache::ReferencePixelSize;
  const double advance = shape.advance * place.fontScale;
  const double ascent = shape.ascent * place.fontScale;
  const double descent = shape.descent * place.fontScale;
  int anchor = static_cast<int>(rep.GetAnchor());
  if (anchor < 0 || anchor > 8) anchor = QORAnchorBaseLeft;
  const int column = anchor % 3;  // left, centre, right
  const int row = anchor / 3;     // top, base line, middle

  const QPointF at = view.ToPixel(rep.GetX(), rep.GetY());
  const double x = at.x() - advance * column / 2;
  double y = at.y();
  if (row == 0) y += ascent;
  if (row == 2) y += (ascent - descent) / 2;
  place.baseline = QPointF(x, y);
  place.rect = QRectF(x, y - ascent, advance, ascent + descent);
  return place;
}

struct PaintContext {
  QPainter& painter;
  const QORSceneView& view;
  QORTextShapeCache& cache;
  GroupIndex& index;
  QRectF visibleModel;
  QRectF picture;
  bool raster;   // glyphs from the glyph cache, outlines as filled paths
  bool sprites;  // and outlines as images, the device's pixels lying on whole logical ones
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

void PaintText(PaintContext& ctx, const QOR2DAnnotationTextRep& rep) {
  if (OutsideBand(rep, ctx.visibleModel)) return;
  const std::string& utf8 = rep.GetText().Utf8();
  if (utf8.empty()) return;
  const double pixels = std::abs(static_cast<double>(rep.GetSize())) * ctx.view.scale;
  if (!(pixels >= SmallestTextPixels)) return;
  const int style = rep.GetStyle();
  QORTextShapeCache::Shape& shape = ctx.cache.Measure(utf8, style == 2);
  const Placement place = Place(shape, rep, ctx.view);
  const double outlineWidth = OutlineWidth(rep);
  const double w = outlineWidth;
  if (!place.rect.adjusted(-w, -w, w, w).intersects(ctx.picture)) return;

  const auto& first = rep.GetFirstAttributes();
  const auto& second = rep.GetSecondAttributes();
  QColor fill = QORScenePainter::DefaultColor();
  if (rep.GetColorRGBA())
    fill = ToColor(*rep.GetColorRGBA());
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

void PaintRep(PaintContext& ctx, const QORRep* rep) {
  const Node node = Classify(rep);
  if (node.text) {
    PaintText(ctx, *node.text);
  } else if (node.bag) {
    const std::vector<QORRep*>& children = node.bag->GetChildren();
    if (children.size() < IndexedGroupSize) {
      for (const QORRep* child : children) PaintRep(ctx, child);
      return;
    }
    std::vector<std::uint32_t> visit;
    ctx.index.Select(*node.bag, ctx.visibleModel.top(), ctx.visibleModel.bottom(), visit);
    for (std::uint32_t i : visit) PaintRep(ctx, children[i]);
  } else if (node.custom) {
    PaintCustom(ctx, *node.custom);
  }
}

struct PickContext {
  const QORSceneView& view;
  QORTextShapeCache& cache;
  GroupIndex& index;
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
    const std::vector<QORRep*>& children = node.bag->GetChildren();
    if (children.size() < IndexedGroupSize) {
      for (const QORRep* child : children) PickRep(ctx, child, selectable);
      return;
    }
    std::vector<std::uint32_t> visit;
    ctx.index.Select(*node.bag, ctx.visibleModel.top(), ctx.visibleModel.bottom(), visit);
    for (std::uint32_t i : visit) PickRep(ctx, children[i], selectable);
  } else if (const auto* text = node.text) {
    if (!selectable || OutsideBand(*text, ctx.visibleModel) || text->GetText().Utf8().empty()) return;
    const QRectF rect = Place(ctx.cache.Measure(text->GetText().Utf8(), text->GetStyle() == 2), *text, ctx.view).rect;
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
  const CacheInUse cache;
  (*cache).BeginPaint();
  const QPaintEngine* engine = painter.paintEngine();
  const bool raster = engine && engine->type() == QPaintEngine::Raster;
  const QTransform device = painter.deviceTransform();
  const bool wholePixels = device.type() <= QTransform::TxTranslate && device.dx() == std::floor(device.dx()) &&
                           device.dy() == std::floor(device.dy());
  GroupIndex& index = GroupIndex::ForThisThread();
  index.BeginPass();
  PaintContext ctx{painter, view, *cache, index, view.VisibleModelRect(), picture, raster, raster && wholePixels};
  for (const QORRep* rep : viewer->GetReps()) PaintRep(ctx, rep);
  painter.restore();
  index.EndPass();
  (*cache).EndPaint();
}

QORRep* QORScenePainter::Pick(const QORNavigation2DViewer* viewer, const QORSceneView& view, const QPointF& pixel,
                              double tolerance) {
  if (!viewer) return nullptr;
  const CacheInUse cache;
  // Only the lines near the pointer need measuring: a band of the model around it.
  const QPointF at = view.ToModel(pixel);
  const double reach = (tolerance + 1) / view.scale;
  GroupIndex& index = GroupIndex::ForThisThread();
  index.BeginPass();
  PickContext ctx{view, *cache, index, QRectF(at.x() - reach, at.y() - reach, 2 * reach, 2 * reach), pixel,
                  tolerance};
  for (const QORRep* rep : viewer->GetReps()) PickRep(ctx, rep, nullptr);
  index.EndPass();
  (*cache).Trim();
  return ctx.found;
}

QORScenePainter::TextLayout QORScenePainter::LayoutText(const QOR2DAnnotationTextRep& text, const QORSceneView& view) {
  const CacheInUse cache;
  QORTextShapeCache::Shape& shape = (*cache).Measure(text.GetText().Utf8(), text.GetStyle() == 2);
  const Placement place = Place(shape, text, view);
  return TextLayout{shape.text, *shape.font, place.fontScale, place.baseline, place.rect};
}

std::optional<QRectF> QORScenePainter::ModelBounds(const QORNavigation2DViewer* viewer) {
  std::optional<QRectF> bounds;
  if (!viewer) return bounds;
  for (const QORRep* rep : viewer->GetReps()) BoundsOf(rep, bounds);
  return bounds;
}
