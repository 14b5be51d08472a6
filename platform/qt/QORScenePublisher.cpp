#include "qt/QORScenePublisher.h"

#include <algorithm>
#include <unordered_map>
#include <vector>

#include "dialog/QORDialogThread.h"
#include "dialog/QORDlgDialog.h"


// The viewer's listener while publishers show it: passes each Draw and the viewer's end to all
// of them, in the order they came. Made with the first publisher of a viewer, ended with the
// last or with the viewer. Dialog thread only.
class QORScenePublisherFanout final : public QORViewerListener {
 public:
  static void Add(QORNavigation2DViewer* viewer, QORScenePublisher* publisher) {
    auto& fanout = Of()[viewer];
    if (!fanout) {
      fanout = new QORScenePublisherFanout(viewer);
      viewer->SetListener(fanout);
    }
    fanout->publishers_.push_back(publisher);
  }
  static void Remove(QORNavigation2DViewer* viewer, QORScenePublisher* publisher) {
    const auto it = Of().find(viewer);
    if (it == Of().end()) return;
    QORScenePublisherFanout* fanout = it->second;
    auto& list = fanout->publishers_;
    list.erase(std::remove(list.begin(), list.end(), publisher), list.end());
    if (!list.empty()) return;
    viewer->SetListener(nullptr);
    Of().erase(it);
    delete fanout;
  }

  void ViewerDrawn() override {
    // Publishing ends no publisher, so the list stays as it is meanwhile.
    for (QORScenePublisher* publisher : publishers_) publisher->ViewerDrawn();
  }
  void ViewerDestroyed() override {
    Of().erase(viewer_);
    const std::vector<QORScenePublisher*> publishers = std::move(publishers_);
    delete this;
    for (QORScenePublisher* publisher : publishers) publisher->ViewerDestroyed();
  }

 private:
  explicit QORScenePublisherFanout(QORNavigation2DViewer* viewer) : viewer_(viewer) {}
  ~QORScenePublisherFanout() = default;
  static std::unordered_map<QORNavigation2DViewer*, QORScenePublisherFanout*>& Of() {
    static std::unordered_map<QORNavigation2DViewer*, QORScenePublisherFanout*> fanouts;
    return fanouts;
  }

  QORNavigation2DViewer* viewer_;
  std::vector<QORScenePublisher*> publishers_;
};

QORScenePublisher* QORScenePublisher::Attach(QORNavigation2DViewer* viewer, QORDlgDialog* dialog,
                                             std::shared_ptr<QORSceneChannel> channel) {
  auto* publisher = new QORScenePublisher(viewer, dialog, std::move(channel));
  if (dialog && !QORDlgDialog::IsLive(dialog)) {
    publisher->Gone();  // ends the publisher
    return nullptr;
  }
  publisher->Publish();
  return publisher;
}

QORScenePublisher::QORScenePublisher(QORNavigation2DViewer* viewer, QORDlgDialog* dialog,
                                     std::shared_ptr<QORSceneChannel> channel)
    : viewer_(viewer), dialog_(dialog), channel_(std::move(channel)) {
  channel_->SetPublisher(this);
  if (viewer_) QORScenePublisherFanout::Add(viewer_, this);
  // The dialog's end publishes "gone", as the viewer's does: whichever comes first.
  if (dialog_) dialog_->AddListener(this);
}

QORScenePublisher::~QORScenePublisher() {
  if (dialog_) dialog_->RemoveListener(this);
  if (viewer_) QORScenePublisherFanout::Remove(viewer_, this);
  channel_->SetPublisher(nullptr);
}

void QORScenePublisher::End() { delete this; }

void QORScenePublisher::Publish() {
  if (!viewer_) return;
  auto picture = QORScenePicture::Of(*viewer_, last_.get());
  last_ = picture;
  // The catalogue is the dialog's; a publisher told no dialog shows the viewer's own.
  const QORCommand* dialog = dialog_ ? static_cast<const QORCommand*>(dialog_) : viewer_->GetParent();
  model_ = QORCatalogueModel::Of(dialog, model_);
  ++publishes_;
  channel_->Publish(std::move(picture), model_);
}

void QORScenePublisher::ViewerDrawn() {
  if (channel_->MarkStaleIfWaiting()) return;
  Publish();
}

void QORScenePublisher::ViewerDestroyed() {
  // Called from the viewer's destructor, after which nothing reaches the viewer.
  viewer_ = nullptr;
  Gone();
}

void QORScenePublisher::DialogEnded(QORDialog* dialog) {
  // Called from the dialog's destructor: it may only be compared now.
  if (dialog != dialog_) return;
  dialog_->RemoveListener(this);
  dialog_ = nullptr;
  Gone();
}

void QORScenePublisher::Gone() {
  channel_->PublishGone();
  delete this;
}
