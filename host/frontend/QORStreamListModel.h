#pragma once
#include <QAbstractItemModel>
#include <QColor>
#include <QString>
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "osc/QOROscPattern.h"
#include "vis/QORManipulator.h"
#include "vr/QORStreamStats.h"

// The stream list's rows: the catalogue's drivers, and under each its event types with their
// figures (rate over the last second, time since the last event, 95th percentile of the
// intervals, drops). The catalogue comes from the dialog's catalogue model published with the
// pictures the window paints (QORCatalogueModel), the figures from the VR service's stream
// records, read a few times a second for what changed since the last read; the two are
// matched by the event type's name.
//
// A driver's events are shown by what tells them apart: where they all start alike up to a
// separator (150 addresses under /avatar/parameters/, say), that common part is shown once, in
// the driver's row, and each event row shows the rest; the whole name is the row's tool tip.
//
// Sortable by any column, events within their driver (drivers by name under the name column,
// else in catalogue order; column -1 is the catalogue's order), and filtered by a
// case-insensitive part of a name: an event whose name or whose driver's name holds it is
// shown, and a driver with something shown. A filter holding any of *?[]{} is an OSC address
// pattern instead, matched against the events' whole names and their OSC addresses; one that
// is not well formed leaves the rows as the last good filter had them and says why
// (FilterError). Beneath the filter a run may narrow the list for good (SetAddresses): the
// filter then chooses among what that leaves. A stream silent for more than a second (or never
// heard) is drawn grey, the watched one bold and red.
//
// GUI thread only; it reads no framework object, only what was published and copies.
class QORStreamListModel : public QAbstractItemModel {
 public:
  enum Column { NameColumn, HzColumn, LastSeenColumn, P95Column, DropsColumn, ColumnCount };
  static constexpr std::int64_t SilentAfterNanos = 1'000'000'000;
  // The driver row under which streams heard but not in the panel's catalogue are listed: a
  // serial first heard after the panel opened, say. A rescan's panel lists them.
  static constexpr const char* RescanAddsName = "not in the panel yet: Rescan adds";
  // The raw figure behind a cell (a double), for sorting and tests.
  static constexpr int SortRole = Qt::UserRole + 1;
  static inline const QColor WatchedColor{200, 0, 0};

  // One catalogue line as the list takes it.
  struct Line {
    std::string text;
    bool event = false;
    bool watched = false;  // event lines only
    QORManipulator::Handle handle = QORManipulator::NoHandle;  // what activates an event line
    // Where several listeners feed the catalogue, the one this line's stream comes from
    // ("HOST:PORT", "*" for every one), shown after its name unless the name ends in its port.
    std::string listener{};
  };

  explicit QORStreamListModel(QObject* parent = nullptr);

  // Takes the catalogue's lines; rows are kept when only the marks or handles moved.
  void SetCatalogue(const std::vector<Line>& lines);
  // Takes the figures that changed; the clocks in the mark age every other row. Only the rows
  // whose text or colour changes are said to have changed (dataChanged): a row silent for a
  // minute changes once a second, one never heard not at all. Under a figure's order the events
  // are sorted again, in place: rows keep their places and show the streams that now sort there
  // (see ResortInPlace), so a view's current row is put back by its caller.
  void Refresh(const QORStreamStats::Changes& changes);
  // The OSC address of each event type, by name, where it is not the name itself (a name that
  // starts with / is taken as its own address otherwise), and the pattern the
  // run narrows what it shows to (none: nothing narrowed). Only the streams whose address
  // matches are listed, whatever the filter holds; a stream without an address (one of a device
  // map heard outside the catalogue) is left out. The figures and the catalogue are not touched.
  void SetAddresses(std::unordered_map<std::string, std::string> addresses, std::optional<QOROscPattern> narrowing);
  // Returns whether the filter was taken: false for a malformed pattern (see FilterError).
  bool SetFilter(const QString& text);
  QString GetFilter() const { return filter_; }
  // Why the last filter given was not taken, empty when it was.
  const QString& FilterError() const { return filterError_; }
  int SortColumn() const { return sortColumn_; }
  Qt::SortOrder SortOrder() const { return sortOrder_; }

  // What a row shows in the name column: a driver's row its name (or the common start of its
  // events' names, where that begins with it), an event's row what follows that common start.
  QString ShownName(const QModelIndex& index) const;
  // The widest text the name column shows, in the rows shown now, as measured by width.
  template <typename Width>
  int WidestShownName(Width width) const {
    int widest = 0;
    for (std::size_t d : shownDrivers_) {
      widest = std::max(widest, width(DriverText(drivers_[d]), 0));
      for (std::size_t e : drivers_[d].shown) widest = std::max(widest, width(EventText(events_[e]), 1));
    }
    return widest;
  }

