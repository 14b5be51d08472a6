#include "app/WaitingWindow.h"

#include <QCloseEvent>
#include <QLabel>
#include <QVBoxLayout>

#include <utility>

WaitingWindow::WaitingWindow(std::function<void()> closed) : closed_(std::move(closed)) {
  setWindowTitle(QStringLiteral("vrmonitor"));
  auto* layout = new QVBoxLayout(this);
  label_ = new QLabel(this);
  label_->setTextFormat(Qt::PlainText);  // the lines may hold text from the network
  label_->setWordWrap(true);
  label_->setMinimumWidth(480);
  layout->addWidget(label_);
}

void WaitingWindow::Show(const QString& line) {
  const bool progress = line.startsWith(QLatin1String("listening:"));
  if (progress && !lines_.isEmpty() && lines_.back().startsWith(QLatin1String("listening:")))
    lines_.back() = line;
  else
    lines_.push_back(line);
  label_->setText(lines_.join(QLatin1Char('\n')));
}

void WaitingWindow::closeEvent(QCloseEvent* event) {
  if (closed_) closed_();
  event->accept();
}
