#pragma once
#include <functional>
#include <memory>
#include <mutex>

#include "qt/QORScenePicture.h"
#include "vr/QORCatalogueModel.h"

class QORScenePublisher;

// The one place where the dialog thread hands pictures of a viewer to the thread that paints
// them. The publisher (dialog thread) puts the newest picture in, or says that the scene is
// gone; the painting side takes the newest out whenever it paints. At most one picture waits:
// while it is not taken, the publisher only notes that the tree has changed since (MarkStale),
// and taking a picture so marked asks the dialog thread, through a posted task, for a new one.
// So a tree drawn a thousand times a second costs what the painting side takes. Beside each
// picture goes the dialog's catalogue model as it stood when the picture was made (null for a
// viewer whose dialog built no catalogue): what a front end lists, watches and activates is
// read there, never off the picture's look.
//
// Shared by the two sides; every operation is safe from any thread unless it says otherwise.
class QORSceneChannel : public std::enable_shared_from_this<QORSceneChannel> {
 public:
  using PicturePtr = std::shared_ptr<const QORScenePicture>;
  using ModelPtr = std::shared_ptr<const QORCatalogueModel>;

  struct Taken {
    PicturePtr picture;  // the newest, null before the first and once gone
    ModelPtr model;      // published with it
    bool fresh = false;  // not taken before
    bool gone = false;   // the viewer (or the dialog it belongs to) has ended
  };

  static std::shared_ptr<QORSceneChannel> Make() { return std::make_shared<QORSceneChannel>(); }

  // Publisher's side (dialog thread).
  void Publish(PicturePtr picture, ModelPtr model = nullptr);
  void PublishGone();
  // Notes that the tree changed, when a picture still waits to be taken; returns whether it did
  // (and so whether publishing now can wait).
  bool MarkStaleIfWaiting();

  // Painting side.
  Taken Take();
  bool IsGone() const;
  // Runs, from the publishing thread and under the channel's lock, whenever something new is
  // published: keep it short and make it hand over to the painting side (a queued call).
  // Null removes it; once this returns, the old one is not running and will not run again.
  void SetListener(std::function<void()> listener);

  // Dialog thread only: the publisher that answers this channel's requests, null once gone.
  QORScenePublisher* GetPublisher() const { return publisher_; }
  void SetPublisher(QORScenePublisher* publisher) { publisher_ = publisher; }

 private:
  void Notify();

  mutable std::mutex mutex_;
  PicturePtr latest_;
  ModelPtr latestModel_;
  bool fresh_ = false;
  bool stale_ = false;
  bool gone_ = false;
  std::function<void()> listener_;
  QORScenePublisher* publisher_ = nullptr;
};
