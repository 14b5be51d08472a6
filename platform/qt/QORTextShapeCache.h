#pragma once
#include <QFont>
#include <QGlyphRun>
#include <QImage>
#include <QPainterPath>
#include <QPoint>
#include <QRawFont>
#include <QRgb>
#include <QString>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

// What the scene painter learns about a text once and reuses on every later paint: the
// string converted, its measures, its glyphs shaped and sized for the pixel size it is drawn
// at, and the stroked outline of outlined text. Texts are found by what they say and their
// font, never by the representation that shows them, because the panel destroys and
// re-creates its lines all the time.
//
// One cache serves the GUI thread and lives until the application ends; other threads get
// none and build what they paint as they go. Entries a paint did not use are let go once the
// cache holds more than it should, so that zooming over a large catalogue cannot grow it
// without end.
class QORTextShapeCache {
 public:
  // Glyphs are measured at one reference size and scaled to the view, so that text grows
  // smoothly with the zoom and measures the same on every device (QFont's pixel sizes are
  // whole numbers, and point sizes depend on the device's resolution).
  static constexpr int ReferencePixelSize = 64;
  // Outlines are rendered at this many positions per pixel, each way.
  static constexpr int SpritePhases = 4;

  // An outline rendered once, ready to be blended at its base line. origin is where the
  // image's top left corner goes, relative to the whole pixel of the base line.
  struct Sprite {
    int phaseX = 0;
    int phaseY = 0;
    QRgb color = 0;
    QImage image;
    QPoint origin;
  };

  // A text at one pixel size: glyphs and outline in pixels, the base line's left end at 0, 0.
  struct Rendering {
    double fontScale = 0;
    double outlineWidth = 0;
    // Empty when the text does not shape into a single line; it is then drawn as text.
    std::vector<QGlyphRun> runs;
    QPainterPath outline;  // filled, not stroked; empty without an outline
    std::vector<Sprite> sprites;
    std::uint64_t lastUsed = 0;
  };

  struct Shape {
    QString text;
    const QFont* font = nullptr;
    // At the reference size.
    double advance = 0;
    double ascent = 0;
    double descent = 0;
    std::optional<QPainterPath> path;  // the glyph outlines, made when first asked for
    std::vector<Rendering> renderings;
    std::uint64_t lastUsed = 0;
  };

  // The GUI thread's cache, made on first use; null on any other thread or without an
  // application.
  static QORTextShapeCache* ForThisThread();

  QORTextShapeCache();
  ~QORTextShapeCache();
  QORTextShapeCache(const QORTextShapeCache&) = delete;
  QORTextShapeCache& operator=(const QORTextShapeCache&) = delete;

  // A paint uses the cache between these two; what it did not use may go at EndPaint.
  void BeginPaint() { ++frame_; }
  void EndPaint();

  // The returned shape stays valid until the next EndPaint or Trim.
  Shape& Measure(const std::string& utf8, bool bold);
  const QPainterPath& ReferencePath(Shape& shape);
  Rendering& Render(Shape& shape, double fontScale, double outlineWidth);
  const Sprite& OutlineSprite(Rendering& rendering, int phaseX, int phaseY, QRgb color);
  // Drops what the latest paint did not use while more than the limits are kept.
  void Trim();

  std::size_t ShapeCount() const { return shapes_[0].size() + shapes_[1].size(); }

 private:
  QRawFont Resized(const QRawFont& font, double pixelSize);

  // Enough for every line of a few screens of catalogue at a few zoom levels.
  static constexpr std::size_t MaxShapes = 2048;
  static constexpr std::size_t MaxRenderings = 3;  // zoom levels kept per text
  static constexpr std::size_t MaxSprites = 4;     // positions kept per outlined text
  static constexpr std::size_t MaxFonts = 32;

  struct ResizedFont {
    QRawFont from;
    double pixelSize;
    QRawFont font;
    std::uint64_t lastUsed;
  };

  QFont plain_;
  QFont bold_;
  double ascent_[2];
  double descent_[2];
  std::unordered_map<std::string, Shape> shapes_[2];  // plain, bold
  std::vector<ResizedFont> fonts_;
  std::uint64_t frame_ = 1;
};
