/*
 * Shows a dialog's viewer in a window and turns the OK button, or closing the window, into a
 * request to the dialog. Describe copies what the window needs into a Description, from which the
 * constructor builds the widgets. The end travels both ways: PressOK asks for it, and the viewer
 * widget's gone handler reports it to DialogGone, which disables the buttons and queues the close.
 * gone_ is set before that close, so closeEvent does not press OK for a dialog that has already
 * ended.
 */
#include "frontend/QORViewerWindow.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QShortcut>
#include <QVBoxLayout>
#include <algorithm>

#include "dialog/QORDialogThread.h"
#include "dialog/QORDlgDialog.h"
#include "vis/QORNavigation2DViewer.h"
#include "qt/QORSceneChannel.h"
#include "qt/QORScenePublisher.h"
#include "frontend/QORStreamList.h"
#include "qt/QORViewerWidget.h"


QORViewerWindow::Description QORViewerWindow::Describe(QORDlgDialog* dialog, QORNavigation2DViewer* viewer) {
  Description description;
  description.channel = QORSceneChannel::Make();
  // Comes before anything is read through the pointer. For an ended dialog the description keeps a
  // null dialog and a channel already marked gone, so a window made from it closes itself.
  if (!QORDlgDialog::IsLive(dialog)) {
    description.channel->PublishGone();
    return description;
  }
  // An attached child of another kind leaves viewer null; the size then stays 0 by 0, and the
  // publisher is attached with the dialog alone.
  if (!viewer) viewer = dynamic_cast<QORNavigation2DViewer*>(dialog->GetAttachedChild());
  description.dialog = dialog;
  description.title = QString::fromStdString(dialog->GetName().Str());
  description.okTitle = QString::fromStdString(dialog->GetOKTitle().Utf8());
  description.hasOK = dialog->GetDiaOKNotification() != nullptr;
  if (viewer) {
    description.width = viewer->GetWidth();
    description.height = viewer->GetHeight();
    description.navigable = (viewer->GetStyle() & QORNavigation2DViewer::NavigableStyle) != 0;
  }
  QORScenePublisher::Attach(viewer, dialog, description.channel);
  return description;
}

QORViewerWindow::QORViewerWindow(QORDlgDialog* dialog, QORNavigation2DViewer* viewer, QWidget* parent)
    : QORViewerWindow(Describe(dialog, viewer), parent) {}

QORViewerWindow::QORViewerWindow(const Description& description, QWidget* parent)
    : QWidget(parent), dialog_(description.dialog) {
  setWindowTitle(description.title);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 6);
  layout->setSpacing(4);

  viewerWidget_ = new QORViewerWidget(description.channel, QSize(description.width, description.height),
                                      description.navigable, this);
  // Set before the buttons exist, which is why DialogGone tests their pointers.
  viewerWidget_->SetGoneHandler([this] { DialogGone(); });
  auto* top = new QHBoxLayout;
  top->setContentsMargins(0, 0, 6, 0);
  top->setSpacing(6);
  top->addWidget(viewerWidget_, 1);
  streamList_ = new QORStreamList(viewerWidget_, this);
  // A narrowing counts even without addresses, so either one is enough to pass both on.
  if (!description.addresses.empty() || description.narrowing)
    streamList_->SetAddresses(description.addresses, description.narrowing);
  top->addWidget(streamList_);
  top_ = top;
  layout->addLayout(top, 1);
  auto* values = new QHBoxLayout;
  values->setContentsMargins(0, 0, 6, 0);
  values->addWidget(streamList_->GetValuesView());
  layout->addLayout(values);

  auto* bottom = new QHBoxLayout;
  bottom->setContentsMargins(8, 0, 8, 0);
  status_ = new QLabel(this);
  status_->setTextFormat(Qt::PlainText);  // device text reaches the status line
  bottom->addWidget(status_, 1);
  rescanButton_ = new QPushButton(QStringLiteral("Rescan"), this);
  rescanButton_->setToolTip(QStringLiteral("Listen again and open the panel on what is heard (F5)"));
  rescanButton_->setVisible(false);
  connect(rescanButton_, &QPushButton::clicked, this, [this] {
    // The button's click and F5 both end here, so this one test covers a request that was since
    // taken away.
    if (!gone_ && rescanRequest_) rescanRequest_();
  });
  bottom->addWidget(rescanButton_);
  okButton_ = new QPushButton(description.okTitle, this);
  okButton_->setVisible(description.dialog && description.hasOK);
  connect(okButton_, &QPushButton::clicked, this, [this] { PressOK(); });
  bottom->addWidget(okButton_);
  layout->addLayout(bottom);

  // Qt would cap a new window at part of the screen; the viewer asks for its full size.
  resize(sizeHint());

  // Covers a dialog that ended before there was a window to tell. If the handler has already run,
  // gone_ makes this call do nothing.
  if (!dialog_ || !viewerWidget_->HasScene()) DialogGone();
}

