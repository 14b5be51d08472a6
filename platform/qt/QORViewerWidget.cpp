#include "qt/QORViewerWidget.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QStyleHints>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>
#include <utility>

#include "dialog/QORDialogThread.h"
#include "vis/QORManipulator.h"
#include "vis/QORNavigation2DViewer.h"
#include "qt/QORScenePainter.h"
#include "qt/QORScenePublisher.h"

namespace {
std::shared_ptr<QORSceneChannel> PublishedChannel(QORNavigation2DViewer* viewer) {
  auto channel = QORSceneChannel::Make();
  if (viewer)
    QORScenePublisher::Attach(viewer, nullptr, channel);
  else
    channel->PublishGone();
  return channel;
}
QSize SizeOf(const QORNavigation2DViewer* viewer) {
  return viewer ? QSize(viewer->GetWidth(), viewer->GetHeight()) : QSize();
}
bool IsNavigable(const QORNavigation2DViewer* viewer) {
  return viewer && (viewer->GetStyle() & QORNavigation2DViewer::NavigableStyle) != 0;
}
}  // namespace

QORViewerWidget::QORViewerWidget(std::shared_ptr<QORSceneChannel> channel, const QSize& viewerSize, bool navigable,
                                 QWidget* parent)
    : QWidget(parent), channel_(std::move(channel)), viewerSize_(viewerSize), navigable_(navigable) {
  setAttribute(Qt::WA_OpaquePaintEvent);
  setFocusPolicy(Qt::StrongFocus);
  setMouseTracking(false);
  const QSize hint = sizeHint();
  setMinimumSize(std::min(hint.width(), 200), std::min(hint.height(), 100));

  repaintTimer_.setSingleShot(true);
  connect(&repaintTimer_, &QTimer::timeout, this, [this] {
    // The newest picture is taken here rather than as the paint begins: the paint's area must
    // hold every change since the pixels it keeps were painted.
    TakeNewest();
    if (changed_.isEmpty()) return;
    repaintRequested_ = true;
    update(changed_);
    changed_ = QRegion();
  });
  // The listener runs on the publishing thread: it only queues a call to this widget, which
  // Qt drops if the widget goes first (and the destructor removes the listener before that).
  channel_->SetListener([this] { QMetaObject::invokeMethod(this, [this] { Published(); }, Qt::QueuedConnection); });
  TakeNewest();
  view_ = QORScenePainter::InitialView(shown_.get(), QSizeF(hint));
}

QORViewerWidget::QORViewerWidget(QORNavigation2DViewer* viewer, QWidget* parent)
    : QORViewerWidget(PublishedChannel(viewer), SizeOf(viewer), IsNavigable(viewer), parent) {}

QORViewerWidget::~QORViewerWidget() {
  channel_->SetListener(nullptr);
  auto end = [channel = channel_] {
    if (QORScenePublisher* publisher = channel->GetPublisher()) publisher->End();
  };
  if (QORDialogThread::Get().IsDialogThread())
    end();
  else
    QORDialogThread::Get().Post(end);
}

QSize QORViewerWidget::sizeHint() const {
  if (viewerSize_.width() > 0 && viewerSize_.height() > 0) return viewerSize_;
  return QSize(800, 400);
}

QORSceneView QORViewerWidget::FittedView() const {
  const std::optional<QRectF> bounds = shown_ ? QORScenePainter::ModelBounds(*shown_) : std::nullopt;
  if (!bounds) return QORScenePainter::InitialView(shown_.get(), QSizeF(size()));
  QORSceneView view;
  view.width = width();
  view.height = height();
  view.centerX = bounds->center().x();
  // Model y runs up; the bounds' top is their smaller y.
  view.centerY = bounds->center().y();
  // A little room around, as the first view has.
  const double spanX = std::max(bounds->width() * 1.05, 1.0), spanY = std::max(bounds->height() * 1.05, 1.0);
  if (view.width > 0 && view.height > 0) view.scale = std::min(view.width / spanX, view.height / spanY);
  return view;
}

void QORViewerWidget::ResetView() {
  TakeNewest();
  view_ = FittedView();
  viewKind_ = ViewKind::Fitted;
  update();
}

void QORViewerWidget::ShowModelRect(const QRectF& rect) {
  const QRectF visible = view_.VisibleModelRect();
  auto shift = [](double low, double high, double viewLow, double viewHigh) {
    if (high - low > viewHigh - viewLow) return (low + high) / 2 - (viewLow + viewHigh) / 2;
    if (low < viewLow) return low - viewLow;
    if (high > viewHigh) return high - viewHigh;
    return 0.0;
  };
  // A margin of a line's height around, so that the line does not sit on the edge.
  const double margin = std::min(rect.height(), visible.height() / 4);
  const double dx = shift(rect.left() - margin, rect.right() + margin, visible.left(), visible.right());
  // VisibleModelRect's top is its smaller y, as the rectangle's is.
  const double dy = shift(rect.top() - margin, rect.bottom() + margin, visible.top(), visible.bottom());
  if (dx == 0 && dy == 0) return;
  view_.centerX += dx;
  view_.centerY += dy;
  viewKind_ = ViewKind::Moved;
  update();
}

bool QORViewerWidget::ShowManipulator(QORManipulator::Handle handle) {
  const std::optional<QRectF> rect = shown_ ? QORScenePainter::ModelBounds(*shown_, handle) : std::nullopt;
  if (!rect) return false;
  ShowModelRect(*rect);
  return true;
}