  // Whether the row is a stream the panel's catalogue does not list (under RescanAddsName).
  bool IsOutsideCatalogue(const QModelIndex& index) const;

  // The catalogue line behind a row, null for none.
  const Line* LineAt(const QModelIndex& index) const;
  QModelIndex IndexOfEvent(const std::string& name) const;
  // The watched event type's name, empty when none.
  std::string Watched() const;
  bool IsSilent(const QModelIndex& index) const;

  QModelIndex index(int row, int column, const QModelIndex& parent = QModelIndex()) const override;
  QModelIndex parent(const QModelIndex& child) const override;
  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
  void sort(int column, Qt::SortOrder order = Qt::AscendingOrder) override;

 private:
  // What a row shows of its figures, as the values its texts and colour are made from.
  struct Shown {
    bool valid = false;  // false: not drawn from these yet
    bool heard = false;
    bool silent = false;
    double hz = 0;
    int ageUnit = 0;  // the time since the last event, in whole units of AgeUnits
    std::int64_t age = 0;
    std::int64_t p95 = 0;
    std::int64_t drops = 0;
    bool operator==(const Shown&) const = default;
  };
  struct Event {
    Line line;
    Shown shown;  // as last said changed
    QString name;
    std::size_t driver = 0;
    bool heard = false;
    bool stamped = false;
    std::int64_t last = 0;  // the latest event's time in its clock, when heard
    double hz = 0;
    std::int64_t p95 = 0;
    std::int64_t drops = 0;
    std::string address;          // where it is not the name itself
    bool addressKnown = false;    // the name, or address, is the event type's OSC address
    bool narrowedOut = false;     // outside the run's narrowing
    const std::string* Address() const { return !addressKnown ? nullptr : address.empty() ? &line.text : &address; }
  };
  struct Driver {
    Line line;
    QString name;
    std::vector<std::size_t> events;  // in catalogue order
    std::vector<std::size_t> shown;   // filtered and sorted
    int common = 0;  // how many leading characters its events' names share, up to a separator
  };

  const Event* EventAt(const QModelIndex& index) const;
  QString DriverText(const Driver& driver) const;
  QString EventText(const Event& event) const;
  // The common start of each driver's events' names.
  void FindCommonStarts();
  std::int64_t SinceLast(const Event& event) const;
  Shown ShownOf(const Event& event) const;
  // Says which shown rows show something new since they were last said to.
  void EmitShownChanges();
  double Figure(const Event& event, int column) const;
  bool Matches(const QString& text) const;
  bool EventMatches(const Event& event, bool driverMatches) const;
  void TakeAddress(Event& event) const;
  void Rebuild();  // the shown rows, from the filter and the order
  void Order(Driver& driver);
  void Resort();
  void ResortInPlace();
  // SetCatalogue's steps. Whether lines are the rows listed now, by text, in order:
  bool SameRows(const std::vector<Line>& lines) const;
  // then only their marks and handles are taken, and the rows whose mark moved redrawn.
  void TakeMarks(const std::vector<Line>& lines);
  // Otherwise the figures read so far are kept by name, the rows built again from lines, and
  // the kept figures given back: to their rows, to rows outside the catalogue, or kept for later.
  void KeepFigures();
  void BuildRows(const std::vector<Line>& lines);
  void TakeKeptFigures();
  void TakeFigures(Event& event, const QORStreamStats::Snapshot& snapshot) const;
  // Lists the streams that are not in the catalogue, under a driver row of their own, last.
  void AddOutside(const std::vector<QORStreamStats::Snapshot>& streams);
  size_t CatalogueDrivers() const { return drivers_.size() - (outside_ ? 1 : 0); }

  std::vector<Driver> drivers_;
  std::vector<Event> events_;
  std::vector<std::size_t> shownDrivers_;
  std::unordered_map<std::string, std::size_t> byName_;
  std::unordered_map<std::string, QORStreamStats::Snapshot> pending_;  // figures of types not listed yet
  QORStreamStats::Mark mark_;
  bool outside_ = false;  // the last driver is RescanAddsName's
  QString filter_;
  QString filterError_;
  std::optional<QOROscPattern> pattern_;  // the filter, when it is a pattern
  std::unordered_map<std::string, std::string> addresses_;
  std::optional<QOROscPattern> narrowing_;
  int sortColumn_ = -1;
  Qt::SortOrder sortOrder_ = Qt::AscendingOrder;
};
