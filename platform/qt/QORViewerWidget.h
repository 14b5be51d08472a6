#pragma once
#include <QElapsedTimer>
#include <QTimer>
#include <QWidget>
#include <functional>

#include "QORNavigation2DViewer.h"
#include "QORScenePainter.h"

// The face of one viewer: paints its tree, lets a person navigate it (wheel zooms about the
// pointer, a left drag pans, Home or R returns to the initial view) and turns a click on a
// selectable line into the activation of that line's manipulator, as one callback of the
// dialog thread.
//
// The widget listens to the viewer but does not own it. A Draw only marks the picture stale;
// repaints follow at most once per MinRepaintIntervalMs, however often the tree changes.
// Once the viewer reports its destruction the widget forgets it and shows an empty view.
class QORViewerWidget : public QWidget, private QORViewerListener {
 public:
  static constexpr int MinRepaintIntervalMs = 16;

  explicit QORViewerWidget(QORNavigation2DViewer* viewer, QWidget* parent = nullptr);
  ~QORViewerWidget() override;

  // Null once the viewer is destroyed.
  QORNavigation2DViewer* GetViewer() const { return viewer_; }
  // Where the model is drawn now, in this widget's pixels.
  const QORSceneView& GetView() const { return view_; }
  void ResetView();
  // Paint events so far, for tests and benchmarks.
  int GetRepaintCount() const { return repaints_; }
  // Runs once, after the viewer has gone.
  void SetViewerDestroyedHandler(std::function<void()> handler) { onViewerDestroyed_ = std::move(handler); }
  // What a click at pixel does: activates the manipulator of the line there, if any.
  // Returns whether one was activated.
  bool ClickAt(const QPointF& pixel);

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void ViewerDrawn() override;
  void ViewerDestroyed() override;
  bool Navigable() const;
  void RequestRepaint();

  QORNavigation2DViewer* viewer_;
  QORSceneView view_;
  bool viewIsInitial_ = true;  // until a person moves it, the view follows the widget's size
  std::function<void()> onViewerDestroyed_;

  QTimer repaintTimer_;
  QElapsedTimer sinceRepaint_;
  bool repaintRequested_ = false;
  int repaints_ = 0;

  bool pressed_ = false;
  bool dragging_ = false;
  QPointF pressPixel_;
  QORSceneView pressView_;
};
