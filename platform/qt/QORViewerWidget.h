#pragma once
#include <QElapsedTimer>
#include <QRegion>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <memory>

#include "vis/QORNavigation2DViewer.h"
#include "qt/QORSceneChannel.h"
#include "qt/QORSceneView.h"

// The face of one viewer: paints the pictures of its tree that the dialog thread publishes
// into a channel, lets a person navigate them (wheel zooms about the pointer, a left drag pans,
// Home or R fits the whole scene, however long its catalogue) and turns a click on a
// selectable line into a request to the dialog thread: activate that line's manipulator, if it
// still exists. The first view is the viewer's own, centred on its viewpoint.
//
// Lives on the GUI thread and never touches the viewer or the tree: it reads pictures only.
// A new picture asks for a repaint, at most one per MinRepaintIntervalMs however often the
// tree changes; each repaint takes the newest picture and paints only where it differs from
// the one shown before (QORScenePainter::Changed), the rest of the widget keeping its pixels,
// so that an event costs the lines it changed, not the catalogue. Once the channel says the
// scene is gone the widget shows an empty view. It ends the channel's publisher when it is destroyed (on
// the dialog thread: at once when it is on it, by a posted task otherwise).
class QORViewerWidget : public QWidget {
 public:
  static constexpr int MinRepaintIntervalMs = 16;

  // Shows what channel carries; viewerSize is the size the viewer asks for.
  QORViewerWidget(std::shared_ptr<QORSceneChannel> channel, const QSize& viewerSize, bool navigable,
                  QWidget* parent = nullptr);
  // For a GUI thread that is the dialog thread too: publishes viewer's pictures itself.
  explicit QORViewerWidget(QORNavigation2DViewer* viewer, QWidget* parent = nullptr);
  ~QORViewerWidget() override;

  // False once the viewer (or its dialog) has ended.
  bool HasScene() const { return !gone_; }
  // The picture taken last, which the widget shows (its changes painted at the next repaint);
  // kept once the scene has gone, for whoever writes it out as the window closes, though no
  // longer painted.
  const std::shared_ptr<const QORScenePicture>& GetPicture() const { return shown_; }
  // Takes the newest picture published, if there is one, to be shown from now on (a repaint
  // follows), and returns the picture shown: for whoever reads what the person sees between
  // paints.
  const std::shared_ptr<const QORScenePicture>& TakePicture();
  // The dialog's catalogue model published with the picture shown (null when it built none):
  // where the window's other parts read the catalogue, the watched line and the handles.
  const std::shared_ptr<const QORCatalogueModel>& GetCatalogue() const { return catalogue_; }
  // Where the model is drawn now, in this widget's pixels.
  const QORSceneView& GetView() const { return view_; }
  // Home: the whole scene in view, and kept so as the widget is resized until a person moves it.
  void ResetView();
  // Moves the view, at its scale, just enough that the model rectangle (top the smaller y) is
  // in view, or centres on it when it is larger than the view.
  void ShowModelRect(const QRectF& rect);
  // The same for what the line with that manipulator draws in the picture shown; false when
  // the picture has no such line.
  bool ShowManipulator(QORManipulator::Handle handle);
  // Paint events so far, and what the latest one painted (in this widget's pixels), for tests
  // and benchmarks.
  int GetRepaintCount() const { return repaints_; }
  const QRegion& GetLastPaintArea() const { return lastPaintArea_; }
  // Runs once, on the GUI thread, after the scene has gone.
  void SetGoneHandler(std::function<void()> handler) { onGone_ = std::move(handler); }
  // What a click at pixel does: asks the dialog thread to activate the manipulator of the line
  // shown there, if any, and returns whether there was one. On the dialog thread the request
  // runs before this returns.
  bool ClickAt(const QPointF& pixel);
  // What a click on the line with that manipulator does: asks the dialog thread to activate it,
  // if it still exists. False for NoHandle or once the scene has gone.
  bool Activate(QORManipulator::Handle handle);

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
  void Published();
  void TakeNewest();
  void SceneGone();
  void RequestRepaint();

  std::shared_ptr<QORSceneChannel> channel_;
  QSize viewerSize_;
  bool navigable_;
  std::shared_ptr<const QORScenePicture> shown_;
  std::shared_ptr<const QORCatalogueModel> catalogue_;  // published with shown_
  bool gone_ = false;
  QORSceneView view_;
  // Until a person moves it, the view follows the widget's size: the first view, or Home's fit.
  enum class ViewKind { Initial, Fitted, Moved };
  ViewKind viewKind_ = ViewKind::Initial;
  QORSceneView FittedView() const;
  std::function<void()> onGone_;

  QTimer repaintTimer_;
  QElapsedTimer sinceRepaint_;
  bool repaintRequested_ = false;
  // A picture came while a repaint was on its way: it is asked for once that one is done.
  bool repaintWanted_ = false;
  int repaints_ = 0;
  // Where the pictures taken since the last repaint request differ from those before, at view_.
  QRegion changed_;
  QRegion lastPaintArea_;

  bool pressed_ = false;
  bool dragging_ = false;
  QPointF pressPixel_;
  QORSceneView pressView_;
};
