/*
 * Walks a scene picture's node tree and flattens the catalogue lines it finds into one list, in
 * drawing order. Read takes each run of the panel's group through ChunkOf, which reuses the lines
 * already found under a run shared with the previous picture and calls Collect on a new one. The
 * chunks are then compared with the last picture's, and the flat list that FindEvent searches is
 * rebuilt only on a difference.
 */
#include "qt/QORPictureCatalogue.h"

#include <cmath>

namespace {
using Node = QORScenePicture::Node;
using Line = QORPictureCatalogue::Line;

// Where the panel puts its catalogue's lines, in model units.
constexpr float DriverX = 0;
constexpr float EventX = 5;

bool Near(float a, float b) { return std::fabs(a - b) < 0.01f; }

// The text of a group that holds one text and nothing else.
const QORScenePicture::Text* OnlyText(const QORScenePicture::Group& group) {
  if (group.runs.size() != 1 || group.runs.front()->nodes.size() != 1) return nullptr;
  return group.runs.front()->nodes.front()->AsText();
}

void Collect(const Node& node, std::vector<Line>& lines) {
  const QORScenePicture::Group* group = node.AsGroup();
  if (!group) return;
  if (const QORScenePicture::Text* text = OnlyText(*group); text && !text->utf8.empty()) {
    // The position decides along with the handle: with a handle, a text at x = 5.005 is an event
    // line, while one at 5.02 misses the 0.01 tolerance and is dropped.
    const bool event = node.manipulator != QORManipulator::NoHandle && Near(text->x, EventX);
    if (event || (node.manipulator == QORManipulator::NoHandle && Near(text->x, DriverX))) {
      lines.push_back({text->utf8, event, event && text->style == 1, node.manipulator, text->x, text->y,
                       std::fabs(text->size), text->length});
      return;
    }
  }
  for (const QORScenePicture::RunPtr& run : group->runs)
    for (const QORScenePicture::NodePtr& child : run->nodes) Collect(*child, lines);
}

bool SameLine(const Line& a, const Line& b) {
  return a.text == b.text && a.event == b.event && a.watched == b.watched && a.handle == b.handle && a.x == b.x &&
         a.y == b.y && a.size == b.size && a.length == b.length;
}
}  // namespace

QORPictureCatalogue::Chunk QORPictureCatalogue::ChunkOf(const QORScenePicture::RunPtr& run) {
  Chunk chunk;
  if (auto it = cache_.find(run.get()); it != cache_.end()) {
    chunk = it->second.second;
  } else {
    auto lines = std::make_shared<std::vector<Line>>();
    for (const QORScenePicture::NodePtr& node : run->nodes) Collect(*node, *lines);
    chunk = std::move(lines);
  }
  // The entry holds the run itself as well as its lines, so the run's address, which is the key,
  // cannot be reused by another run while the entry lives.
  next_.emplace(run.get(), std::make_pair(run, chunk));
  return chunk;
}

bool QORPictureCatalogue::Read(const std::shared_ptr<const QORScenePicture>& picture) {
  if (picture == last_) return false;
  last_ = picture;
  std::vector<Chunk> chunks;
  chunks.reserve(chunks_.size());
  next_.clear();
  if (picture) {
    for (const QORScenePicture::NodePtr& root : picture->roots) {
      const QORScenePicture::Group* group = root->AsGroup();
      // A root that is itself a line must go to Collect whole: walking its runs would reach only
      // the bare text, which Collect ignores.
      if (!group || OnlyText(*group)) {
        auto lines = std::make_shared<std::vector<Line>>();
        Collect(*root, *lines);
        if (!lines->empty()) chunks.push_back(std::move(lines));
        continue;
      }
      // The panel's own group: its runs are what a new picture shares.
      for (const QORScenePicture::RunPtr& run : group->runs)
        if (Chunk chunk = ChunkOf(run); !chunk->empty()) chunks.push_back(std::move(chunk));
    }
  }
  // Only runs seen in this picture carry over; entries for the others are released with next_.
  cache_.swap(next_);
  next_.clear();
  // Most pictures differ from the last in one run, and not in its catalogue lines: the lines
  // are put together again only when some chunk's lines changed.
  bool same = chunks.size() == chunks_.size();
  for (std::size_t i = 0; same && i < chunks.size(); ++i) {
    // A reused chunk is the same pointer, so its lines need no comparing.
    if (chunks[i] == chunks_[i]) continue;
    const std::vector<Line>& a = *chunks[i];
    const std::vector<Line>& b = *chunks_[i];
    same = a.size() == b.size();
    for (std::size_t k = 0; same && k < a.size(); ++k) same = SameLine(a[k], b[k]);
  }
  chunks_ = std::move(chunks);
  if (same) return false;
  lines_.clear();
  for (const Chunk& chunk : chunks_) lines_.insert(lines_.end(), chunk->begin(), chunk->end());
  return true;
}

// The first match in drawing order wins. The pointer goes into lines_, so it must not be kept
// across a Read that returns true.
const QORPictureCatalogue::Line* QORPictureCatalogue::FindEvent(const std::string& text) const {
  for (const Line& line : lines_)
    if (line.event && line.text == text) return &line;
  return nullptr;
}
