#pragma once
#include <vector>

#include "vis/QOR2DViewpoint.h"
#include "dialog/QORCommand.h"

class QORDialog;
class QORRep;

// Receives what a viewer does; the front ends (window, pictures) implement it.
class QOR_FRAMEWORK_API QORViewerListener {
 public:
  virtual void ViewerDrawn() = 0;
  virtual void ViewerDestroyed() = 0;

 protected:
  ~QORViewerListener() = default;
};

// A navigable 2D viewer of width by height pixels showing a tree of representations. It draws
// nothing itself: Draw records that the tree changed and tells the front end, which repaints.
// The viewer does not own the representations it shows; Destroy on one detaches it.
// Style bits: NavigableStyle lets a person pan and zoom, ViewpointStyle gives a main viewpoint.
class QOR_FRAMEWORK_API QORNavigation2DViewer : public QORCommand {
 public:
  static constexpr int ViewpointStyle = 0x40000;
  static constexpr int NavigableStyle = 0x80000;

  QORNavigation2DViewer(QORDialog* parent, const QORString& name, int style, int width, int height, int last);
  ~QORNavigation2DViewer() override;

  void AddRep(QORRep* rep);
  void RemoveRep(QORRep* rep);
  void Draw();
  // Null when the style asks for no viewpoint.
  QOR2DViewpoint* GetMain2DViewpoint() { return hasViewpoint_ ? &viewpoint_ : nullptr; }

  const std::vector<QORRep*>& GetReps() const { return reps_; }
  int GetStyle() const { return style_; }
  int GetWidth() const { return width_; }
  int GetHeight() const { return height_; }
  int GetDrawCount() const { return draws_; }
  const QOR2DViewpoint* GetViewpoint() const { return hasViewpoint_ ? &viewpoint_ : nullptr; }

  // One listener at a time; null removes it.
  void SetListener(QORViewerListener* listener) { listener_ = listener; }

  static const std::vector<QORNavigation2DViewer*>& Instances();

 private:
  int style_;
  int width_;
  int height_;
  int draws_ = 0;
  bool hasViewpoint_;
  QOR2DViewpoint viewpoint_;
  std::vector<QORRep*> reps_;
  QORViewerListener* listener_ = nullptr;
};