QORViewerWindow::~QORViewerWindow() = default;

void QORViewerWindow::SetCloseRequest(std::function<void()> request) { closeRequest_ = std::move(request); }

void QORViewerWindow::SetRescanRequest(std::function<void()> request) {
  rescanRequest_ = std::move(request);
  rescanButton_->setVisible(static_cast<bool>(rescanRequest_));
  // The name lets a second call find the existing shortcut; two shortcuts on F5 would be ambiguous
  // to Qt, and neither would fire normally. F5 clicks the button rather than running the request,
  // so it goes dead with the button once DialogGone disables it.
  if (rescanRequest_ && !findChild<QShortcut*>(QStringLiteral("rescan"))) {
    auto* key = new QShortcut(QKeySequence(Qt::Key_F5), this);
    key->setObjectName(QStringLiteral("rescan"));
    connect(key, &QShortcut::activated, rescanButton_, &QPushButton::click);
  }
}

void QORViewerWindow::SetStatus(const QString& text) { status_->setText(text); }
QString QORViewerWindow::GetStatus() const { return status_->text(); }

QORDlgDialog* QORViewerWindow::GetDialog() const { return gone_ ? nullptr : dialog_; }

void QORViewerWindow::PressOK() {
  if (gone_) return;
  QORDialogThread& loop = QORDialogThread::Get();
  if (closeRequest_)
    closeRequest_();
  else
    loop.Post([dialog = dialog_] {
      // The dialog may end between the post and this call, so the pointer is only looked up until
      // IsLive confirms it. The lambda captures the dialog and not the window, which may be gone
      // by then.
      if (QORDlgDialog::IsLive(dialog)) dialog->PressOK();
    });
  // The GUI thread is the dialog thread: run the request now. The dialog's end, if it ends,
  // reaches this window through the channel like any other.
  if (loop.IsDialogThread()) loop.RunUntilIdle();
}

void QORViewerWindow::DialogGone() {
  if (gone_) return;
  gone_ = true;
  // The end may come while the window is still being made (a dialog that ended at once).
  if (okButton_) okButton_->setEnabled(false);
  if (rescanButton_) rescanButton_->setEnabled(false);
  if (closeQueued_) return;
  closeQueued_ = true;
  // Often learnt while a paint or an event is being handled; close once it is over.
  QMetaObject::invokeMethod(this, [this] { close(); }, Qt::QueuedConnection);
}

void QORViewerWindow::closeEvent(QCloseEvent* event) {
  // Closing the window is the person's way of leaving the dialog: it does what the button does.
  if (!gone_) PressOK();
  // Accepted whatever PressOK led to: the window does not wait for the dialog to end.
  event->accept();
}

void QORViewerWindow::AddPane(QWidget* pane) {
  pane->setParent(this);
  // The same stretch as the viewer widget, so the two share the spare width while the stream list,
  // added without one, takes none.
  top_->addWidget(pane, 1);
}
