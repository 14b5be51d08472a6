#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vr/QORValueTrace.h"

class QColor;
class QPainter;

// Draws one event type's values over the last ten seconds as its trace holds them
// (QORValueTrace): a lane for each value, one above the other, each a line on its own scale
// between the smallest and largest value it took, labelled with its kind and index and that
// range; time runs along the bottom to end, the right edge. Render writes it whole to a PNG or
// SVG file by the name's extension (the file is replaced only once the picture is complete),
// as tall as its lanes need; Paint draws it on any device at any size, for a front end that
// shows it live. Neither touches the framework's objects, so either may run on any thread that
// may paint.
class QORValuesPicture {
 public:
  static constexpr int Width = 800;
  static constexpr int MinHeight = 400;

  // values: nothing when the type was never traced; name titles the picture then.
  static bool Render(const std::optional<QORValueTrace::Window>& values, const std::string& name, std::int64_t end,
                     const std::string& path, std::string* error);
  static void Paint(QPainter& painter, const QORValueTrace::Window* values, const std::string& name,
                    std::int64_t end, int width, int height);
  // Paint's two halves, for a front end that keeps the frame (the title, the axis, the lanes with
  // their labels and ranges) drawn while only the lines move: equal frames draw alike.
  struct Frame {
    std::string name;
    int width = 0, height = 0;
    bool any = false;  // values to draw
    int doubles = 0, integers = 0, booleans = 0;
    std::vector<std::pair<double, double>> ranges;  // each lane's smallest and largest, where shown
    int Lanes() const { return doubles + integers + booleans; }
    bool operator==(const Frame&) const = default;
  };
  static Frame FrameOf(const QORValueTrace::Window* values, const std::string& name, int width, int height);
  static void PaintFrame(QPainter& painter, const Frame& frame);
  static void PaintLines(QPainter& painter, const QORValueTrace::Window& values, const Frame& frame, std::int64_t end);
  // The file's height for so many lanes.
  static int HeightFor(int lanes);
  // Each lane's colour, the same in every picture of a type.
  static QColor LaneColor(int lane);
  // "double 0", "integer 2", "boolean 1".
  static std::string LaneName(const QORValueTrace::Window& values, int lane);
};
