#include "QORViewerWindow.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>

#include "QORDialogThread.h"
#include "QORDlgDialog.h"
#include "QORNavigation2DViewer.h"
#include "QORViewerWidget.h"

namespace {
bool IsLive(const QORDlgDialog* dialog) {
  const auto& live = QORDlgDialog::Instances();
  return dialog && std::find(live.begin(), live.end(), dialog) != live.end();
}

// How often the window looks whether its dialog went by some way other than its viewer.
constexpr int WatchIntervalMs = 200;
}  // namespace

QORViewerWindow::QORViewerWindow(QORDlgDialog* dialog, QORNavigation2DViewer* viewer, QWidget* parent)
    : QWidget(parent), dialog_(IsLive(dialog) ? dialog : nullptr) {
  if (!viewer && dialog_) viewer = dynamic_cast<QORNavigation2DViewer*>(dialog_->GetAttachedChild());
  if (dialog_) setWindowTitle(QString::fromStdString(dialog_->GetName().Str()));

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 6);
  layout->setSpacing(4);

  viewerWidget_ = new QORViewerWidget(viewer, this);
  viewerWidget_->SetViewerDestroyedHandler([this] { DialogGone(); });
  layout->addWidget(viewerWidget_, 1);

  auto* bottom = new QHBoxLayout;
  bottom->setContentsMargins(8, 0, 8, 0);
  status_ = new QLabel(this);
  status_->setTextFormat(Qt::PlainText);  // device text reaches the status line
  bottom->addWidget(status_, 1);
  okButton_ = new QPushButton(this);
  if (dialog_) okButton_->setText(QString::fromStdString(dialog_->GetOKTitle().Utf8()));
  okButton_->setVisible(dialog_ && dialog_->GetDiaOKNotification());
  connect(okButton_, &QPushButton::clicked, this, [this] { PressOK(); });
  bottom->addWidget(okButton_);
  layout->addLayout(bottom);

  // Qt would cap a new window at part of the screen; the viewer asks for its full size.
  resize(sizeHint());

  connect(&watch_, &QTimer::timeout, this, [this] { CheckDialog(); });
  watch_.start(WatchIntervalMs);
  if (!dialog_) DialogGone();
}

QORViewerWindow::~QORViewerWindow() = default;

void QORViewerWindow::SetStatus(const QString& text) { status_->setText(text); }
QString QORViewerWindow::GetStatus() const { return status_->text(); }

QORDlgDialog* QORViewerWindow::GetDialog() const { return gone_ ? nullptr : dialog_; }

void QORViewerWindow::PressOK() {
  if (gone_ || !IsLive(dialog_)) return DialogGone();
  QORDlgDialog* dialog = dialog_;
  QORDialogThread& loop = QORDialogThread::Get();
  loop.RunCallback([dialog] { dialog->PressOK(); });
  loop.RunUntilIdle();
  CheckDialog();
}

void QORViewerWindow::CheckDialog() {
  if (!gone_ && !IsLive(dialog_)) DialogGone();
}

void QORViewerWindow::DialogGone() {
  gone_ = true;
  dialog_ = nullptr;
  watch_.stop();
  okButton_->setEnabled(false);
  if (closeQueued_) return;
  closeQueued_ = true;
  // Often called from inside the dialog thread's destruction pass; close once it is over.
  QMetaObject::invokeMethod(this, [this] { close(); }, Qt::QueuedConnection);
}

void QORViewerWindow::closeEvent(QCloseEvent* event) {
  // Closing the window is the person's way of leaving the dialog: it does what the button does.
  if (!gone_ && viewerWidget_->GetViewer() && IsLive(dialog_)) PressOK();
  event->accept();
}
