#include "frontend/QORHistogramPicture.h"

#include <QBuffer>
#include <QFileInfo>
#include <QFontMetrics>
#include <QImage>
#include <QPainter>
#include <QSvgGenerator>
#include <algorithm>
#include <cmath>

#include "qt/QORViewerPicture.h"

namespace {
constexpr double NanosPerMs = 1e6;
const QColor Bars(58, 110, 165);
const QColor Axis(60, 60, 60);
const QColor Grid(225, 225, 225);

// The 1-2-5 series (..., 0.5, 1, 2, 5, 10, ...) around a value.
double SeriesAtMost(double value) {
  const double decade = std::pow(10.0, std::floor(std::log10(value)));
  for (double m : {5.0, 2.0, 1.0})
    if (m * decade <= value * 1.000001) return m * decade;
  return decade;
}
double SeriesAtLeast(double value) {
  const double decade = std::pow(10.0, std::floor(std::log10(value)));
  for (double m : {1.0, 2.0, 5.0, 10.0})
    if (m * decade >= value * 0.999999) return m * decade;
  return 10 * decade;
}

QString Millis(std::int64_t nanos) {
  const double ms = static_cast<double>(nanos) / NanosPerMs;
  return QString::number(ms, 'f', ms < 10 ? 2 : (ms < 1000 ? 1 : 0)) + " ms";
}

// 1, 2 or 5 times a power of ten, at least value.
std::int64_t NiceCeiling(std::int64_t value) {
  std::int64_t step = 1;
  while (true) {
    for (std::int64_t m : {1, 2, 5})
      if (m * step >= value) return m * step;
    step *= 10;
  }
}

// Where the open-ended last bucket ends on the axis: just past the longest interval.
std::int64_t BucketEnd(const QORStreamStats::Snapshot& stream, const QORStreamStats::Bucket& b) {
  return b.to > QORIntervalHistogram::Highest ? std::max<std::int64_t>(stream.max, b.from) * 11 / 10 : b.to;
}

// Where a stream's figures land in the plot: intervals along a logarithmic axis in
// milliseconds, counts up a linear one.
struct Axes {
  QRectF plot;
  double low = 0, high = 0;  // milliseconds, both of the 1-2-5 series
  double span = 0;           // decades from low to high
  std::int64_t top = 0;      // the count at the top, a round number

