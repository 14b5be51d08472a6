#include "QORScenePublisher.h"

#include <algorithm>
#include <unordered_map>
#include <vector>

#include "QORDialogThread.h"
#include "QORDlgDialog.h"

namespace {
bool IsLive(const QORDlgDialog* dialog) {
  const auto& live = QORDlgDialog::Instances();
  return std::find(live.begin(), live.end(), dialog) != live.end();
}
}  // namespace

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
  if (dialog && !IsLive(dialog)) {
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
  if (dialog_) {
    // A dialog can only end while the loop runs, and every pass of the loop runs the idle
    // handlers after the tasks: one of them learns it in the pass that ended it (see
    // CheckDialog), with no timer polling meanwhile. The handler reaches this publisher through
    // the channel, so that it does nothing once the publisher has ended earlier in the pass.
    watchId_ = QORDialogThread::Get().AddIdleHandler([weak = std::weak_ptr<QORSceneChannel>(channel_)] {
      if (const auto channel = weak.lock())
        if (QORScenePublisher* publisher = channel->GetPublisher()) publisher->CheckDialog();
      return false;
    });
  }
}

QORScenePublisher::~QORScenePublisher() {
  if (watchId_) QORDialogThread::Get().RemoveIdleHandler(watchId_);
  if (viewer_) QORScenePublisherFanout::Remove(viewer_, this);
  channel_->SetPublisher(nullptr);
}

void QORScenePublisher::End() { delete this; }

void QORScenePublisher::Publish() {
  if (!viewer_) return;
  auto picture = QORScenePicture::Of(*viewer_, last_.get());
  last_ = picture;
  ++publishes_;
  channel_->Publish(std::move(picture));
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

void QORScenePublisher::CheckDialog() {
  // A dialog handed to delayed destruction has ended as far as the person is concerned, and
  // is often destroyed right after this handler returns, too late for the pass to look again.
  if (!IsLive(dialog_) || dialog_->IsDestructionRequested()) Gone();
}

void QORScenePublisher::Gone() {
  channel_->PublishGone();
  delete this;
}
