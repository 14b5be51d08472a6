#include "QORScenePublisher.h"

#include <algorithm>

#include "QORDialogThread.h"
#include "QORDlgDialog.h"

namespace {
bool IsLive(const QORDlgDialog* dialog) {
  const auto& live = QORDlgDialog::Instances();
  return std::find(live.begin(), live.end(), dialog) != live.end();
}
}  // namespace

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
  if (viewer_) viewer_->SetListener(this);
  if (dialog_) {
    // A dialog can only end while the loop runs, and every pass of the loop ends with the idle
    // handlers: one of them learns it in the same pass, with no timer polling meanwhile. The
    // handler reaches this publisher through the channel, so that it does nothing once the
    // publisher has ended earlier in the same pass.
    watchId_ = QORDialogThread::Get().AddIdleHandler([weak = std::weak_ptr<QORSceneChannel>(channel_)] {
      if (const auto channel = weak.lock())
        if (QORScenePublisher* publisher = channel->GetPublisher()) publisher->CheckDialog();
      return false;
    });
  }
}

QORScenePublisher::~QORScenePublisher() {
  if (watchId_) QORDialogThread::Get().RemoveIdleHandler(watchId_);
  if (viewer_) viewer_->SetListener(nullptr);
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
  // Called from the viewer's destructor, its last use of this listener.
  viewer_ = nullptr;
  Gone();
}

void QORScenePublisher::CheckDialog() {
  if (!IsLive(dialog_)) Gone();
}

void QORScenePublisher::Gone() {
  channel_->PublishGone();
  delete this;
}
