/*
 * Keeps measured, shaped and outlined text between paints, so that a string drawn again need not
 * be laid out again. A text is measured once per weight at the reference size; Render then derives
 * glyph runs and an outline path for one scale and outline width, and OutlineSprite rasterises
 * that outline for one subpixel offset and colour. Uses of shapes, renderings and resized fonts
 * are stamped with frame_, which decides what is dropped when a limit is reached. One instance
 * serves the GUI thread and is deleted with the application.
 */
#include "qt/QORTextShapeCache.h"

#include <QCoreApplication>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QPainter>
#include <QPainterPathStroker>
#include <QTextLayout>
#include <QThread>
#include <QTransform>
#include <algorithm>
#include <cmath>

namespace {

// Returns the pointer by reference, so that ForThisThread can fill it and ReleaseShared can reset
// it.
QORTextShapeCache*& Shared() {
  static QORTextShapeCache* cache = nullptr;
  return cache;
}

// Called from the application's destructor: the fonts and glyphs must go while Qt's font
// machinery is still there.
void ReleaseShared() {
  delete Shared();
  Shared() = nullptr;
}

QFont MakeFont(bool bold) {
  QFont font(QStringLiteral("DejaVu Sans"));
  font.setStyleHint(QFont::SansSerif);
  font.setPixelSize(QORTextShapeCache::ReferencePixelSize);
  // Hinting snaps glyphs to the reference grid, which no longer matches once scaled, and
  // the outline of outlined text would drift from the filled glyphs.
  font.setHintingPreference(QFont::PreferNoHinting);
  font.setBold(bold);
  return font;
}

// Ties go to the entry found first, and an empty list is left alone. References to entries taken
// before the call must not be used after it.
template <class Entries>
void DropLeastRecent(Entries& entries) {
  auto oldest = std::min_element(entries.begin(), entries.end(),
                                 [](const auto& a, const auto& b) { return a.lastUsed < b.lastUsed; });
  if (oldest != entries.end()) entries.erase(oldest);
}

}  // namespace

// Null off the application's thread, and also when there is no application or it is not a GUI one,
// since the cast then yields null; callers need a way to draw without the cache.
QORTextShapeCache* QORTextShapeCache::ForThisThread() {
  const QCoreApplication* application = QCoreApplication::instance();
  if (!qobject_cast<const QGuiApplication*>(application) || QThread::currentThread() != application->thread())
    return nullptr;
  if (!Shared()) {
    Shared() = new QORTextShapeCache;
    qAddPostRoutine(ReleaseShared);
  }
  return Shared();
}

QORTextShapeCache::QORTextShapeCache() : plain_(MakeFont(false)), bold_(MakeFont(true)) {
  const QFontMetricsF plain(plain_);
  const QFontMetricsF bold(bold_);
  ascent_[0] = plain.ascent();
  descent_[0] = plain.descent();
  ascent_[1] = bold.ascent();
  descent_[1] = bold.descent();
}

QORTextShapeCache::~QORTextShapeCache() = default;

void QORTextShapeCache::EndPaint() { Trim(); }

QORTextShapeCache::Shape& QORTextShapeCache::Measure(const std::string& utf8, bool bold) {
  auto& shapes = shapes_[bold ? 1 : 0];
  auto found = shapes.find(utf8);
  if (found == shapes.end()) {
    Shape shape;
    shape.text = QString::fromStdString(utf8);
    // Points into this cache's own members, so a shape must not outlive the cache.
    shape.font = bold ? &bold_ : &plain_;
    shape.advance = QFontMetricsF(*shape.font).horizontalAdvance(shape.text);
    shape.ascent = ascent_[bold ? 1 : 0];
    shape.descent = descent_[bold ? 1 : 0];
    found = shapes.emplace(utf8, std::move(shape)).first;
  }
  found->second.lastUsed = frame_;
  return found->second;
}

// Made on first need, because only outlined text uses it. The baseline starts at (0, 0), in
// reference pixels.
const QPainterPath& QORTextShapeCache::ReferencePath(Shape& shape) {
  if (!shape.path) {
    shape.path.emplace();
    shape.path->addText(0, 0, *shape.font, shape.text);
  }
  return *shape.path;
}

