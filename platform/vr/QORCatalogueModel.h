#pragma once
#include <memory>
#include <string>

#include "dialog/QORCatalogueRecord.h"

class QORCommand;

// What a front end knows of a dialog's catalogue, at one moment: its lines as the dialog built
// them (QORCatalogueRecord), each event line with the handle of its selector, and which line
// the dialog watches, as the VR device service's subscriptions of that dialog say. Nothing in
// it comes from where, in what style or with what text a line is drawn.
//
// Made on the dialog thread (Of), immutable afterwards: the publisher of a viewer's pictures
// hands one over beside each picture (QORSceneChannel), and any thread may read it. A handle
// is turned back into its manipulator only on the dialog thread (QORManipulator::Find).
class QOR_FRAMEWORK_API QORCatalogueModel {
 public:
  using Line = QORCatalogueRecord::Line;
  using Lines = QORCatalogueRecord::Lines;

  // Dialog thread: the model of dialog now, null when it built no catalogue. When nothing
  // changed since previous (a model of the same dialog), previous itself.
  static std::shared_ptr<const QORCatalogueModel> Of(const QORCommand* dialog,
                                                     const std::shared_ptr<const QORCatalogueModel>& previous = nullptr);

  const Lines& GetLines() const { return *lines_; }
  // Shared by the models of a dialog while its catalogue stays the same.
  const std::shared_ptr<const Lines>& GetSharedLines() const { return lines_; }
  // The watched line's place in GetLines(), -1 when the dialog watches none.
  int GetWatchedIndex() const { return watched_; }
  const Line* GetWatched() const { return watched_ < 0 ? nullptr : &(*lines_)[static_cast<std::size_t>(watched_)]; }
  // The first event line of that name, null for none.
  const Line* FindEvent(const std::string& name) const;
  // The event line whose selector has that handle, null for none.
  const Line* FindHandle(QORCatalogueRecord::Handle handle) const;

  QORCatalogueModel(std::shared_ptr<const Lines> lines, int watched) : lines_(std::move(lines)), watched_(watched) {}

 private:
  std::shared_ptr<const Lines> lines_;
  int watched_;
};
