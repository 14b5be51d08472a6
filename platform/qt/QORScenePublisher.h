#pragma once
#include <memory>

#include "dialog/QORDialogListener.h"
#include "vis/QORNavigation2DViewer.h"
#include "qt/QORSceneChannel.h"

class QORDlgDialog;

// The dialog thread's end of a window: listens to one viewer and, when it is drawn, publishes
// a picture of its tree into a channel, sharing with the picture before whatever did not
// change, and beside it the dialog's catalogue model (QORCatalogueModel). While the last
// picture is not yet taken, a Draw only marks it stale (see QORSceneChannel), so publishing
// never runs faster than the painting side paints. When the
// viewer is destroyed, or the dialog it is watching for ends, it publishes "gone" and ends.
//
// Lives on the dialog thread: made, used and ended there only. It ends itself when the viewer
// or the dialog goes; the front end ends it earlier with End (the painting side reaches it
// through the channel, on the dialog thread, by a posted task). Several publishers may show
// one viewer (two windows of it): the viewer's one listener passes what it hears to each.
class QORScenePublisher final : private QORDialogListener {
 public:
  // Attaches to viewer (which may be null: then there are no pictures) as its listener and
  // publishes its first picture. With a dialog, also watches it: its end publishes "gone".
  // Null when the dialog has already ended (the channel then says "gone").
  static QORScenePublisher* Attach(QORNavigation2DViewer* viewer, QORDlgDialog* dialog,
                                   std::shared_ptr<QORSceneChannel> channel);
  // Detaches from the viewer and ends this publisher, leaving the channel as it is.
  void End();

  // A picture of the tree now, whether or not one waits.
  void Publish();
  int GetPublishCount() const { return publishes_; }

 private:
  QORScenePublisher(QORNavigation2DViewer* viewer, QORDlgDialog* dialog, std::shared_ptr<QORSceneChannel> channel);
  ~QORScenePublisher();
  friend class QORScenePublisherFanout;
  void ViewerDrawn();
  void ViewerDestroyed();
  void DialogEnded(QORDialog* dialog) override;
  void Gone();

  QORNavigation2DViewer* viewer_;
  QORDlgDialog* dialog_;
  std::shared_ptr<QORSceneChannel> channel_;
  std::shared_ptr<const QORScenePicture> last_;  // what the next picture shares from
  std::shared_ptr<const QORCatalogueModel> model_;  // published with last_
  int publishes_ = 0;
};
