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

// The kept lines the filter lets through, oldest first: rows point into the pane's own deque
// of kept lines, whose elements stay put as it grows at its end and shrinks at its front.
class QORLogPane::Lines : public QAbstractListModel {
 public:
  using QAbstractListModel::QAbstractListModel;
  int rowCount(const QModelIndex& parent = QModelIndex()) const override {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
  }
  QVariant data(const QModelIndex& index, int role) const override {
    if (role != Qt::DisplayRole || !index.isValid() || index.row() >= rowCount()) return {};
    return QString::fromStdString(rows_[static_cast<size_t>(index.row())]->text);
  }
  // One insertion for the batch.
  void Append(const std::vector<const Kept*>& lines) {
    if (lines.empty()) return;
    const int first = rowCount();
    beginInsertRows(QModelIndex(), first, first + static_cast<int>(lines.size()) - 1);
    rows_.insert(rows_.end(), lines.begin(), lines.end());
    endInsertRows();
  }
  // Before the kept lines older than keepFrom go: their rows go first, at once.
  void Forget(std::int64_t keepFrom) {
    size_t over = 0;
    while (over < rows_.size() && rows_[over]->sequence < keepFrom) ++over;
    if (over == 0) return;
    beginRemoveRows(QModelIndex(), 0, static_cast<int>(over) - 1);
    rows_.erase(rows_.begin(), rows_.begin() + static_cast<std::ptrdiff_t>(over));
    endRemoveRows();
  }
  void Replace(std::deque<const Kept*> rows) {
    beginResetModel();
    rows_ = std::move(rows);
    endResetModel();
  }
  const std::deque<const Kept*>& Rows() const { return rows_; }

 private:
  std::deque<const Kept*> rows_;
};

namespace {
// Where the address of a log line lies: its third field (after the time and the sender), when
// that is an address.
void FindAddress(std::string_view line, std::uint32_t& at, std::uint32_t& length) {
  at = length = 0;
  const size_t first = line.find(' ');
  if (first == std::string_view::npos) return;
  const size_t second = line.find(' ', first + 1);
  if (second == std::string_view::npos || second + 1 >= line.size() || line[second + 1] != '/') return;
  const size_t third = line.find(' ', second + 1);
  at = static_cast<std::uint32_t>(second + 1);
  length = static_cast<std::uint32_t>((third == std::string_view::npos ? line.size() : third) - at);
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
  if (pattern_) return pattern_->Matches(line.Address());
  if (substring_.empty()) return true;
  return line.Address().find(substring_) != std::string_view::npos;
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
  // Only the newest MaxLines of a batch can stay: the rest are never kept.
  const size_t from = batch_.size() > static_cast<size_t>(MaxLines) ? batch_.size() - MaxLines : 0;
  const size_t overflow = kept_.size() + (batch_.size() - from);
  const size_t gone = overflow > static_cast<size_t>(MaxLines) ? std::min(kept_.size(), overflow - MaxLines) : 0;
  if (gone) {
    model_->Forget(kept_[gone - 1].sequence + 1);
    kept_.erase(kept_.begin(), kept_.begin() + static_cast<std::ptrdiff_t>(gone));
  }
  std::vector<const Kept*> shown;
  for (size_t i = from; i < batch_.size(); ++i) {
    Kept& line = kept_.emplace_back();
    line.text = std::move(batch_[i]);
    line.sequence = sequence_++;
    FindAddress(line.text, line.addressAt, line.addressLength);
    if (Matches(line)) shown.push_back(&line);
  }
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
    substring_ = raw;
  }
  filter_->setStyleSheet(QString());
  filter_->setToolTip(QString());
  std::deque<const Kept*> rows;
  for (const Kept& line : kept_)
    if (Matches(line)) rows.push_back(&line);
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
  model_->Replace({});
  kept_.clear();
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
  for (const Kept* row : model_->Rows()) out.push_back(QString::fromStdString(row->text));
  return out;
}

void QORLogPane::UpdateCount() {
  QString text = QStringLiteral("%1 lines shown (the newest %2 kept)").arg(model_->rowCount()).arg(MaxLines);
  if (paused_) text += QStringLiteral(", paused: %1 not shown").arg(notShown_);
  if (missed_) text += QStringLiteral(", %1 came faster than the pane could take").arg(missed_);
  if (count_->text() != text) count_->setText(text);
}
