#include "QORViewerWidget.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QStyleHints>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>

#include "QORDialogThread.h"
#include "QORManipulator.h"
#include "QORRep.h"

QORViewerWidget::QORViewerWidget(QORNavigation2DViewer* viewer, QWidget* parent) : QWidget(parent), viewer_(viewer) {
  setAttribute(Qt::WA_OpaquePaintEvent);
  setFocusPolicy(Qt::StrongFocus);
  setMouseTracking(false);
  const QSize hint = sizeHint();
  setMinimumSize(std::min(hint.width(), 200), std::min(hint.height(), 100));
  view_ = QORScenePainter::InitialView(viewer_, QSizeF(hint));

  repaintTimer_.setSingleShot(true);
  connect(&repaintTimer_, &QTimer::timeout, this, [this] {
    repaintRequested_ = true;
    update();
  });
  if (viewer_) viewer_->SetListener(this);
}

QORViewerWidget::~QORViewerWidget() {
  if (viewer_) viewer_->SetListener(nullptr);
}

QSize QORViewerWidget::sizeHint() const {
  if (viewer_ && viewer_->GetWidth() > 0 && viewer_->GetHeight() > 0)
    return QSize(viewer_->GetWidth(), viewer_->GetHeight());
  return QSize(800, 400);
}

void QORViewerWidget::ResetView() {
  view_ = QORScenePainter::InitialView(viewer_, QSizeF(size()));
  viewIsInitial_ = true;
  update();
}

bool QORViewerWidget::Navigable() const {
  return viewer_ && (viewer_->GetStyle() & QORNavigation2DViewer::NavigableStyle) != 0;
}

void QORViewerWidget::ViewerDrawn() { RequestRepaint(); }

void QORViewerWidget::RequestRepaint() {
  // One repaint at a time, and none sooner than the interval after the last: a device
  // firing a thousand times a second still costs the display's rate.
  if (repaintRequested_ || repaintTimer_.isActive()) return;
  const qint64 since = sinceRepaint_.isValid() ? sinceRepaint_.elapsed() : MinRepaintIntervalMs;
  repaintTimer_.start(static_cast<int>(std::max<qint64>(0, MinRepaintIntervalMs - since)));
}

void QORViewerWidget::ViewerDestroyed() {
  // Called from the viewer's destructor: forget it before anything else can reach it.
  viewer_ = nullptr;
  pressed_ = dragging_ = false;
  repaintTimer_.stop();
  update();
  if (auto handler = std::move(onViewerDestroyed_)) handler();
}

void QORViewerWidget::paintEvent(QPaintEvent*) {
  repaintRequested_ = false;
  ++repaints_;
  sinceRepaint_.restart();
  QPainter painter(this);
  QORScenePainter::Paint(painter, viewer_, view_);
}

void QORViewerWidget::resizeEvent(QResizeEvent*) {
  if (viewIsInitial_) {
    view_ = QORScenePainter::InitialView(viewer_, QSizeF(size()));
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
  if (dragging_ && Navigable()) {
    view_ = pressView_;
    view_.PanBy(delta);
    viewIsInitial_ = false;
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
  if (!viewer_) return false;
  QORRep* rep = QORScenePainter::Pick(viewer_, view_, pixel);
  QORManipulator* manipulator = rep ? rep->GetManipulator() : nullptr;
  if (!manipulator) return false;
  QORDialogThread& loop = QORDialogThread::Get();
  loop.RunCallback([manipulator] { manipulator->Activate(); });
  // The activation may have destroyed the viewer; this widget learns it through the listener.
  loop.RunUntilIdle();
  return true;
}

void QORViewerWidget::wheelEvent(QWheelEvent* event) {
  if (!Navigable()) return QWidget::wheelEvent(event);
  const QPoint steps = event->angleDelta();
  const double notches = (steps.y() != 0 ? steps.y() : steps.x()) / 120.0;
  if (notches == 0) return event->accept();
  view_.ZoomAbout(event->position(), std::pow(1.2, notches));
  viewIsInitial_ = false;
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