// Scale and width are matched exactly, so a continuous zoom adds a rendering per step until
// MaxRenderings. The result may be dropped by a later Render of the same shape.
QORTextShapeCache::Rendering& QORTextShapeCache::Render(Shape& shape, double fontScale, double outlineWidth) {
  for (Rendering& rendering : shape.renderings)
    if (rendering.fontScale == fontScale && rendering.outlineWidth == outlineWidth) {
      rendering.lastUsed = frame_;
      return rendering;
    }
  if (shape.renderings.size() >= MaxRenderings) DropLeastRecent(shape.renderings);

  Rendering rendering;
  rendering.fontScale = fontScale;
  rendering.outlineWidth = outlineWidth;
  rendering.lastUsed = frame_;

  // Shaped as QPainter::drawText shapes a string, so that the glyphs and their advances are
  // the ones a vector picture gets; only a text that breaks into lines is left to drawText.
  QTextLayout layout(shape.text, *shape.font);
  QTextOption option;
  option.setWrapMode(QTextOption::NoWrap);
  layout.setTextOption(option);
  layout.beginLayout();
  QTextLine line = layout.createLine();
  bool single = false;
  if (line.isValid()) {
    line.setPosition(QPointF(0, 0));
    // A second valid line means the text breaks; runs then stays empty.
    single = !layout.createLine().isValid();
  }
  layout.endLayout();
  if (single) {
    const double baseline = line.ascent();
    for (QGlyphRun run : line.glyphRuns()) {
      const QRawFont from = run.rawFont();
      QList<QPointF> positions = run.positions();
      // Layout positions count from the line's top; this makes them relative to the baseline and
      // scales them. With an ascent of 30 and a scale of 0.5, a glyph at (40, 30) lands at (20,
      // 0).
      for (QPointF& at : positions) at = QPointF(at.x() * fontScale, (at.y() - baseline) * fontScale);
      run.setRawFont(Resized(from, from.pixelSize() * fontScale));
      run.setPositions(positions);
      rendering.runs.push_back(std::move(run));
    }
  }

  if (outlineWidth > 0) {
    QPainterPathStroker stroker;
    stroker.setWidth(outlineWidth);
    stroker.setJoinStyle(Qt::RoundJoin);
    // The path is scaled before it is stroked, so outlineWidth is in final pixels whatever the
    // scale: a width of 3 reaches 1.5 to each side of the glyph's edge.
    rendering.outline = stroker.createStroke(QTransform::fromScale(fontScale, fontScale).map(ReferencePath(shape)));
  }
  shape.renderings.push_back(std::move(rendering));
  return shape.renderings.back();
}

const QORTextShapeCache::Sprite& QORTextShapeCache::OutlineSprite(Rendering& rendering, int phaseX, int phaseY,
                                                                  QRgb color) {
  for (const Sprite& sprite : rendering.sprites)
    if (sprite.phaseX == phaseX && sprite.phaseY == phaseY && sprite.color == color) return sprite;
  // Drops the sprite made first, however recently it was used.
  if (rendering.sprites.size() >= MaxSprites) rendering.sprites.erase(rendering.sprites.begin());

  Sprite sprite;
  sprite.phaseX = phaseX;
  sprite.phaseY = phaseY;
  sprite.color = color;
  const QPointF phase(static_cast<double>(phaseX) / SpritePhases, static_cast<double>(phaseY) / SpritePhases);
  const QRectF bounds = rendering.outline.boundingRect().translated(phase);
  // A pixel of margin each side for the antialiased edge.
  const QPoint topLeft(static_cast<int>(std::floor(bounds.left())) - 1, static_cast<int>(std::floor(bounds.top())) - 1);
  // A left edge at -2.3 gives -4 and a right edge at 10.2 gives 12, so the image is 16 pixels
  // wide.
  const QPoint bottomRight(static_cast<int>(std::ceil(bounds.right())) + 1,
                           static_cast<int>(std::ceil(bounds.bottom())) + 1);
  // Where the image's corner lies relative to the whole pixel of the text's start; the fraction is
  // already drawn into the image.
  sprite.origin = topLeft;
  sprite.image = QImage(bottomRight.x() - topLeft.x(), bottomRight.y() - topLeft.y(),
                        QImage::Format_ARGB32_Premultiplied);
  sprite.image.fill(Qt::transparent);
  QPainter painter(&sprite.image);
  painter.setRenderHint(QPainter::Antialiasing, true);
  painter.translate(phase - QPointF(topLeft));
  painter.fillPath(rendering.outline, QColor::fromRgba(color));
  // The painter must let go of the image before the sprite is moved into the list.
  painter.end();
  rendering.sprites.push_back(std::move(sprite));
  return rendering.sprites.back();
}

// Does nothing up to MaxShapes. Above it, shapes not stamped with the current frame_ go first, so
// a reference from Measure must not be kept past EndPaint.
void QORTextShapeCache::Trim() {
  if (ShapeCount() <= MaxShapes) return;
  for (auto& shapes : shapes_)
    for (auto it = shapes.begin(); it != shapes.end();)
      it = it->second.lastUsed == frame_ ? std::next(it) : shapes.erase(it);
  // A paint that used more than the limit (a whole catalogue at a glance) keeps no more of it.
  for (auto& shapes : shapes_)
    while (ShapeCount() > MaxShapes && !shapes.empty()) shapes.erase(shapes.begin());
}

QRawFont QORTextShapeCache::Resized(const QRawFont& from, double pixelSize) {
  // Shared by every text at this size, so that they share one glyph cache as well.
  for (ResizedFont& entry : fonts_)
    if (entry.pixelSize == pixelSize && entry.from == from) {
      entry.lastUsed = frame_;
      return entry.font;
    }
  if (fonts_.size() >= MaxFonts) DropLeastRecent(fonts_);
  // A copy, so that resizing leaves the caller's font and the lookup key at their own size.
  QRawFont font = from;
  font.setPixelSize(pixelSize);
  fonts_.push_back({from, pixelSize, font, frame_});
  return font;
}
