/*
 * Puts each line into one of two stacked labels and sizes the window to suit. Show changes a
 * label's text first. It then calls Fit, which measures both labels, so the size follows the
 * newest text.
 */
#include "app/WaitingWindow.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>

WaitingWindow::WaitingWindow(std::function<void()> closed) : closed_(std::move(closed)) {
  setWindowTitle(QStringLiteral("vrmonitor"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(16, 12, 16, 12);
  layout->setSpacing(8);
  label_ = new QLabel(this);
  label_->setTextFormat(Qt::PlainText);  // the lines may hold text from the network
  layout->addWidget(label_);
  progress_ = new QLabel(this);
  progress_->setObjectName(QStringLiteral("progress"));
  progress_->setTextFormat(Qt::PlainText);
  QFont bold = progress_->font();
  bold.setBold(true);
  progress_->setFont(bold);
  progress_->hide();
  layout->addWidget(progress_);
  layout->addStretch(1);
}

void WaitingWindow::Show(const QString& line) {
  if (line.startsWith(QLatin1String("listening:"))) {
    progress_->setText(line);
    progress_->show();
  } else {
    lines_.push_back(line);
    label_->setText(lines_.join(QLatin1Char('\n')));
  }
  Fit();
}

void WaitingWindow::Fit() {
  // A line wider than most of the screen wraps rather than pushing the window off it.
  const QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
  // On a screen with 1920 pixels of free width this gives 1728.
  const int widest = screen ? screen->availableGeometry().width() * 9 / 10 : 1600;
  for (QLabel* label : {label_, progress_}) {
    label->setWordWrap(false);
    // The 32 is the layout's left and right margins, 16 each; wrapping is off first so that the
    // hint is the full line's width.
    if (label->sizeHint().width() > widest - 32) label->setWordWrap(true);
  }
  layout()->activate();
  QSize wanted = sizeHint().expandedTo(QSize(480, 0));
  wanted.setWidth(std::min(wanted.width(), widest));
  // A wrapped label needs more height once the width is capped, which the size hint alone does not
  // tell.
  if (label_->wordWrap() || progress_->wordWrap())
    if (const int height = heightForWidth(wanted.width()); height > 0) wanted.setHeight(height);
  // Takes the larger of each dimension: 700x200 wanting 480x260 becomes 700x260.
  const QSize size = this->size().expandedTo(wanted);
  if (size != this->size()) resize(size);
}

void WaitingWindow::closeEvent(QCloseEvent* event) {
  if (closed_) closed_();
  event->accept();
}