void QORViewerWidget::Published() {
  if (gone_) return;
  if (channel_->IsGone()) return SceneGone();
  RequestRepaint();
}

void QORViewerWidget::TakeNewest() {
  if (gone_) return;
  const QORSceneChannel::Taken taken = channel_->Take();
  if (taken.gone) return SceneGone();
  if (!taken.picture) return;
  if (!shown_)
    update();
  else if (taken.picture != shown_)
    changed_ += QORScenePainter::Changed(*shown_, *taken.picture, view_);
  shown_ = taken.picture;
  catalogue_ = taken.model;
}

const std::shared_ptr<const QORScenePicture>& QORViewerWidget::TakePicture() {
  const std::shared_ptr<const QORScenePicture> before = shown_;
  TakeNewest();
  // Painted at the display's rate like any new picture, not at once.
  if (shown_ != before) RequestRepaint();
  return shown_;
}

void QORViewerWidget::RequestRepaint() {
  // One repaint at a time, and none sooner than the interval after the last: a device
  // firing a thousand times a second still costs the display's rate.
  if (repaintTimer_.isActive()) return;
  // The repaint asked for may have taken its picture before this one came: without a repaint
  // after it, this picture would wait for whatever asks next.
  if (repaintRequested_) {
    repaintWanted_ = true;
    return;
  }
  const qint64 since = sinceRepaint_.isValid() ? sinceRepaint_.elapsed() : MinRepaintIntervalMs;
  repaintTimer_.start(static_cast<int>(std::max<qint64>(0, MinRepaintIntervalMs - since)));
}

void QORViewerWidget::SceneGone() {
  gone_ = true;
  pressed_ = dragging_ = false;
  repaintTimer_.stop();
  update();
  if (auto handler = std::move(onGone_)) handler();
}

void QORViewerWidget::paintEvent(QPaintEvent* event) {
  repaintRequested_ = false;
  ++repaints_;
  sinceRepaint_.restart();
  lastPaintArea_ = event->region();
  if (std::exchange(repaintWanted_, false)) RequestRepaint();
  QPainter painter(this);
  const QORScenePicture* picture = gone_ ? nullptr : shown_.get();
  if (lastPaintArea_.rectCount() == 1 && lastPaintArea_.boundingRect().contains(rect()))
    QORScenePainter::Paint(painter, picture, view_);
  else
    QORScenePainter::Paint(painter, picture, view_, lastPaintArea_);
}

void QORViewerWidget::resizeEvent(QResizeEvent*) {
  if (viewKind_ == ViewKind::Initial) {
    view_ = QORScenePainter::InitialView(shown_.get(), QSizeF(size()));
    return;
  }
  if (viewKind_ == ViewKind::Fitted) {
    view_ = FittedView();
    return;
  }
  // Keep the model point at the middle where it is; the edges show more or less.
  view_.width = width();
  view_.height = height();
}

void QORViewerWidget::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
  pressed_ = true;
  dragging_ = false;
  pressPixel_ = event->position();
  pressView_ = view_;
  event->accept();
}

void QORViewerWidget::mouseMoveEvent(QMouseEvent* event) {
  if (!pressed_ || !(event->buttons() & Qt::LeftButton)) return QWidget::mouseMoveEvent(event);
  const QPointF delta = event->position() - pressPixel_;
  if (!dragging_ && delta.manhattanLength() >= QGuiApplication::styleHints()->startDragDistance()) dragging_ = true;
  if (dragging_ && navigable_) {
    view_ = pressView_;
    view_.PanBy(delta);
    viewKind_ = ViewKind::Moved;
    update();
  }
  event->accept();
}

void QORViewerWidget::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton || !pressed_) return QWidget::mouseReleaseEvent(event);
  const bool click = !dragging_;
  pressed_ = dragging_ = false;
  event->accept();
  if (click) ClickAt(event->position());
}

bool QORViewerWidget::ClickAt(const QPointF& pixel) {
  if (gone_ || !shown_) return false;
  // Picked on what the person sees; the dialog thread decides whether it still exists.
  return Activate(QORScenePainter::Pick(*shown_, view_, pixel));
}

bool QORViewerWidget::Activate(QORManipulator::Handle handle) {
  if (gone_ || handle == QORManipulator::NoHandle) return false;
  QORDialogThread& loop = QORDialogThread::Get();
  loop.Post([handle] {
    // A line whose representation has gone is no longer there to be activated.
    QORManipulator* manipulator = QORManipulator::Find(handle);
    if (manipulator && manipulator->GetRep()) manipulator->Activate();
  });
  // The GUI thread is the dialog thread: run the request now, as a person's click always ran.
  if (loop.IsDialogThread()) loop.RunUntilIdle();
  return true;
}

void QORViewerWidget::wheelEvent(QWheelEvent* event) {
  if (!navigable_) return QWidget::wheelEvent(event);
  const QPoint steps = event->angleDelta();
  const double notches = (steps.y() != 0 ? steps.y() : steps.x()) / 120.0;
  if (notches == 0) return event->accept();
  view_.ZoomAbout(event->position(), std::pow(1.2, notches));
  viewKind_ = ViewKind::Moved;
  update();
  event->accept();
}

void QORViewerWidget::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Home || event->key() == Qt::Key_R) {
    ResetView();
    event->accept();
    return;
  }
  QWidget::keyPressEvent(event);
}
