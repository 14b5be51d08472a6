#include "frontend/QORStreamList.h"

#include <QFontMetrics>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QImage>
#include <QPainter>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QTreeView>
#include <QVBoxLayout>
#include <algorithm>

#include "frontend/QORHistogramPicture.h"
#include "frontend/QORStreamListModel.h"
#include "frontend/QORValuesPicture.h"
#include "vr/QORVRService.h"
#include "qt/QORViewerWidget.h"

namespace {
// Every row has one height, and the figures change without changing a row's size or its
// children: the view needs only to repaint the changed rows it shows. QTreeView's own handling
// finds each changed row among its rows one by one, which for ten thousand rows costs more
// than the paint itself, and repaints the whole list for a range of them. Here the ranges
// said changed are gathered, and once the model is done the rows in view are matched against
// them: a refresh costs the rows that changed and are in view.
class StreamTreeView : public QTreeView {
 public:
  using QTreeView::QTreeView;

 protected:
  void dataChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight, const QList<int>& roles) override {
    if (!uniformRowHeights()) return QTreeView::dataChanged(topLeft, bottomRight, roles);
    if (!topLeft.isValid() || !bottomRight.isValid()) return;
    const QModelIndex parent = topLeft.parent();
    changed_.push_back({parent.isValid() ? parent.row() : -1, topLeft.row(), bottomRight.row()});
    if (flushQueued_) return;
    flushQueued_ = true;
    QMetaObject::invokeMethod(this, [this] { RepaintChanged(); }, Qt::QueuedConnection);
  }
  void reset() override {
    changed_.clear();
    QTreeView::reset();
  }

 private:
  struct Rows {
    int parent;  // the driver's row, -1 for driver rows themselves
    int first, last;
  };

  bool Changed(const QModelIndex& index) const {
    const QModelIndex parent = index.parent();
    const int driver = parent.isValid() ? parent.row() : -1;
    for (const Rows& rows : changed_)
      if (rows.parent == driver && index.row() >= rows.first && index.row() <= rows.last) return true;
    return false;
  }

  void RepaintChanged() {
    flushQueued_ = false;
    if (changed_.empty()) return;
    const QRect area = viewport()->rect();
    QModelIndex at = indexAt(QPoint(area.left(), area.top()));
    if (at.isValid()) at = at.siblingAtColumn(0);
    for (int shown = 0; at.isValid() && shown < 4096; at = indexBelow(at), ++shown) {
      const QRect row = visualRect(at);
      if (row.top() > area.bottom()) break;
      if (Changed(at)) viewport()->update(QRect(area.left(), row.top(), area.width(), row.height()));
    }
    changed_.clear();
  }

  std::vector<Rows> changed_;
  bool flushQueued_ = false;
};

// The watched type's intervals, drawn as the --histogram picture draws them.
class HistogramView : public QWidget {
 public:
  HistogramView(const std::optional<QORStreamStats::Snapshot>* figures, QWidget* parent)
      : QWidget(parent), figures_(figures) {
    setMinimumHeight(180);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  }
  QSize sizeHint() const override { return QSize(400, 200); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    static const QORStreamStats::Snapshot none;
    QORHistogramPicture::Paint(painter, *figures_ ? **figures_ : none, width(), height());
  }

 private:
  const std::optional<QORStreamStats::Snapshot>* figures_;
};

// The watched type's values over the last seconds, drawn as the --plot picture draws them.
class ValuesView : public QWidget {
 public:
  ValuesView(const QORStreamList* list, QWidget* parent) : QWidget(parent), list_(list) {
    setMinimumHeight(140);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  }
  QSize sizeHint() const override { return QSize(800, 180); }

 protected:
  void paintEvent(QPaintEvent*) override {
    const std::optional<QORValueTrace::Window>& values = list_->GetWatchedValues();
    const QORValuesPicture::Frame frame =
        QORValuesPicture::FrameOf(values ? &*values : nullptr, list_->GetModel()->Watched(), width(), height());
    // The frame's texts cost most of a paint and change seldom: drawn once, kept.
    const qreal ratio = devicePixelRatioF();
    if (!(frame == frame_) || framePicture_.devicePixelRatio() != ratio) {
      // In the backing store's own format, so that showing it converts nothing.
      framePicture_ = QImage(size() * ratio, QImage::Format_ARGB32_Premultiplied);
      framePicture_.setDevicePixelRatio(ratio);
      QPainter painter(&framePicture_);
      QORValuesPicture::PaintFrame(painter, frame);
      frame_ = frame;
    }
    QPainter painter(this);
    painter.drawImage(0, 0, framePicture_);
    if (values) QORValuesPicture::PaintLines(painter, *values, frame, list_->GetValuesEnd());
  }

