/*
 * Builds a dialog's model from two sources: the catalogue's shared lines, and the watched name
 * from the device service, resolved to an index into those lines. The lookups scan the lines in
 * order and return pointers into them, good only while something still holds those lines.
 */
#include "vr/QORCatalogueModel.h"

#include "vr/QORVRService.h"

std::shared_ptr<const QORCatalogueModel> QORCatalogueModel::Of(const QORCommand* dialog,
                                                               const std::shared_ptr<const QORCatalogueModel>& previous) {
  std::shared_ptr<const Lines> lines = QORCatalogueRecord::Of(dialog);
  if (!lines) return nullptr;
  int watched = -1;
  const std::string name = QORVRService::Get().FirstWatchedBy(dialog);
  if (!name.empty()) {
    // Looked for near the last watched line first: most models differ from the one before in
    // nothing at all.
    if (previous && previous->lines_ == lines && previous->watched_ >= 0 &&
        (*lines)[static_cast<std::size_t>(previous->watched_)].text == name) {
      watched = previous->watched_;
    } else {
      // A name that no event line carries leaves -1, as if nothing were watched.
      for (std::size_t i = 0; i < lines->size() && watched < 0; ++i)
        if ((*lines)[i].event && (*lines)[i].text == name) watched = static_cast<int>(i);
    }
  }
  // Lines are compared by pointer, so a rebuilt catalogue gives a new model even with equal text.
  if (previous && previous->lines_ == lines && previous->watched_ == watched) return previous;
  return std::make_shared<const QORCatalogueModel>(std::move(lines), watched);
}

const QORCatalogueModel::Line* QORCatalogueModel::FindEvent(const std::string& name) const {
  for (const Line& line : *lines_)
    if (line.event && line.text == name) return &line;
  return nullptr;
}

const QORCatalogueModel::Line* QORCatalogueModel::FindHandle(QORCatalogueRecord::Handle handle) const {
  // Otherwise 0 would match the first event line whose handle is 0.
  if (handle == 0) return nullptr;
  for (const Line& line : *lines_)
    if (line.event && line.handle == handle) return &line;
  return nullptr;
}
