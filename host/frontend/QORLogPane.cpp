#include "frontend/QORLogPane.h"

#include <QAbstractListModel>
#include <QApplication>
#include <QClipboard>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QItemSelectionModel>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QScrollBar>
#include <QShortcut>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

// The lines the filter lets through, oldest first, at most MaxLines of them.
class QORLogPane::Lines : public QAbstractListModel {
 public:
  using QAbstractListModel::QAbstractListModel;
  int rowCount(const QModelIndex& parent = QModelIndex()) const override {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
  }
  QVariant data(const QModelIndex& index, int role) const override {
    if (role != Qt::DisplayRole || !index.isValid() || index.row() >= rowCount()) return {};
    return rows_[static_cast<size_t>(index.row())];
  }
  // One insertion for the batch, and one removal for what it pushes out.
  void Append(const QStringList& lines) {
    if (lines.isEmpty()) return;
    const int first = rowCount();
    beginInsertRows(QModelIndex(), first, first + static_cast<int>(lines.size()) - 1);
    for (const QString& line : lines) rows_.push_back(line);
    endInsertRows();
    if (rows_.size() > static_cast<size_t>(MaxLines)) {
      const int over = static_cast<int>(rows_.size()) - MaxLines;
      beginRemoveRows(QModelIndex(), 0, over - 1);
      rows_.erase(rows_.begin(), rows_.begin() + over);
      endRemoveRows();
    }
  }
  void Replace(std::deque<QString> rows) {
    beginResetModel();
    rows_ = std::move(rows);
    endResetModel();
  }
  const std::deque<QString>& Rows() const { return rows_; }

 private:
  std::deque<QString> rows_;
};

namespace {
// The address of a log line: its third field (after the time and the sender).
QString AddressOf(const QString& line) {
  const qsizetype first = line.indexOf(QLatin1Char(' '));
  if (first < 0) return {};
  const qsizetype second = line.indexOf(QLatin1Char(' '), first + 1);
  if (second < 0 || second + 1 >= line.size() || line[second + 1] != QLatin1Char('/')) return {};
  const qsizetype third = line.indexOf(QLatin1Char(' '), second + 1);
  return line.mid(second + 1, third < 0 ? -1 : third - second - 1);
}
}  // namespace

QORLogPane::QORLogPane(Take take, QWidget* parent) : QWidget(parent), take_(std::move(take)) {
  setObjectName(QLatin1String(ObjectName));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(4);
  auto* bar = new QHBoxLayout;
  filter_ = new QLineEdit(this);
  filter_->setPlaceholderText(QStringLiteral("Filter: text, or a pattern like /lights/*/value"));
  filter_->setClearButtonEnabled(true);
  connect(filter_, &QLineEdit::textChanged, this, [this](const QString& text) { SetFilter(text); });
  bar->addWidget(filter_, 1);
  pause_ = new QPushButton(QStringLiteral("Pause"), this);
  pause_->setCheckable(true);
  connect(pause_, &QPushButton::toggled, this, [this](bool on) { SetPaused(on); });
  bar->addWidget(pause_);
  auto* clear = new QPushButton(QStringLiteral("Clear"), this);
  connect(clear, &QPushButton::clicked, this, [this] { Clear(); });
  bar->addWidget(clear);
  auto* copy = new QPushButton(QStringLiteral("Copy"), this);
  copy->setToolTip(QStringLiteral("Copy the selected lines (Ctrl+C)"));
  connect(copy, &QPushButton::clicked, this, [this] { Copy(); });
  bar->addWidget(copy);
  layout->addLayout(bar);

  model_ = new Lines(this);
  view_ = new QListView(this);
  view_->setModel(model_);
  view_->setUniformItemSizes(true);  // a flood scrolls without measuring every line
  view_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  view_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  view_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  view_->setTextElideMode(Qt::ElideNone);
  view_->setWordWrap(false);
  view_->setMinimumWidth(360);
  layout->addWidget(view_, 1);
  auto* shortcut = new QShortcut(QKeySequence::Copy, view_);
  shortcut->setContext(Qt::WidgetShortcut);
  connect(shortcut, &QShortcut::activated, this, [this] { Copy(); });

  count_ = new QLabel(this);
  count_->setTextFormat(Qt::PlainText);
  layout->addWidget(count_);
  UpdateCount();

  timer_ = new QTimer(this);
  connect(timer_, &QTimer::timeout, this, [this] { Pull(); });
  timer_->start(FrameMs);
}