  // The axis spans what was seen with some room, from and to values of the 1-2-5 series; the
  // first fine bucket, which starts at zero, starts at the axis.
  static Axes Fit(const QORStreamStats::Snapshot& stream, const QRectF& plot) {
    Axes axes;
    axes.plot = plot;
    const double lowestMs = std::max(static_cast<double>(stream.buckets.front().from) / NanosPerMs, 0.01);
    const double highestMs = static_cast<double>(BucketEnd(stream, stream.buckets.back())) / NanosPerMs;
    axes.low = SeriesAtMost(lowestMs / 1.2);
    axes.high = SeriesAtLeast(std::max(highestMs * 1.2, axes.low * 2.5));
    axes.span = std::log10(axes.high) - std::log10(axes.low);
    std::int64_t most = 0;
    for (const auto& b : stream.buckets) most = std::max(most, b.count);
    axes.top = NiceCeiling(most);
    return axes;
  }
  double X(double ms) const {
    const double at = (std::log10(std::max(ms, 1e-9)) - std::log10(low)) / span;
    return plot.left() + std::clamp(at, 0.0, 1.0) * plot.width();
  }
  double Y(double count) const { return plot.bottom() - count / static_cast<double>(top) * plot.height(); }
};

void PaintTitle(QPainter& painter, const QORStreamStats::Snapshot& stream, int width) {
  const QString name = QString::fromStdString(stream.name.empty() ? std::string("(nothing watched)") : stream.name);
  QString title = name + QStringLiteral(": ");
  if (stream.intervals == 0)
    title += QStringLiteral("no intervals");
  else
    title += QString::number(stream.intervals) + QStringLiteral(" intervals, mean ") +
             Millis(static_cast<std::int64_t>(stream.mean)) + QStringLiteral(", max ") + Millis(stream.max);
  painter.setPen(Axis);
  painter.drawText(QRectF(12, 6, width - 24, 20), Qt::AlignLeft | Qt::AlignVCenter, title);
}

void PaintAxisNames(QPainter& painter, const QRectF& plot) {
  painter.setPen(Axis);
  painter.drawText(QRectF(plot.left(), plot.bottom() + 24, plot.width(), 20), Qt::AlignHCenter, "interval (ms)");
  painter.save();
  painter.translate(16, plot.center().y());
  painter.rotate(-90);
  painter.drawText(QRectF(-60, -8, 120, 16), Qt::AlignCenter, "count");
  painter.restore();
}

// Five steps of the count, a grid line and a label each.
void PaintCountGrid(QPainter& painter, const Axes& axes) {
  const QRectF& plot = axes.plot;
  for (int i = 0; i <= 5; ++i) {
    const double count = static_cast<double>(axes.top) * i / 5;
    painter.setPen(Grid);
    painter.drawLine(QPointF(plot.left(), axes.Y(count)), QPointF(plot.right(), axes.Y(count)));
    painter.setPen(Axis);
    painter.drawText(QRectF(0, axes.Y(count) - 8, plot.left() - 6, 16), Qt::AlignRight | Qt::AlignVCenter,
                     QString::number(count, 'g', 6));
  }
}

// Labelled ticks on the 1-2-5 series, short ones on every whole multiple of a decade.
void PaintIntervalTicks(QPainter& painter, const Axes& axes) {
  const QRectF& plot = axes.plot;
  for (int d = static_cast<int>(std::floor(std::log10(axes.low))); std::pow(10.0, d) <= axes.high; ++d) {
    for (int m = 1; m <= 9; ++m) {
      const double value = m * std::pow(10.0, d);
      if (value < axes.low * 0.999 || value > axes.high * 1.001) continue;
      const double at = axes.X(value);
      const bool labelled = m == 1 || m == 2 || m == 5;
      if (labelled) {
        painter.setPen(Grid);
        painter.drawLine(QPointF(at, plot.top()), QPointF(at, plot.bottom()));
        painter.setPen(Axis);
        painter.drawText(QRectF(at - 40, plot.bottom() + 6, 80, 16), Qt::AlignHCenter, QString::number(value, 'g', 6));
      }
      painter.setPen(Axis);
      painter.drawLine(QPointF(at, plot.bottom()), QPointF(at, plot.bottom() + (labelled ? 5 : 3)));
    }
  }
}

// The bars, then the plot's frame over them.
void PaintBars(QPainter& painter, const QORStreamStats::Snapshot& stream, const Axes& axes) {
  const QRectF& plot = axes.plot;
  // Each bar at least a pixel wide so that a lone bucket shows,
  painter.setRenderHint(QPainter::Antialiasing, false);
  painter.setPen(Qt::NoPen);
  painter.setBrush(Bars);
  for (const auto& b : stream.buckets) {
    const double left = axes.X(static_cast<double>(b.from) / NanosPerMs);
    const double right = std::max(axes.X(static_cast<double>(BucketEnd(stream, b)) / NanosPerMs), left + 1);
    // and at least a pixel high, so that a single long interval among hundreds shows too.
    const double height = std::max(plot.bottom() - axes.Y(static_cast<double>(b.count)), 1.0);
    painter.drawRect(QRectF(left, plot.bottom() - height, right - left, height));
  }
  painter.setRenderHint(QPainter::Antialiasing, true);
  painter.setBrush(Qt::NoBrush);
  painter.setPen(Axis);
  painter.drawRect(plot);
}

// The percentiles, labelled in a row above the plot, their lines dashed.
void PaintPercentiles(QPainter& painter, const QFontMetrics& metrics, const QORStreamStats::Snapshot& stream,
                      const Axes& axes, int width) {
  struct Mark {
    const char* label;
    std::int64_t nanos;
    QColor color;
  };
  const Mark marks[] = {{"p50", stream.p50, QColor(30, 140, 60)},
                        {"p95", stream.p95, QColor(220, 130, 0)},
                        {"p99", stream.p99, QColor(200, 30, 30)}};
  const QRectF& plot = axes.plot;
  double labelRight = plot.left() - 1e9;
  int row = 0;
  for (const Mark& mark : marks) {
    const double at = axes.X(static_cast<double>(mark.nanos) / NanosPerMs);
    QPen pen(mark.color, 1.5, Qt::DashLine);
    painter.setPen(pen);
    painter.drawLine(QPointF(at, plot.top()), QPointF(at, plot.bottom()));
    const QString text = QString::fromLatin1(mark.label) + QStringLiteral(" ") + Millis(mark.nanos);
    const double textWidth = metrics.horizontalAdvance(text) + 8;
    const double left = std::clamp(at - textWidth / 2, 0.0, width - textWidth);
    row = left < labelRight ? row + 1 : 0;  // a label that would overlap the last steps down a line
    labelRight = left + textWidth;
    painter.setPen(mark.color);
    painter.drawText(QRectF(left, 28 + row * 14, textWidth, 14), Qt::AlignCenter, text);
  }
}
}  // namespace

void QORHistogramPicture::Paint(QPainter& painter, const QORStreamStats::Snapshot& stream, int width, int height) {
  painter.setRenderHint(QPainter::Antialiasing, true);
  painter.fillRect(QRect(0, 0, width, height), Qt::white);
  QFont font = painter.font();
  font.setPixelSize(12);
  painter.setFont(font);
  const QFontMetrics metrics(font);

  PaintTitle(painter, stream, width);
  const QRectF plot(64, 72, width - 64 - 24, height - 72 - 52);
  PaintAxisNames(painter, plot);
  if (stream.buckets.empty()) {
    painter.drawRect(plot);
    return;
  }
  const Axes axes = Axes::Fit(stream, plot);
  PaintCountGrid(painter, axes);
  PaintIntervalTicks(painter, axes);
  PaintBars(painter, stream, axes);
  PaintPercentiles(painter, metrics, stream, axes, width);
}

bool QORHistogramPicture::Render(const QORStreamStats::Snapshot& stream, const std::string& path, std::string* error) {
  return QORViewerPicture::Write(path, QSize(Width, Height), QString::fromStdString(stream.name) + QStringLiteral(" intervals"),
                                 "draw", [&](QPainter& painter) { Paint(painter, stream, Width, Height); }, error);
}