 private:
  const QORStreamList* list_;
  QORValuesPicture::Frame frame_;
  QImage framePicture_;
};

// Whether the histogram drawn from a shows what one drawn from b shows.
bool SameHistogram(const std::optional<QORStreamStats::Snapshot>& a, const std::optional<QORStreamStats::Snapshot>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  if (a->name != b->name || a->intervals != b->intervals || a->mean != b->mean || a->max != b->max ||
      a->p50 != b->p50 || a->p95 != b->p95 || a->p99 != b->p99 || a->buckets.size() != b->buckets.size())
    return false;
  for (std::size_t i = 0; i < a->buckets.size(); ++i) {
    const QORStreamStats::Bucket& x = a->buckets[i];
    const QORStreamStats::Bucket& y = b->buckets[i];
    if (x.from != y.from || x.to != y.to || x.count != y.count) return false;
  }
  return true;
}

// The watched row keeps its mark when it is the selected row too: its text stays red, on a
// paler selection than the style's, which would otherwise paint every selected row's text alike.
class WatchedRowDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;

 protected:
  void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
    QStyledItemDelegate::initStyleOption(option, index);
    if (!(option->state & QStyle::State_Selected)) return;
    const auto* model = static_cast<const QORStreamListModel*>(index.model());
    const QORStreamListModel::Line* line = model->LineAt(index);
    if (!line || !line->event || !line->watched) return;
    const QColor base = option->palette.color(QPalette::Base);
    const QColor highlight = option->palette.color(QPalette::Highlight);
    const QColor pale((base.red() * 3 + highlight.red()) / 4, (base.green() * 3 + highlight.green()) / 4,
                      (base.blue() * 3 + highlight.blue()) / 4);
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive}) {
      option->palette.setColor(group, QPalette::Highlight, pale);
      option->palette.setColor(group, QPalette::HighlightedText, QORStreamListModel::WatchedColor);
    }
    option->backgroundBrush = pale;
  }
};

bool IsActivationKey(int key) {
  return key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space;
}
}  // namespace

QORStreamList::QORStreamList(QORViewerWidget* viewer, QWidget* parent) : QWidget(parent), viewer_(viewer) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(4);

  filter_ = new QLineEdit(this);
  filter_->setPlaceholderText(QStringLiteral("filter streams: a part of a name, or a pattern (/a/*, {x,y})"));
  filter_->setClearButtonEnabled(true);
  filter_->installEventFilter(this);
  connect(filter_, &QLineEdit::textChanged, this, [this](const QString& text) { FilterChanged(text); });
  layout->addWidget(filter_);

  model_ = new QORStreamListModel(this);
  view_ = new StreamTreeView(this);
  view_->setModel(model_);
  view_->setUniformRowHeights(true);
  view_->setAllColumnsShowFocus(true);
  view_->setSelectionBehavior(QAbstractItemView::SelectRows);
  view_->setSelectionMode(QAbstractItemView::SingleSelection);
  view_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  view_->setExpandsOnDoubleClick(false);
  view_->setTextElideMode(Qt::ElideMiddle);
  view_->setItemDelegate(new WatchedRowDelegate(view_));
  // The catalogue's order until a header is clicked.
  view_->header()->setSortIndicator(-1, Qt::AscendingOrder);
  view_->setSortingEnabled(true);
  view_->header()->setStretchLastSection(false);
  view_->header()->setSectionResizeMode(QORStreamListModel::NameColumn, QHeaderView::Stretch);
  // Figure columns as wide as their widest likely text: sizing them to their contents would
  // measure every row at every refresh.
  const QFontMetrics metrics(view_->font());
  const char* widest[] = {"", "00000.0", "00000 ms", "0000.00", "000000"};
  for (int c = QORStreamListModel::HzColumn; c < QORStreamListModel::ColumnCount; ++c) {
    const QString header = model_->headerData(c, Qt::Horizontal).toString();
    const int width = std::max(metrics.horizontalAdvance(QString::fromLatin1(widest[c])),
                               metrics.horizontalAdvance(header) + 16 /* the sort indicator */);
    view_->header()->setSectionResizeMode(c, QHeaderView::Interactive);
    view_->header()->resizeSection(c, width + 12);
  }
  view_->installEventFilter(this);
  connect(view_, &QTreeView::doubleClicked, this, [this](const QModelIndex& index) { Activate(index); });
  connect(model_, &QAbstractItemModel::modelReset, view_, &QTreeView::expandAll);
  // The rows shown change only by a reset (a new catalogue, a filter, a stream heard outside it).
  connect(model_, &QAbstractItemModel::modelReset, this, [this] { FitNames(); });
  layout->addWidget(view_, 1);

  histogram_ = new HistogramView(&watched_, this);
  histogram_->setObjectName(QStringLiteral("histogram"));
  layout->addWidget(histogram_);
  // Placed by the window, across its width: a wide plot reads better over time.
  valuesView_ = new ValuesView(this, this);
  valuesView_->setObjectName(QStringLiteral("values"));

  timer_.setInterval(RefreshIntervalMs);
  connect(&timer_, &QTimer::timeout, this, [this] { Refresh(); });
  timer_.start();
  Refresh();
}

