#include "frontend/QORLogPane.h"

#include <QAbstractListModel>
#include <QApplication>
#include <QClipboard>
#include <QFontDatabase>
#include <QGlyphRun>
#include <QHBoxLayout>
#include <QItemSelectionModel>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QRawFont>
#include <QScrollBar>
#include <QShortcut>
#include <QStaticText>
#include <QStyle>
#include <QStyleOption>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <map>
#include <optional>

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
  const Kept* At(int row) const {
    return row >= 0 && static_cast<size_t>(row) < rows_.size() ? rows_[static_cast<size_t>(row)] : nullptr;
  }

 private:
  std::deque<const Kept*> rows_;
};

// Paints a row as its text alone, each line laid out once: a kept line never changes, and every
// batch that scrolls the view repaints every row shown, which the style's item painting laid
// out again from its text each time. A line of printable ASCII, as the log's lines nearly
// always are, is set glyph by glyph from the font's own advances, without the shaper: at a
// thousand lines a second every row shown is a new one. The look is the style's own plain row:
// the selection's colours, its text margin, the focus frame on the current row.
class QORLogPane::Painter : public QStyledItemDelegate {
 public:
  Painter(const Lines* lines, QObject* parent) : QStyledItemDelegate(parent), lines_(lines) {}

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    const Kept* line = lines_->At(index.row());
    if (!line) return QStyledItemDelegate::paint(painter, option, index);
    const QWidget* widget = option.widget;
    const QStyle* style = widget ? widget->style() : QApplication::style();
    const QPalette::ColorGroup group = !(option.state & QStyle::State_Enabled) ? QPalette::Disabled
                                       : (option.state & QStyle::State_Active) ? QPalette::Active
                                                                                : QPalette::Inactive;
    const bool selected = (option.state & QStyle::State_Selected) != 0;
    if (selected) painter->fillRect(option.rect, option.palette.brush(group, QPalette::Highlight));
    painter->save();
    painter->setPen(option.palette.color(group, selected ? QPalette::HighlightedText : QPalette::Text));
    painter->setFont(option.font);
    painter->setClipRect(option.rect, Qt::IntersectClip);
    const int margin = style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, widget) + 1;
    const QPointF at(option.rect.left() + margin,
                     option.rect.top() + (option.rect.height() - option.fontMetrics.height()) / 2.0);
    const Shape& shape = Shaped(*line, option.font);
    if (shape.glyphs)
      painter->drawGlyphRun(at, *shape.glyphs);
    else
      painter->drawStaticText(at, shape.text);
    painter->restore();
    if (option.state & QStyle::State_HasFocus) {
      QStyleOptionFocusRect focus;
      focus.QStyleOption::operator=(option);
      focus.state |= QStyle::State_KeyboardFocusChange;
      focus.backgroundColor = option.palette.color(group, selected ? QPalette::Highlight : QPalette::Base);
      style->drawPrimitive(QStyle::PE_FrameFocusRect, &focus, painter, widget);
    }
  }

 private:
  // Rows shown are a screenful or two, so this many shapes hold them with room; past it the
  // oldest lines' go first, the newest being the ones a live log shows.
  static constexpr size_t MaxShapes = 256;
  struct Shape {
    std::optional<QGlyphRun> glyphs;  // positions from the row's top left
    QStaticText text;                 // else
  };

  static bool PlainAscii(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
  }

  std::optional<QGlyphRun> Glyphs(const std::string& text) const {
    if (!PlainAscii(text) || !raw_.isValid()) return std::nullopt;
    const QList<quint32> glyphs = raw_.glyphIndexesForString(QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size())));
    if (glyphs.size() != static_cast<qsizetype>(text.size())) return std::nullopt;
    for (quint32 glyph : glyphs)
      if (glyph == 0) return std::nullopt;  // the font lacks it: the shaper finds a fallback
    const QList<QPointF> advances = raw_.advancesForGlyphIndexes(glyphs);
    QList<QPointF> positions;
    positions.reserve(glyphs.size());
    QPointF pen(0, raw_.ascent());
    for (const QPointF& advance : advances) {
      positions.push_back(pen);
      pen += advance;
    }
    QGlyphRun run;
    run.setRawFont(raw_);
    run.setGlyphIndexes(glyphs);
    run.setPositions(positions);
    return run;
  }

  const Shape& Shaped(const Kept& line, const QFont& font) const {
    if (font != font_) {
      shapes_.clear();
      font_ = font;
      raw_ = QRawFont::fromFont(font);
    }
    auto it = shapes_.find(line.sequence);
    if (it != shapes_.end()) return it->second;
    Shape shape;
    shape.glyphs = Glyphs(line.text);
    if (!shape.glyphs) {
      shape.text = QStaticText(QString::fromStdString(line.text));
      shape.text.setTextFormat(Qt::PlainText);
      shape.text.prepare(QTransform(), font);
    }
    if (shapes_.size() >= MaxShapes) shapes_.erase(shapes_.begin());
    return shapes_.emplace(line.sequence, std::move(shape)).first->second;
  }

  const Lines* lines_;
  mutable QFont font_;
  mutable QRawFont raw_;
  mutable std::map<std::int64_t, Shape> shapes_;  // by the line's sequence
};

namespace {
// A scroll bar that paints its last picture again while what it shows is the same: the handle
// where it was, the same size, state and colours, no pointer over it. The log's grows by a
// batch a frame, its range with it, while the handle of a long log stays the same few pixels
// at the bottom, and the view around it repaints it with every batch; the style's scroll bar
// is costly to paint (its gradients filled in strips on other threads), a picture of it is not.
class QuietScrollBar : public QScrollBar {
 public:
  using QScrollBar::QScrollBar;

 protected:
  void paintEvent(QPaintEvent* event) override {
    if (underMouse() || isSliderDown()) {
      shown_.reset();
      return QScrollBar::paintEvent(event);
    }
    QStyleOptionSlider option;
    initStyleOption(&option);
    option.subControls = QStyle::SC_All;
    option.activeSubControls = QStyle::SC_None;
    const Look now{style(),
                   style()->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSlider, this),
                   size(),
                   static_cast<int>(option.state),
                   palette().cacheKey(),
                   devicePixelRatioF(),
                   value() <= minimum(),
                   value() >= maximum()};
    if (!shown_ || !(*shown_ == now)) {
      picture_ = QPixmap(size() * now.ratio);
      picture_.setDevicePixelRatio(now.ratio);
      picture_.fill(Qt::transparent);
      QPainter painter(&picture_);
      style()->drawComplexControl(QStyle::CC_ScrollBar, &option, &painter, this);
      shown_ = now;
    }
    QPainter painter(this);
    painter.drawPixmap(0, 0, picture_);
  }

 private:
  struct Look {
    const QStyle* style = nullptr;
    QRect handle;
    QSize size;
    int state = 0;
    qint64 colours = 0;
    qreal ratio = 1;
    bool atStart = false, atEnd = false;
    bool operator==(const Look&) const = default;
  };
  std::optional<Look> shown_;
  QPixmap picture_;
};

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
  view_->setItemDelegate(new Painter(model_, view_));
  view_->setVerticalScrollBar(new QuietScrollBar(Qt::Vertical, view_));
  view_->setHorizontalScrollBar(new QuietScrollBar(Qt::Horizontal, view_));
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
