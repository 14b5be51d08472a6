#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "vis/QORManipulator.h"
#include "qt/QORScenePicture.h"

// The device catalogue as a picture of the monitor panel shows it: a line is a group holding
// one text, a driver's at x = 0 and an event type's at x = 5 with the group's manipulator, in
// the order they are drawn; the event line drawn in style 1 is the one the panel watches. A
// front end on another thread learns the catalogue, the handle that activates a line and where
// the line lies from the picture it paints, so that what it lists is what a click would reach.
//
// Reading a picture made after the last one costs what changed between them: a run of nodes
// the new picture shares with the last is not walked again. Any one thread, at a time.
class QORPictureCatalogue {
 public:
  struct Line {
    std::string text;
    bool event = false;
    bool watched = false;  // event lines only
    QORManipulator::Handle handle = QORManipulator::NoHandle;
    float x = 0, y = 0, size = 0;  // the text's base point and height, in model units
    int length = 0;  // characters
  };

  // Reads picture (null: no lines); true when its lines differ from the last picture's.
  bool Read(const std::shared_ptr<const QORScenePicture>& picture);
  const std::vector<Line>& Lines() const { return lines_; }
  // The event line with that text, or null.
  const Line* FindEvent(const std::string& text) const;

 private:
  using Chunk = std::shared_ptr<const std::vector<Line>>;
  Chunk ChunkOf(const QORScenePicture::RunPtr& run);

  std::shared_ptr<const QORScenePicture> last_;
  std::vector<Chunk> chunks_;  // the last picture's lines, a chunk for each run that holds some
  // Lines found under each run of the last picture, by the run they were found in.
  std::unordered_map<const QORScenePicture::Run*, std::pair<QORScenePicture::RunPtr, Chunk>> cache_, next_;
  std::vector<Line> lines_;
};