QORLogPane::~QORLogPane() = default;

bool QORLogPane::Matches(const Kept& line) const {
  if (pattern_) return pattern_->Matches(line.address.toStdString());
  if (substring_.isEmpty()) return true;
  return line.address.contains(substring_);
}

void QORLogPane::Pull() {
  if (!take_) return;
  batch_.clear();
  take_(batch_, missed_);
  if (batch_.empty()) {
    UpdateCount();
    return;
  }
  if (paused_) {
    notShown_ += static_cast<std::int64_t>(batch_.size());
    UpdateCount();
    return;
  }
  // Only the newest MaxLines of a batch can stay: the rest are not made into text at all.
  const size_t from = batch_.size() > static_cast<size_t>(MaxLines) ? batch_.size() - MaxLines : 0;
  QStringList shown;
  for (size_t i = from; i < batch_.size(); ++i) {
    Kept line;
    line.text = QString::fromStdString(batch_[i]);
    line.address = AddressOf(line.text);
    if (Matches(line)) shown.push_back(line.text);
    kept_.push_back(std::move(line));
  }
  while (kept_.size() > static_cast<size_t>(MaxLines)) kept_.pop_front();
  QScrollBar* scroll = view_->verticalScrollBar();
  const bool atBottom = scroll->value() >= scroll->maximum() - 2;
  model_->Append(shown);
  if (atBottom) view_->scrollToBottom();
  UpdateCount();
}

void QORLogPane::SetFilter(const QString& text) {
  if (filter_->text() != text) filter_->setText(text);  // comes back here through textChanged
  const std::string raw = text.toStdString();
  filterError_.clear();
  if (QOROscPattern::IsPattern(raw)) {
    std::string error;
    auto pattern = QOROscPattern::Compile(raw, error);
    if (!pattern) {
      // The filter stays as it was, and the box says why.
      filterError_ = QString::fromStdString(error);
      filter_->setStyleSheet(QStringLiteral("QLineEdit { background: #fdd; }"));
      filter_->setToolTip(filterError_);
      return;
    }
    pattern_ = std::move(pattern);
    substring_.clear();
  } else {
    pattern_.reset();
    substring_ = text;
  }
  filter_->setStyleSheet(QString());
  filter_->setToolTip(QString());
  std::deque<QString> rows;
  for (const Kept& line : kept_)
    if (Matches(line)) rows.push_back(line.text);
  model_->Replace(std::move(rows));
  view_->scrollToBottom();
  UpdateCount();
}

void QORLogPane::SetPaused(bool paused) {
  if (pause_->isChecked() != paused) pause_->setChecked(paused);
  paused_ = paused;
  UpdateCount();
}

void QORLogPane::Clear() {
  kept_.clear();
  model_->Replace({});
  missed_ = notShown_ = 0;
  UpdateCount();
}

QString QORLogPane::SelectedText() const {
  QModelIndexList rows = view_->selectionModel()->selectedRows();
  std::sort(rows.begin(), rows.end(), [](const QModelIndex& a, const QModelIndex& b) { return a.row() < b.row(); });
  QStringList lines;
  for (const QModelIndex& index : rows) lines.push_back(model_->data(index, Qt::DisplayRole).toString());
  return lines.join(QLatin1Char('\n'));
}

void QORLogPane::Copy() {
  const QString text = SelectedText();
  if (!text.isEmpty()) QApplication::clipboard()->setText(text + QLatin1Char('\n'));
}

QStringList QORLogPane::Shown() const {
  QStringList out;
  for (const QString& row : model_->Rows()) out.push_back(row);
  return out;
}

void QORLogPane::UpdateCount() {
  QString text = QStringLiteral("%1 lines shown (the newest %2 kept)").arg(model_->rowCount()).arg(MaxLines);
  if (paused_) text += QStringLiteral(", paused: %1 not shown").arg(notShown_);
  if (missed_) text += QStringLiteral(", %1 came faster than the pane could take").arg(missed_);
  if (count_->text() != text) count_->setText(text);
}