QORStreamList::~QORStreamList() = default;

QSize QORStreamList::sizeHint() const {
  int figures = 0;
  for (int c = QORStreamListModel::HzColumn; c < QORStreamListModel::ColumnCount; ++c)
    figures += view_->header()->sectionSize(c);
  const int frame = 2 * view_->frameWidth() + view_->verticalScrollBar()->sizeHint().width();
  return QSize(std::max(500, nameWidth_ + figures + frame), 400);
}

void QORStreamList::FitNames() {
  QFont bold = view_->font();
  bold.setBold(true);  // the watched row's
  const QFontMetrics metrics(bold);
  const int indentation = view_->indentation();
  const int widest = model_->WidestShownName(
      [&](const QString& text, int level) { return metrics.horizontalAdvance(text) + indentation * (level + 1); });
  const int width = std::min(widest + 16, NameWidthLimit);
  if (width == nameWidth_) return;
  nameWidth_ = width;
  updateGeometry();
}

QORStreamList::Choices QORStreamList::GetChoices() const {
  return {filter_->text(), model_->SortColumn(), model_->SortOrder()};
}

void QORStreamList::SetChoices(const Choices& choices) {
  filter_->setText(choices.filter);
  view_->header()->setSortIndicator(choices.sortColumn, choices.sortOrder);
  model_->sort(choices.sortColumn, choices.sortOrder);
}

void QORStreamList::ReadCatalogue() {
  if (viewer_->HasScene()) viewer_->TakePicture();
  std::shared_ptr<const QORCatalogueModel> model = viewer_->HasScene() ? viewer_->GetCatalogue() : nullptr;
  if (model == catalogue_) return;
  catalogue_ = std::move(model);
  std::vector<QORStreamListModel::Line> lines;
  if (catalogue_) {
    const QORCatalogueModel::Lines& all = catalogue_->GetLines();
    lines.reserve(all.size());
    for (std::size_t i = 0; i < all.size(); ++i)
      lines.push_back({all[i].text, all[i].event, static_cast<int>(i) == catalogue_->GetWatchedIndex(), all[i].handle,
                       all[i].event ? QORVRService::Get().GetStreams().ListenerOf(all[i].text) : std::string()});
  }
  // A reset loses the current row: keep it by name.
  const QORStreamListModel::Line* current = model_->LineAt(view_->currentIndex());
  const std::string name = current && current->event ? current->text : std::string();
  model_->SetCatalogue(lines);
  if (!name.empty() && !view_->currentIndex().isValid()) view_->setCurrentIndex(model_->IndexOfEvent(name));
}

