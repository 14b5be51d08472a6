#pragma once
#include <string>

#include "vr/QORStreamStats.h"

class QPaintDevice;
class QPainter;

// Draws one stream's interval histogram, as its snapshot holds it (buckets, percentiles): bars
// over a logarithmic axis in milliseconds, counts up the side, the median, 95th and 99th
// percentiles marked. Render writes it whole to a PNG or SVG file by the name's extension
// (the file is replaced only once the picture is complete); Paint draws it on any device, for
// a front end that shows it live. Neither touches the framework's objects, so either may run
// on any thread that may paint.
class QORHistogramPicture {
 public:
  static constexpr int Width = 800;
  static constexpr int Height = 400;

  static bool Render(const QORStreamStats::Snapshot& stream, const std::string& path, std::string* error);
  static void Paint(QPainter& painter, const QORStreamStats::Snapshot& stream, int width, int height);
};
