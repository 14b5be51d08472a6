/*
 * Draws a ten-second window of binned values as stacked lanes, in two layers. FrameOf reduces the
 * window to what the still layer depends on, PaintFrame draws that layer, and PaintLines strokes
 * the data over it. Paint runs them in that order, because PaintFrame fills the whole area with
 * white and would wipe out lines drawn before it. Both layers take their geometry from PlotOf and
 * LaneBox, so the lines land in their boxes only when both are given the same frame size and lane
 * count.
 */
#include "frontend/QORValuesPicture.h"

#include <QColor>
#include <QFontMetrics>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>
#include <algorithm>
#include <cmath>
#include <limits>

#include "qt/QORViewerPicture.h"

namespace {
const QColor Axis(60, 60, 60);
const QColor Grid(225, 225, 225);
constexpr int Top = 34;       // under the title
constexpr int Bottom = 30;    // the time axis
constexpr int Left = 150;     // the lanes' labels
constexpr int Right = 16;
constexpr int LaneGap = 6;
constexpr int FileLaneHeight = 48;

QString Figure(double value) { return QString::number(value, 'g', 4); }

// A lane's range: what it took, widened where it took one value only, so that the line sits
// in the middle rather than on an edge.
std::pair<double, double> Range(const QORValueTrace::Window& values, int lane) {
  // Starts inverted, so a lane without a counted bin comes back as (+inf, -inf); PaintFrame and
  // PaintLines recognise it by a low that is not finite.
  double low = std::numeric_limits<double>::infinity(), high = -low;
  for (int bin = 0; bin < QORValueTrace::Bins; ++bin) {
    const QORValueTrace::Cell& cell = values.At(bin, lane);
    if (cell.count == 0) continue;
    low = std::min(low, cell.min);
    high = std::max(high, cell.max);
  }
  return {low, high};
}

void PaintTimeAxis(QPainter& painter, const QRectF& plot) {
  // Every two seconds, from ten seconds ago to the end.
  for (int s = 0; s <= 10; s += 2) {
    // s counts seconds back from the right edge: in a plot 634 wide starting at 150, "-2 s" falls
    // at 150 + 634 * 0.8 = 657.2.
    const double x = plot.left() + plot.width() * (10 - s) / 10.0;
    painter.setPen(Grid);
    painter.drawLine(QPointF(x, plot.top()), QPointF(x, plot.bottom()));
    painter.setPen(Axis);
    painter.drawLine(QPointF(x, plot.bottom()), QPointF(x, plot.bottom() + 4));
    painter.drawText(QRectF(x - 30, plot.bottom() + 5, 60, 14), Qt::AlignHCenter,
                     s == 0 ? QStringLiteral("now") : QStringLiteral("-%1 s").arg(s));
  }
}

// The lane's line through its bins, so that what each pixel's column held is drawn.
QPolygonF LanePoints(const QORValueTrace::Window& values, int lane, std::int64_t end, const QRectF& box, double low,
                     double high) {
  QPolygonF points;
  const double span = high - low;
  // Device y grows downwards, so values are measured up from the bottom: with low 2 and high 4, a
  // 3 sits at half height. The span must not be zero, which PaintLines sees to by padding flat
  // lanes.
  auto y = [&](double v) { return box.bottom() - (v - low) / span * box.height(); };
  const std::int64_t from = end - QORValueTrace::SpanNanos;
  for (int bin = 0; bin < QORValueTrace::Bins; ++bin) {
    const QORValueTrace::Cell& cell = values.At(bin, lane);
    if (cell.count == 0) continue;
    // The bin's middle stands for all its events, whenever in the bin they came.
    const std::int64_t at = values.firstBin + bin * QORValueTrace::BinNanos + QORValueTrace::BinNanos / 2;
    // The newest bin may have its middle past end while it is still filling, so one bin's length
    // of overshoot is let through; without it the line would lag behind the right edge.
    if (at < from || at > end + QORValueTrace::BinNanos) continue;
    const double x = box.left() + static_cast<double>(at - from) / static_cast<double>(QORValueTrace::SpanNanos) * box.width();
    if (cell.count == 1) {
      points << QPointF(x, y(cell.first));
      continue;
    }
    // A bin is a pixel's column or less: its stroke from one extreme to the other, the one
    // nearer its first value first, covers every point its events put there.
    const bool rising = cell.last >= cell.first;
    // With first 2, last 5, min 1 and max 6 the bin rises and gives 1 then 6; with first and last
    // swapped it gives 6 then 1. Both points share one x, so the stroke is vertical and the
    // polyline joins it to the next bin that has events.
    points << QPointF(x, y(rising ? cell.min : cell.max)) << QPointF(x, y(rising ? cell.max : cell.min));
  }
  return points;
}
}  // namespace

