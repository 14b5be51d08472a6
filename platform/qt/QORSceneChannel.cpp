/*
 * Keeps the latest picture and its model under one mutex, with flags for not yet taken, outdated
 * and ended. Publish replaces the pair and Take copies it out, leaving it in place so that a
 * repaint gets it again with fresh false.
 */
#include "qt/QORSceneChannel.h"

#include "dialog/QORDialogThread.h"
#include "qt/QORScenePublisher.h"

void QORSceneChannel::Publish(PicturePtr picture, ModelPtr model) {
  PicturePtr dropped;  // what is replaced goes outside the lock
  ModelPtr droppedModel;
  std::lock_guard<std::mutex> lock(mutex_);
  if (gone_) return;
  dropped = std::move(latest_);
  droppedModel = std::move(latestModel_);
  latest_ = std::move(picture);
  latestModel_ = std::move(model);
  fresh_ = true;
  stale_ = false;
  Notify();
}

void QORSceneChannel::PublishGone() {
  PicturePtr dropped;
  ModelPtr droppedModel;
  std::lock_guard<std::mutex> lock(mutex_);
  // Ending is final: later calls to Publish or PublishGone change nothing and notify no one.
  if (gone_) return;
  dropped = std::move(latest_);
  droppedModel = std::move(latestModel_);
  gone_ = true;
  fresh_ = false;
  stale_ = false;
  Notify();
}

bool QORSceneChannel::MarkStaleIfWaiting() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Once the picture is taken, or the scene is gone, nothing waits and the mark is not set.
  if (!fresh_) return false;
  stale_ = true;
  return true;
}

QORSceneChannel::Taken QORSceneChannel::Take() {
  Taken taken;
  bool again = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    taken.picture = latest_;
    taken.model = latestModel_;
    taken.fresh = fresh_;
    taken.gone = gone_;
    fresh_ = false;
    again = stale_;
    stale_ = false;
  }
  if (again) {
    // The publisher may be gone by the time the task runs; the task asks the channel, on the
    // dialog thread, where publishers are made and ended.
    QORDialogThread::Get().Post([weak = weak_from_this()] {
      if (const auto channel = weak.lock())
        if (QORScenePublisher* publisher = channel->GetPublisher()) publisher->Publish();
    });
  }
  return taken;
}

bool QORSceneChannel::IsGone() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return gone_;
}

void QORSceneChannel::SetListener(std::function<void()> listener) {
  std::function<void()> dropped;
  // Waits for a notification in progress, since Notify runs with this mutex held.
  std::lock_guard<std::mutex> lock(mutex_);
  dropped = std::move(listener_);
  listener_ = std::move(listener);
}

void QORSceneChannel::Notify() {
  // The mutex is held and not recursive, so a listener that called Take or IsGone directly would
  // deadlock.
  if (listener_) listener_();
}
