/*
 * Implements a two-level Qt tree model of drivers and their event streams, kept as index lists
 * over flat storage. drivers_ and events_ hold the rows in catalogue order, shownDrivers_ and each
 * driver's shown list pick and order what the view sees, and byName_ joins incoming figures to
 * rows. SetCatalogue builds the storage, Refresh brings in clocks and figures, and SetFilter,
 * SetAddresses and sort work out the visible rows again through Rebuild. Rebuild emits nothing
 * itself, so it has to run inside a model reset or a layout change. An index's internalId is 0 for
 * a driver row, and the driver's visible row plus one for an event row.
 */
#include "frontend/QORStreamListModel.h"

#include <QColor>
#include <QFont>
#include <algorithm>
#include <optional>
#include <limits>
#include <utility>

namespace {
constexpr double NanosPerMs = 1e6;
const QColor SilentColor(140, 140, 140);

// The time since a stream's last event as the list says it: whole milliseconds below a
// second, tenths of a second below a minute, whole seconds after. In whole units, rounded, so
// that the text changes exactly when the count does.
struct Age {
  // Needed beside the count when two ages are compared: 10 ms and 1.0 s both have a count of 10
  // and differ only here.
  int unit;  // 0: ms, 1: tenths of a second, 2: seconds
  std::int64_t count;
};
// Each limit is tested on the rounded count, not on nanos, so 999.5 ms rounds to 1000, falls
// through and reads as 1.0 s, never as "1000 ms". Likewise 59.95 s gives 600 tenths and reads as
// 60 s. Callers pass only the age of a heard stream: the maximum SinceLast returns for an unheard
// one would overflow in the rounding.
Age AgeOf(std::int64_t nanos) {
  const std::int64_t ms = (nanos + 500'000) / 1'000'000;
  if (ms < 1000) return {0, ms};
  const std::int64_t tenths = (nanos + 50'000'000) / 100'000'000;
  if (tenths < 600) return {1, tenths};
  return {2, (nanos + 500'000'000) / 1'000'000'000};
}
// Where a name may be cut so that what follows reads as a name of its own: an address only
// between its parts (a part may hold blanks), another name at a blank or a punctuation mark.
bool IsSeparator(QChar c, bool address) {
  if (address) return c == QLatin1Char('/');
  return c == QLatin1Char('/') || c == QLatin1Char(' ') || c == QLatin1Char('_') || c == QLatin1Char('.') ||
         c == QLatin1Char(':') || c == QLatin1Char('-');
}

// How many leading characters every name shares, cut back to just past a separator, and always
// short of the shortest name: each name keeps something of its own.
int CommonStart(const std::vector<const QString*>& names) {
  // With a single name there is nothing to tell apart, and cutting it would only hide part of it.
  if (names.size() < 2) return 0;
  qsizetype common = names.front()->size();
  for (const QString* name : names) {
    // The limit of size less one is what leaves each name at least one character. An empty name
    // makes it -1, which skips the loops below and is raised to 0 on return.
    common = std::min(common, name->size() - 1);
    for (qsizetype i = 0; i < common; ++i)
      if ((*name)[i] != (*names.front())[i]) {
        common = i;
        break;
      }
  }
  // The first name can decide for all: if another one does not start with a slash too, the common
  // length is already 0. For /a/b/x1 and /a/b/x2 the loops above give 6 and the cut goes back to
  // 5, just past the last slash, leaving x1 and x2.
  const bool address = names.front()->startsWith(QLatin1Char('/'));
  while (common > 0 && !IsSeparator((*names.front())[common - 1], address)) --common;
  return static_cast<int>(std::max<qsizetype>(common, 0));
}

QString Ago(std::int64_t nanos) {
  const Age age = AgeOf(nanos);
  switch (age.unit) {
    case 0:
      return QString::number(age.count) + QStringLiteral(" ms");
    case 1:
      // Integer division and remainder split the already rounded tenths, so 57 gives "5.7 s" and
      // no second rounding can make the text disagree with the count.
      return QString::number(age.count / 10) + QLatin1Char('.') + QString::number(age.count % 10) +
             QStringLiteral(" s");
  }
  return QString::number(age.count) + QStringLiteral(" s");
}
}  // namespace

QORStreamListModel::QORStreamListModel(QObject* parent) : QAbstractItemModel(parent) {}

namespace {
// What follows a line's name in the list: its listener, unless discovery's name says it already
// (" :PORT" at its end).
std::string ListenerShown(const QORStreamListModel::Line& line) {
  if (line.listener.empty()) return {};
  if (line.listener == "*") return "  (every listener)";
  const size_t colon = line.listener.rfind(':');
  // Builds the ending to look for in the name: "HOST:9000" becomes " :9000", so a text ending in
  // that needs no listener after it. A listener without a colon is looked for as it stands.
  const std::string port = colon == std::string::npos ? line.listener : " " + line.listener.substr(colon);
  if (line.text.size() >= port.size() && line.text.compare(line.text.size() - port.size(), port.size(), port) == 0)
    return {};
  return "  (" + line.listener + ")";
}
}  // namespace

void QORStreamListModel::SetCatalogue(const std::vector<Line>& lines) {
  // The cheap path: when just the marks or handles moved there is no model reset, so the view
  // keeps its selection, scroll position and expanded rows.
  if (SameRows(lines)) {
    TakeMarks(lines);
    return;
  }
  beginResetModel();
  // The order matters: the figures are read out of events_ before BuildRows clears it, and given
  // back only once byName_ is filled again. Rebuild comes last because TakeKeptFigures may add
  // rows and the sort reads the figures.
  KeepFigures();
  BuildRows(lines);
  TakeKeptFigures();
  Rebuild();
  endResetModel();
}

bool QORStreamListModel::SameRows(const std::vector<Line>& lines) const {
  std::size_t at = 0;
  // Rows outside the catalogue are left out of the comparison, since lines can't contain their
  // driver; otherwise one such stream would force a reset on each call.
  for (std::size_t d = 0; d < CatalogueDrivers(); ++d) {
    const Driver& driver = drivers_[d];
    if (at >= lines.size() || lines[at].event || lines[at].text != driver.line.text) return false;
    ++at;
    for (std::size_t e : driver.events) {
      if (at >= lines.size() || !lines[at].event || lines[at].text != events_[e].line.text) return false;
      ++at;
    }
  }
  // Lines left over mean that the catalogue grew at its end.
  return at == lines.size();
}

// Relies on SameRows having just returned true for the same lines: at walks them in step with the
// rows, without bounds checks.
void QORStreamListModel::TakeMarks(const std::vector<Line>& lines) {
  // Typically two rows: the line watched before and the one watched now.
  std::size_t at = 0;
  // The rows are collected first and announced after the loop, so that a view reading the model on
  // dataChanged finds the marks of both the old and the new watched row already moved.
  std::vector<std::size_t> changed;
  for (std::size_t d = 0; d < CatalogueDrivers(); ++d) {
    drivers_[d].line = lines[at++];
    for (std::size_t e : drivers_[d].events) {
      const Line& line = lines[at++];
      if (line.watched != events_[e].line.watched) changed.push_back(e);
      events_[e].line = line;
    }
  }
  for (std::size_t e : changed) {
    const QModelIndex row = IndexOfEvent(events_[e].line.text);
    // An event hidden by the filter has no index and needs no redraw.
    if (row.isValid()) emit dataChanged(row, row.siblingAtColumn(ColumnCount - 1));
  }
}

// Moves the figures into pending_ as snapshots, the form TakeFigures reads back. Rows never heard
// and without drops hold nothing worth keeping.
void QORStreamListModel::KeepFigures() {
  for (Event& event : events_) {
    if (!event.heard && event.drops == 0) continue;
    QORStreamStats::Snapshot& kept = pending_[event.line.text];
    kept.name = event.line.text;
    kept.stamped = event.stamped;
    // Turned back into an age against the current mark_. TakeFigures subtracts it from the same
    // mark_, so the event's time comes out unchanged as long as mark_ does not move in between.
    if (event.heard) kept.sinceLast = (event.stamped ? mark_.realNow : mark_.sourceNow) - event.last;
    kept.hzLastSecond = event.hz;
    kept.p95 = event.p95;
    // An event keeps only the sum of both kinds of drops, so the whole sum travels in one field
    // and the other is zero; TakeFigures adds them up again.
    kept.drops.queueFull = event.drops;
    kept.drops.source = 0;
  }
}

void QORStreamListModel::BuildRows(const std::vector<Line>& lines) {
  drivers_.clear();
  events_.clear();
  byName_.clear();
  // The driver for streams outside the catalogue went with drivers_. TakeKeptFigures adds it again
  // if some heard stream is still not listed.
  outside_ = false;
  for (const Line& line : lines) {
    if (!line.event) {
      drivers_.push_back({line, QString::fromStdString(line.text), {}, {}});
      continue;
    }
    // An event line before any driver line gets a driver with no name.
    if (drivers_.empty()) drivers_.push_back({{}, QString(), {}, {}});
    Event event;
    event.line = line;
    event.name = QString::fromStdString(line.text + ListenerShown(line));
    event.driver = drivers_.size() - 1;
    // Rows refer to each other by position, not by pointer, because the vectors reallocate as they
    // grow. This is the place the event takes in the push_back below.
    const std::size_t at = events_.size();
    byName_.emplace(line.text, at);  // the first of a repeated name
    TakeAddress(event);
    drivers_.back().events.push_back(at);
    events_.push_back(std::move(event));
  }
  // Has to wait until events_ is complete: it takes pointers to the names, which a later push_back
  // could leave dangling.
  FindCommonStarts();
}

// The driver for streams outside the catalogue is not covered, so its common stays 0 and its
// events show their whole names.
void QORStreamListModel::FindCommonStarts() {
  for (std::size_t d = 0; d < CatalogueDrivers(); ++d) {
    Driver& driver = drivers_[d];
    std::vector<const QString*> names;
    names.reserve(driver.events.size());
    for (std::size_t e : driver.events) names.push_back(&events_[e].name);
    driver.common = CommonStart(names);
  }
}

QString QORStreamListModel::DriverText(const Driver& driver) const {
  if (driver.common == 0 || driver.events.empty()) return driver.name;
  // Any of the driver's events would do, as they all share these characters.
  const QString start = events_[driver.events.front()].name.left(driver.common);
  // An address group's driver is named by the start its addresses share: that start says it all.
  if (start.startsWith(driver.name)) return start;
  return driver.name + QStringLiteral("  ") + start + QStringLiteral("…");
}

QString QORStreamListModel::EventText(const Event& event) const {
  const int common = drivers_[event.driver].common;
  return common > 0 ? event.name.mid(common) : event.name;
}

QString QORStreamListModel::ShownName(const QModelIndex& index) const {
  if (!index.isValid()) return {};
  if (const Event* event = EventAt(index)) return EventText(*event);
  return DriverText(drivers_[shownDrivers_[static_cast<std::size_t>(index.row())]]);
}

// pending_ holds both what KeepFigures saved and figures that arrived earlier for types without a
// row. Heard streams still missing from the catalogue get their rows first, so the second loop
// finds them in byName_; unheard ones go back to pending_ until a catalogue lists them.
void QORStreamListModel::TakeKeptFigures() {
  QORStreamStats::Changes kept;
  kept.mark = mark_;
  for (auto& [name, snapshot] : pending_) kept.streams.push_back(std::move(snapshot));
  pending_.clear();
  std::vector<QORStreamStats::Snapshot> outside;
  for (const QORStreamStats::Snapshot& snapshot : kept.streams)
    if (!byName_.count(snapshot.name) && snapshot.sinceLast) outside.push_back(snapshot);
  AddOutside(outside);
  for (const QORStreamStats::Snapshot& snapshot : kept.streams) {
    auto it = byName_.find(snapshot.name);
    if (it == byName_.end()) {
      pending_.emplace(snapshot.name, snapshot);
      continue;
    }
    TakeFigures(events_[it->second], snapshot);
  }
}

// Reads mark_, so the mark that belongs to the snapshot must be in place before the call.
void QORStreamListModel::TakeFigures(Event& event, const QORStreamStats::Snapshot& snapshot) const {
  event.heard = snapshot.sinceLast.has_value();
  event.stamped = snapshot.stamped;
  // Stored as a point in time rather than an age, so the row grows older with each new mark even
  // when no snapshot comes for it. With the clock at 5.0 s and an age of 0.2 s, last is 4.8 s;
  // once the clock says 6.0 s, SinceLast gives 1.2 s and the row is silent. A stamped stream
  // counts on realNow, others on sourceNow, and the two must not be mixed.
  if (event.heard) event.last = (snapshot.stamped ? mark_.realNow : mark_.sourceNow) - *snapshot.sinceLast;
  event.hz = snapshot.hzLastSecond;
  event.p95 = snapshot.p95;
  event.drops = snapshot.drops.queueFull + snapshot.drops.source;
}

// Changes the rows without telling the view, so callers wrap it in a model reset. The added driver
// must stay the last one: CatalogueDrivers and IsOutsideCatalogue find it by that position.
void QORStreamListModel::AddOutside(const std::vector<QORStreamStats::Snapshot>& streams) {
  if (streams.empty()) return;
  if (!outside_) {
    drivers_.push_back({{}, QString::fromUtf8(RescanAddsName), {}, {}});
    drivers_.back().line.text = RescanAddsName;
    outside_ = true;
  }
  for (const QORStreamStats::Snapshot& snapshot : streams) {
    Event event;
    event.line.text = snapshot.name;
    event.line.event = true;
    event.name = QString::fromStdString(snapshot.name);
    event.driver = drivers_.size() - 1;
    const std::size_t at = events_.size();
    // With the name registered, the next Refresh treats the stream as a listed one and does not
    // add it twice.
    byName_.emplace(snapshot.name, at);
    TakeAddress(event);
    drivers_.back().events.push_back(at);
    events_.push_back(std::move(event));
  }
}

bool QORStreamListModel::IsOutsideCatalogue(const QModelIndex& index) const {
  const Event* event = EventAt(index);
  return event && outside_ && event->driver == drivers_.size() - 1;
}

void QORStreamListModel::Refresh(const QORStreamStats::Changes& changes) {
  // Comes first because TakeFigures and SinceLast measure against it.
  mark_ = changes.mark;
  // A stream heard that the catalogue does not list gets a row of its own at once.
  std::vector<QORStreamStats::Snapshot> outside;
  for (const QORStreamStats::Snapshot& snapshot : changes.streams)
    if (snapshot.sinceLast && !byName_.count(snapshot.name)) outside.push_back(snapshot);
  if (!outside.empty()) {
    beginResetModel();
    AddOutside(outside);
    for (const auto& snapshot : outside) pending_.erase(snapshot.name);
    Rebuild();
    endResetModel();
  }
  // A full set of changes replaces what was known: a stream it does not mention goes back to never
  // heard instead of keeping old figures. The rows themselves stay listed.
  if (changes.all) {
    pending_.clear();
    for (Event& event : events_) {
      event.heard = false;
      event.hz = 0;
      event.p95 = event.drops = 0;
    }
  }
  for (const QORStreamStats::Snapshot& snapshot : changes.streams) {
    auto it = byName_.find(snapshot.name);
    if (it == byName_.end()) {
      // Only a stream not heard yet gets here, as heard ones were given a row above. Its figures
      // wait for a catalogue that lists it.
      pending_[snapshot.name] = snapshot;
      continue;
    }
    TakeFigures(events_[it->second], snapshot);
  }
  EmitShownChanges();
  // New figures can't alter the name order or the catalogue order, so only the figure columns need
  // sorting again.
  if (sortColumn_ > NameColumn) ResortInPlace();
}

// The age is filled in only for a heard stream. For an unheard one it stays 0, so the result is
// the same at each read and the row is not redrawn as the clocks advance.
QORStreamListModel::Shown QORStreamListModel::ShownOf(const Event& event) const {
  Shown shown;
  shown.valid = true;
  shown.heard = event.heard;
  shown.silent = SinceLast(event) > SilentAfterNanos;
  shown.hz = event.hz;
  if (event.heard) {
    const Age age = AgeOf(SinceLast(event));
    shown.ageUnit = age.unit;
    shown.age = age.count;
  }
  shown.p95 = event.p95;
  shown.drops = event.drops;
  return shown;
}

void QORStreamListModel::EmitShownChanges() {
  // Every heard row ages with the clocks, but its text moves only now and then: the rows whose
  // text or colour did not change stay as they are drawn. Consecutive rows go as one range.
  for (std::size_t s = 0; s < shownDrivers_.size(); ++s) {
    const Driver& driver = drivers_[shownDrivers_[s]];
    const QModelIndex parent = index(static_cast<int>(s), 0);
    int from = -1;
    // Runs one step past the last row, where changed stays false, to close a range that reaches
    // the end. With rows 2 and 3 of four changed, the range is sent at row 4.
    for (int row = 0; row <= static_cast<int>(driver.shown.size()); ++row) {
      bool changed = false;
      if (row < static_cast<int>(driver.shown.size())) {
        Event& event = events_[static_cast<std::size_t>(driver.shown[static_cast<std::size_t>(row)])];
        const Shown now = ShownOf(event);
        changed = !(now == event.shown);
        // Remembered for visible rows only. A row that was hidden has its record made invalid by
        // Rebuild when it is shown again, so it can't be mistaken for unchanged.
        event.shown = now;
      }
      if (changed && from < 0) from = row;
      if (!changed && from >= 0) {
        emit dataChanged(index(from, 0, parent), index(row - 1, ColumnCount - 1, parent));
        from = -1;
      }
    }
  }
}

void QORStreamListModel::ResortInPlace() {
  // The rows stay where they are and take the figures of the streams that now sort there, each
  // driver's children changing their data, not their places: a layout change would cost the
  // tree view a walk of every row (45 ms for 10,000) where this costs a repaint. Drivers keep
  // their places under a figure's order. A persistent index stays on its row, not its stream;
  // the list puts its current row back on its stream.
  for (std::size_t s = 0; s < shownDrivers_.size(); ++s) {
    Driver& driver = drivers_[shownDrivers_[s]];
    // A copy, because Order clears and refills the list in place. The filter does not depend on
    // figures, so the same events come back in another order and the row count the view knows
    // still holds. Two empty lists are equal, so the last row below is never -1.
    const std::vector<std::size_t> before = driver.shown;
    Order(driver);
    if (driver.shown == before) continue;
    const QModelIndex parent = index(static_cast<int>(s), 0);
    emit dataChanged(index(0, 0, parent), index(static_cast<int>(driver.shown.size()) - 1, ColumnCount - 1, parent));
  }
}

void QORStreamListModel::SetAddresses(std::unordered_map<std::string, std::string> addresses,
                                      std::optional<QOROscPattern> narrowing) {
  beginResetModel();
  addresses_ = std::move(addresses);
  narrowing_ = std::move(narrowing);
  // Runs after both members are replaced, since TakeAddress reads them. Events built later go
  // through TakeAddress too and so get the same addresses and narrowing.
  for (Event& event : events_) TakeAddress(event);
  Rebuild();
  endResetModel();
}

// Settles the event's address and whether the run's narrowing hides it. The address is stored only
// where it differs from the name. A name that is neither in addresses_ nor starts with a slash has
// no known address, so any narrowing at all leaves it out.
void QORStreamListModel::TakeAddress(Event& event) const {
  const auto found = addresses_.find(event.line.text);
  const bool elsewhere = found != addresses_.end() && found->second != event.line.text;
  event.address = elsewhere ? found->second : std::string();
  event.addressKnown = elsewhere || found != addresses_.end() || event.line.text.starts_with('/');
  const std::string* address = event.Address();
  event.narrowedOut = narrowing_ && (!address || !narrowing_->Matches(*address));
}

// The pattern is compiled before anything is changed, so a malformed one can be refused with the
// filter and the rows untouched.
bool QORStreamListModel::SetFilter(const QString& text) {
  std::optional<QOROscPattern> pattern;
  const std::string utf8 = text.toStdString();
  if (QOROscPattern::IsPattern(utf8)) {
    std::string error;
    pattern = QOROscPattern::Compile(utf8, error);
    if (!pattern) {
      filterError_ = QString::fromStdString(error);
      return false;
    }
  }
  filterError_.clear();
  // filter_ is the last text taken, so going back to it after a malformed one only clears the
  // error, without a reset.
  if (text == filter_) return true;
  beginResetModel();
  filter_ = text;
  // For plain text this is empty, which switches the pattern matching off again.
  pattern_ = std::move(pattern);
  Rebuild();
  endResetModel();
  return true;
}

bool QORStreamListModel::Matches(const QString& text) const {
  return filter_.isEmpty() || text.contains(filter_, Qt::CaseInsensitive);
}

bool QORStreamListModel::EventMatches(const Event& event, bool driverMatches) const {
  // Comes before the filter, so neither a matching pattern nor a matching driver name brings back
  // what the run left out.
  if (event.narrowedOut) return false;
  // Where a name is not its address (a device map's "Bone LeftHand" for /VMC/Ext/Bone/Pos), a
  // pattern typed as an address still finds it.
  if (pattern_) return pattern_->Matches(event.line.text) || (!event.address.empty() && pattern_->Matches(event.address));
  // Searches the whole name, including a common start shown only in the driver's row and the
  // listener added after the name.
  return driverMatches || Matches(event.name);
}

void QORStreamListModel::Order(Driver& driver) {
  driver.shown.clear();
  // An address pattern picks addresses: a driver's name, a group of them, is not one.
  const bool driverMatches = !pattern_ && Matches(driver.name);
  // Starts again from the catalogue order each time, so equal rows under the stable sorts below
  // keep that order whatever the list looked like before.
  for (std::size_t e : driver.events)
    if (EventMatches(events_[e], driverMatches)) driver.shown.push_back(e);
  if (sortColumn_ < 0 || sortColumn_ >= ColumnCount) return;
  const bool descending = sortOrder_ == Qt::DescendingOrder;
  if (sortColumn_ == NameColumn) {
    std::stable_sort(driver.shown.begin(), driver.shown.end(), [&](std::size_t a, std::size_t b) {
      const int c = QString::compare(events_[a].name, events_[b].name, Qt::CaseInsensitive);
      // Both directions are strict comparisons. Negating the ascending one would call equal names
      // smaller than each other, which std::stable_sort does not allow.
      return descending ? c > 0 : c < 0;
    });
    return;
  }
  std::stable_sort(driver.shown.begin(), driver.shown.end(), [&](std::size_t a, std::size_t b) {
    const double fa = Figure(events_[a], sortColumn_), fb = Figure(events_[b], sortColumn_);
    return descending ? fa > fb : fa < fb;
  });
}

void QORStreamListModel::Rebuild() {
  // Rows shown anew are drawn anew: what they showed before, if anything, says nothing now.
  for (Event& event : events_) event.shown.valid = false;
  shownDrivers_.clear();
  for (std::size_t d = 0; d < drivers_.size(); ++d) {
    Driver& driver = drivers_[d];
    Order(driver);
    // A driver with nothing left by the run's narrowing is not listed for its name.
    if (!driver.shown.empty() || (!pattern_ && !narrowing_ && Matches(driver.name) && !driver.name.isEmpty()))
      shownDrivers_.push_back(d);
  }
  if (sortColumn_ == NameColumn) {
    const bool descending = sortOrder_ == Qt::DescendingOrder;
    std::stable_sort(shownDrivers_.begin(), shownDrivers_.end(), [&](std::size_t a, std::size_t b) {
      const int c = QString::compare(drivers_[a].name, drivers_[b].name, Qt::CaseInsensitive);
      return descending ? c > 0 : c < 0;
    });
  }
}

void QORStreamListModel::Resort() {
  // Sent before the persistent indexes are read, because views and proxies may create some in
  // answer to it, and those must be carried over as well.
  emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
  // Who each persistent index of an event row stands for, so that it follows its row to where
  // it goes. Driver rows (the view's expanded ones are persistent, a thousand of them in a
  // large catalogue) move only when the filter or the name order moves them.
  const QModelIndexList all = persistentIndexList();
  QModelIndexList before;
  struct Who {
    std::size_t driver;
    std::optional<std::size_t> event;  // none for a driver row
    int column;
  };
  std::vector<Who> who;
  const bool driversMove = sortColumn_ <= NameColumn;
  for (const QModelIndex& index : all) {
    if (index.internalId() == 0) {
      if (!driversMove) continue;
      who.push_back({shownDrivers_[static_cast<std::size_t>(index.row())], std::nullopt, index.column()});
    } else {
      const std::size_t driver = shownDrivers_[index.internalId() - 1];
      who.push_back({driver, drivers_[driver].shown[static_cast<std::size_t>(index.row())], index.column()});
    }
    before.push_back(index);
  }
  // From here on an old index's row number means nothing; only the driver and event positions
  // saved in who still identify it.
  Rebuild();
  std::vector<int> driverRow(drivers_.size(), -1);
  for (std::size_t s = 0; s < shownDrivers_.size(); ++s) driverRow[shownDrivers_[s]] = static_cast<int>(s);
  QModelIndexList after;
  after.reserve(before.size());
  for (const Who& w : who) {
    const int row = driverRow[w.driver];
    if (row < 0) {
      // An invalid index stands in for a row no longer shown. It can't be skipped, because before
      // and after are matched entry by entry.
      after.push_back(QModelIndex());
      continue;
    }
    if (!w.event) {
      after.push_back(createIndex(row, w.column, quintptr(0)));
      continue;
    }
    // An event's index changes with its driver's place as well as its own: if the driver moves
    // from row 2 to row 0, the internalId goes from 3 to 1.
    const auto& shown = drivers_[w.driver].shown;
    const auto it = std::find(shown.begin(), shown.end(), *w.event);
    after.push_back(it == shown.end() ? QModelIndex()
                                      : createIndex(static_cast<int>(it - shown.begin()), w.column, quintptr(row + 1)));
  }
  if (!before.isEmpty()) changePersistentIndexList(before, after);
  emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
}

void QORStreamListModel::sort(int column, Qt::SortOrder order) {
  sortColumn_ = column;
  sortOrder_ = order;
  Resort();
}

// Null for an invalid index and for a driver row, which is how callers tell the two levels apart.
// The row is not range-checked, so the index must come from the current layout. The pointer lasts
// only until events_ is built again or grows.
const QORStreamListModel::Event* QORStreamListModel::EventAt(const QModelIndex& index) const {
  if (!index.isValid() || index.internalId() == 0) return nullptr;
  const Driver& driver = drivers_[shownDrivers_[index.internalId() - 1]];
  return &events_[driver.shown[static_cast<std::size_t>(index.row())]];
}

const QORStreamListModel::Line* QORStreamListModel::LineAt(const QModelIndex& index) const {
  if (!index.isValid()) return nullptr;
  if (const Event* event = EventAt(index)) return &event->line;
  return &drivers_[shownDrivers_[static_cast<std::size_t>(index.row())]].line;
}

// Invalid in three cases: the name is unknown, its driver is not shown, or the filter hides the
// event.
QModelIndex QORStreamListModel::IndexOfEvent(const std::string& name) const {
  auto it = byName_.find(name);
  if (it == byName_.end()) return QModelIndex();
  const std::size_t driver = events_[it->second].driver;
  const auto s = std::find(shownDrivers_.begin(), shownDrivers_.end(), driver);
  if (s == shownDrivers_.end()) return QModelIndex();
  const auto& shown = drivers_[driver].shown;
  const auto e = std::find(shown.begin(), shown.end(), it->second);
  if (e == shown.end()) return QModelIndex();
  return createIndex(static_cast<int>(e - shown.begin()), 0, quintptr(s - shownDrivers_.begin() + 1));
}

// Looks through events_ rather than the visible rows, so a watched stream hidden by the filter is
// still reported.
std::string QORStreamListModel::Watched() const {
  for (const Event& event : events_)
    if (event.line.watched) return event.line.text;
  return {};
}

std::int64_t QORStreamListModel::SinceLast(const Event& event) const {
  // The largest value makes a stream never heard count as silent and sort as the longest unseen,
  // without a special case in either place.
  if (!event.heard) return std::numeric_limits<std::int64_t>::max();
  // Kept at 0 or above, for an event whose time lies ahead of the mark's clock.
  return std::max<std::int64_t>((event.stamped ? mark_.realNow : mark_.sourceNow) - event.last, 0);
}

bool QORStreamListModel::IsSilent(const QModelIndex& index) const {
  const Event* event = EventAt(index);
  return event && SinceLast(*event) > SilentAfterNanos;
}

double QORStreamListModel::Figure(const Event& event, int column) const {
  switch (column) {
    case HzColumn:
      // Below 0, so a stream never heard sorts apart from one that was heard but has a rate of 0.
      return event.heard ? event.hz : -1;
    case LastSeenColumn:
      return static_cast<double>(SinceLast(event));
    case P95Column:
      return static_cast<double>(event.p95);
    case DropsColumn:
      return static_cast<double>(event.drops);
    default:
      return 0;
  }
}

QModelIndex QORStreamListModel::index(int row, int column, const QModelIndex& parent) const {
  if (row < 0 || column < 0 || column >= ColumnCount) return QModelIndex();
  if (!parent.isValid())
    return row < static_cast<int>(shownDrivers_.size()) ? createIndex(row, column, quintptr(0)) : QModelIndex();
  // Event rows have no children.
  if (parent.internalId() != 0) return QModelIndex();
  const Driver& driver = drivers_[shownDrivers_[static_cast<std::size_t>(parent.row())]];
  if (row >= static_cast<int>(driver.shown.size())) return QModelIndex();
  return createIndex(row, column, quintptr(parent.row() + 1));
}

QModelIndex QORStreamListModel::parent(const QModelIndex& child) const {
  if (!child.isValid() || child.internalId() == 0) return QModelIndex();
  // The parent is given in column 0, as Qt expects: rowCount reports children only there.
  return createIndex(static_cast<int>(child.internalId() - 1), 0, quintptr(0));
}

int QORStreamListModel::rowCount(const QModelIndex& parent) const {
  if (!parent.isValid()) return static_cast<int>(shownDrivers_.size());
  if (parent.internalId() != 0 || parent.column() != 0) return 0;
  return static_cast<int>(drivers_[shownDrivers_[static_cast<std::size_t>(parent.row())]].shown.size());
}

int QORStreamListModel::columnCount(const QModelIndex&) const { return ColumnCount; }

QVariant QORStreamListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid()) return {};
  const Event* event = EventAt(index);
  if (!event) {
    if (index.column() != NameColumn) return {};
    const Driver& driver = drivers_[shownDrivers_[static_cast<std::size_t>(index.row())]];
    if (role == Qt::DisplayRole) return DriverText(driver);
    // Offered only where the cell may show more than the driver's own name.
    if (role == Qt::ToolTipRole && driver.common > 0) return driver.name;
    return {};
  }
  const int column = index.column();
  switch (role) {
    case Qt::DisplayRole:
      switch (column) {
        case NameColumn:
          return EventText(*event);
        case HzColumn:
          return event->heard ? QString::number(event->hz, 'f', 1) : QStringLiteral("–");
        case LastSeenColumn:
          return event->heard ? Ago(SinceLast(*event)) : QStringLiteral("never");
        case P95Column:
          // Held in nanoseconds and shown in milliseconds: 16,700,000 reads as 16.70. Zero means
          // there is no figure and shows a dash.
          return event->p95 > 0 ? QString::number(static_cast<double>(event->p95) / NanosPerMs, 'f', 2)
                                : QStringLiteral("–");
        case DropsColumn:
          return QString::number(event->drops);
      }
      return {};
    case Qt::ForegroundRole:
      // Tested before silence, so the watched stream stays red even after it has gone quiet.
      if (event->line.watched) return WatchedColor;
      if (SinceLast(*event) > SilentAfterNanos) return SilentColor;
      return {};
    case Qt::FontRole:
      if (event->line.watched) {
        QFont bold;
        bold.setBold(true);
        return bold;
      }
      return {};
    case Qt::TextAlignmentRole:
      if (column != NameColumn) return QVariant::fromValue(Qt::AlignRight | Qt::AlignVCenter);
      return {};
    case Qt::ToolTipRole:
      // Applies in each column, ahead of the tool tip with the whole name.
      if (IsOutsideCatalogue(index))
        return event->name + QStringLiteral(": heard after the panel's catalogue was built: Rescan (F5) adds it");
      if (column == NameColumn) return event->name;
      return {};
    case SortRole:
      return Figure(*event, column);
  }
  return {};
}

QVariant QORStreamListModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal) return {};
  if (role == Qt::DisplayRole) {
    switch (section) {
      case NameColumn:
        return QStringLiteral("stream");
      case HzColumn:
        return QStringLiteral("Hz");
      case LastSeenColumn:
        return QStringLiteral("last seen");
      case P95Column:
        return QStringLiteral("p95 ms");
      case DropsColumn:
        return QStringLiteral("drops");
    }
  }
  if (role == Qt::ToolTipRole) {
    switch (section) {
      case HzColumn:
        return QStringLiteral("events per second over the last second");
      case LastSeenColumn:
        return QStringLiteral("time since the latest event; grey after a second");
      case P95Column:
        return QStringLiteral("95th percentile of the intervals between events");
      case DropsColumn:
        return QStringLiteral("events lost, by a full queue or by the source");
    }
  }
  // Matches the alignment data gives the cells below, so headings sit over their figures.
  if (role == Qt::TextAlignmentRole && section != NameColumn)
    return QVariant::fromValue(Qt::AlignRight | Qt::AlignVCenter);
  return {};
}