// Seven lanes need 34 + 30 + 7 * 48 = 400, just MinHeight; an eighth makes the picture 448 high.
int QORValuesPicture::HeightFor(int lanes) { return std::max(MinHeight, Top + Bottom + lanes * FileLaneHeight); }

QColor QORValuesPicture::LaneColor(int lane) {
  static const QColor palette[] = {{31, 119, 180}, {214, 39, 40},  {44, 160, 44},  {148, 103, 189},
                                   {255, 127, 14}, {23, 190, 207}, {140, 86, 75},  {227, 119, 194},
                                   {127, 127, 127}, {188, 189, 34}};
  constexpr int count = static_cast<int>(sizeof palette / sizeof palette[0]);
  // Lane 12 takes palette[2] at darker(140), lane 22 the same colour at darker(180).
  const QColor base = palette[lane % count];
  // Past the palette, darker rounds of it: neighbours still differ.
  return lane < count ? base : base.darker(100 + 40 * (lane / count));
}

// Lanes run doubles first, then integers, then booleans: with 2 doubles and 3 integers, lane 4 is
// "integer 2" and lane 5 "boolean 0". Only the counts of values are read, so a Window without
// cells will do.
std::string QORValuesPicture::LaneName(const QORValueTrace::Window& values, int lane) {
  if (lane < values.doubles) return "double " + std::to_string(lane);
  lane -= values.doubles;
  if (lane < values.integers) return "integer " + std::to_string(lane);
  return "boolean " + std::to_string(lane - values.integers);
}

QORValuesPicture::Frame QORValuesPicture::FrameOf(const QORValueTrace::Window* values, const std::string& name,
                                                  int width, int height) {
  Frame frame;
  frame.name = name;
  frame.width = width;
  frame.height = height;
  frame.any = values && !values->cells.empty() && values->events > 0;
  // A frame without values carries only its name and size, so such frames stay equal until one of
  // those changes.
  if (!frame.any) return frame;
  frame.doubles = values->doubles;
  frame.integers = values->integers;
  frame.booleans = values->booleans;
  // The ranges are the frame's only where its lanes have room to say them.
  QFont font;
  font.setPixelSize(12);
  const double laneHeight = static_cast<double>(height - Top - Bottom) / std::max(values->Lanes(), 1);
  // A label takes two lines of text, name and range. In lower lanes the ranges stay empty, so that
  // numbers nobody sees do not make one frame differ from the next and force a repaint.
  if (laneHeight >= 2 * QFontMetrics(font).height())
    for (int lane = 0; lane < values->Lanes(); ++lane) frame.ranges.push_back(Range(*values, lane));
  return frame;
}

namespace {
QRectF PlotOf(const QORValuesPicture::Frame& frame) {
  return QRectF(Left, Top, frame.width - Left - Right, frame.height - Top - Bottom);
}
// Half the gap goes above the box and half below: a lane 48 high gets a box 42 high, starting 3
// down. With very many lanes the height stops at 1 instead of going negative. lanes must not be
// zero; both painters return before that.
QRectF LaneBox(const QRectF& plot, int lanes, int lane) {
  const double laneHeight = plot.height() / lanes;
  return QRectF(plot.left(), plot.top() + lane * laneHeight + LaneGap / 2.0, plot.width(),
                std::max(laneHeight - LaneGap, 1.0));
}
QFont FontOf(QPainter& painter) {
  QFont font = painter.font();
  // The same pixel size FrameOf measures with when it decides whether ranges fit.
  font.setPixelSize(12);
  return font;
}
}  // namespace