void QORStreamList::Refresh() {
  ReadCatalogue();
  const QORStreamStats& streams = QORVRService::Get().GetStreams();
  QORStreamStats::Changes changes = streams.ChangedSince(mark_);
  mark_ = changes.mark;
  const QORStreamListModel::Line* current = model_->LineAt(view_->currentIndex());
  const std::string name = current && current->event ? current->text : std::string();
  model_->Refresh(changes);
  // A new order moves the streams under the rows: the current row follows its stream.
  current = model_->LineAt(view_->currentIndex());
  if (!name.empty() && (!current || current->text != name)) {
    const QModelIndex again = model_->IndexOfEvent(name);
    view_->selectionModel()->setCurrentIndex(again, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  }

  const std::string watched = model_->Watched();
  std::optional<QORStreamStats::Snapshot> figures = watched.empty() ? std::nullopt : streams.Find(watched);
  // Drawn again only when it would look different: a stream at rest, or none watched, costs nothing.
  const bool same = SameHistogram(figures, watched_);
  watched_ = std::move(figures);
  if (!same) histogram_->update();

  // The values move with the clock, not only with events: redrawn while any are in view.
  std::optional<QORValueTrace::Window> values =
      watched.empty() ? std::nullopt : QORVRService::Get().GetTrace().Read(watched);
  const std::int64_t end = values && watched_ ? values->newest + watched_->sinceLast.value_or(0) : 0;
  const bool shown = values && values->events > 0 && end - values->newest < QORValueTrace::SpanNanos + QORValueTrace::BinNanos;
  const bool moved = values.has_value() != values_.has_value() || (values && values->events != values_->events) ||
                     (values && values->name != values_->name) || (shown && end != valuesEnd_);
  values_ = std::move(values);
  valuesEnd_ = end;
  if (moved) valuesView_->update();
}

void QORStreamList::SetAddresses(std::unordered_map<std::string, std::string> addresses,
                                 std::optional<QOROscPattern> narrowing) {
  if (narrowing)
    filter_->setPlaceholderText(QStringLiteral("filter the streams at %1: a part of a name, or a pattern")
                                    .arg(QString::fromStdString(narrowing->Text())));
  model_->SetAddresses(std::move(addresses), std::move(narrowing));
}

void QORStreamList::FilterChanged(const QString& text) {
  const QORStreamListModel::Line* current = model_->LineAt(view_->currentIndex());
  const std::string name = current && current->event ? current->text : std::string();
  const bool taken = model_->SetFilter(text);
  // A pattern typed half way (an open bracket) keeps the rows of the last good one, and says why.
  filter_->setToolTip(taken ? QString() : model_->FilterError());
  filter_->setStyleSheet(taken ? QString() : QStringLiteral("QLineEdit { color: rgb(200, 0, 0); }"));
  const QModelIndex again = name.empty() ? QModelIndex() : model_->IndexOfEvent(name);
  if (again.isValid()) view_->setCurrentIndex(again);
}

bool QORStreamList::Activate(const QModelIndex& index) {
  const QORStreamListModel::Line* row = model_->LineAt(index);
  if (!row || !row->event) return false;
  const QORManipulator::Handle handle = row->handle;
  // A row made from an older model (the panel opened again since) names a line no longer there.
  ReadCatalogue();
  if (!catalogue_ || !catalogue_->FindHandle(handle)) return false;
  // Which line is watched now is the next model's to say, from the service's subscription.
  if (!viewer_->Activate(handle)) return false;
  viewer_->ShowManipulator(handle);
  return true;
}

bool QORStreamList::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() != QEvent::KeyPress) return QWidget::eventFilter(watched, event);
  auto* key = static_cast<QKeyEvent*>(event);
  if (watched == view_ && IsActivationKey(key->key()) && key->modifiers() == Qt::NoModifier) {
    Activate(view_->currentIndex());
    return true;
  }
  if (watched == filter_) {
    // From the filter box, the arrows go to the list and Return activates what it would.
    if (key->key() == Qt::Key_Down || key->key() == Qt::Key_Up) {
      view_->setFocus();
      if (!view_->currentIndex().isValid() && model_->rowCount() > 0) {
        const QModelIndex first = model_->index(0, 0);
        view_->setCurrentIndex(model_->rowCount(first) > 0 ? model_->index(0, 0, first) : first);
      }
      return true;
    }
    if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
      QModelIndex target = view_->currentIndex();
      if (!model_->LineAt(target) || !model_->LineAt(target)->event) {
        target = QModelIndex();
        for (int d = 0; d < model_->rowCount() && !target.isValid(); ++d)
          if (model_->rowCount(model_->index(d, 0)) > 0) target = model_->index(0, 0, model_->index(d, 0));
      }
      if (target.isValid()) {
        view_->setCurrentIndex(target);
        Activate(target);
      }
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}