// Takes its content from the Frame alone, which is what lets a caller compare frames instead of
// repainting. Anything new drawn here has to become a field of Frame too, or a kept picture would
// go stale.
void QORValuesPicture::PaintFrame(QPainter& painter, const Frame& frame) {
  painter.setRenderHint(QPainter::Antialiasing, true);
  painter.fillRect(QRect(0, 0, frame.width, frame.height), Qt::white);
  const QFont font = FontOf(painter);
  painter.setFont(font);
  const QFontMetrics metrics(font);

  const int lanes = frame.Lanes();
  QString title = QString::fromStdString(frame.name.empty() ? std::string("(nothing watched)") : frame.name) +
                  QStringLiteral(": ");
  if (!frame.any)
    title += QStringLiteral("no values in the last 10 s");
  else
    title += QString::number(lanes) + (lanes == 1 ? QStringLiteral(" value") : QStringLiteral(" values")) +
             QStringLiteral(" over the last 10 s");
  painter.setPen(Axis);
  painter.drawText(QRectF(12, 6, frame.width - 24, 20), Qt::AlignLeft | Qt::AlignVCenter, title);

  const QRectF plot = PlotOf(frame);
  PaintTimeAxis(painter, plot);
  painter.setPen(Axis);
  painter.setBrush(Qt::NoBrush);
  // Leaves before the division by lanes below.
  if (!frame.any || lanes == 0) {
    painter.drawRect(plot);
    return;
  }
  QORValueTrace::Window shape;  // for the lanes' names
  shape.doubles = frame.doubles;
  shape.integers = frame.integers;
  shape.booleans = frame.booleans;
  const double laneHeight = plot.height() / lanes;
  for (int lane = 0; lane < lanes; ++lane) {
    const QRectF box = LaneBox(plot, lanes, lane);
    painter.setPen(Grid);
    painter.drawRect(box);
    // Labels where the lane has the room: its name, and its range under it.
    if (laneHeight < metrics.height()) continue;
    painter.setPen(LaneColor(lane));
    painter.drawText(QRectF(8, box.top(), Left - 14, metrics.height()), Qt::AlignLeft | Qt::AlignTop,
                     QString::fromStdString(LaneName(shape, lane)));
    // ranges holds either one entry for each lane or none at all, the latter when FrameOf found
    // the lanes too low.
    if (static_cast<std::size_t>(lane) >= frame.ranges.size()) continue;
    const auto [low, high] = frame.ranges[static_cast<std::size_t>(lane)];
    if (!std::isfinite(low)) continue;
    painter.setPen(Axis);
    painter.drawText(QRectF(8, box.top() + metrics.height(), Left - 14, metrics.height()), Qt::AlignLeft | Qt::AlignTop,
                     Figure(low) + QStringLiteral(" … ") + Figure(high));
  }
}

void QORValuesPicture::PaintLines(QPainter& painter, const QORValueTrace::Window& values, const Frame& frame,
                                  std::int64_t end) {
  const int lanes = frame.Lanes();
  // A kept frame can be older than the values. If their lane counts differ, the boxes no longer
  // match the lanes, so nothing is drawn.
  if (!frame.any || lanes == 0 || lanes != values.Lanes()) return;
  // Cosmetic pens, not antialiased: one pixel wide, the fast way to stroke thousands of points.
  painter.setRenderHint(QPainter::Antialiasing, false);
  const QRectF plot = PlotOf(frame);
  for (int lane = 0; lane < lanes; ++lane) {
    // Worked out from the values again, since frame.ranges is empty when the lanes are low.
    auto [low, high] = Range(values, lane);
    if (!std::isfinite(low)) continue;  // nothing finite in view
    // A flat lane is widened about its value, which also keeps the span in LanePoints from being
    // zero: a constant 50 is drawn on 45 to 55, a constant 0 on -1 to 1.
    if (high - low <= std::abs(high) * 1e-12) {
      const double pad = std::max(std::abs(low) * 0.1, 1.0);
      low -= pad;
      high += pad;
    }
    const QPolygonF points = LanePoints(values, lane, end, LaneBox(plot, lanes, lane).adjusted(0, 2, 0, -2), low, high);
    painter.setPen(QPen(LaneColor(lane), 0));
    // A polyline needs two points to show anything, so a lone value becomes a dot.
    if (points.size() == 1)
      painter.drawEllipse(points.front(), 1.5, 1.5);
    else
      painter.drawPolyline(points);
  }
  painter.setRenderHint(QPainter::Antialiasing, true);
}

void QORValuesPicture::Paint(QPainter& painter, const QORValueTrace::Window* values, const std::string& name,
                             std::int64_t end, int width, int height) {
  const Frame frame = FrameOf(values, name, width, height);
  PaintFrame(painter, frame);
  // Without a window the frame is still painted, and says that there are no values.
  if (values) PaintLines(painter, *values, frame, end);
}

bool QORValuesPicture::Render(const std::optional<QORValueTrace::Window>& values, const std::string& name,
                              std::int64_t end, const std::string& path, std::string* error) {
  // No window counts as no lanes, which gives MinHeight.
  const int height = HeightFor(values ? values->Lanes() : 0);
  return QORViewerPicture::Write(path, QSize(Width, height), QString::fromStdString(name) + QStringLiteral(" values"),
                                 "draw", [&](QPainter& painter) { Paint(painter, values ? &*values : nullptr, name, end, Width, height); },
                                 error);
}
