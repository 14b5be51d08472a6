#pragma once
#include <QTimer>
#include <QWidget>
#include <optional>
#include <string>

#include "frontend/QORStreamListModel.h"
#include "vr/QORCatalogueModel.h"
#include "vr/QORStreamStats.h"
#include "vr/QORValueTrace.h"

class QLineEdit;
class QModelIndex;
class QTreeView;
class QORStreamListModel;
class QORViewerWidget;

// The window's list of every stream beside its viewer: a filter box, the tree of drivers and
// their event types with their figures (QORStreamListModel), and the watched type's interval
// histogram and its values over the last seconds under it. Its catalogue, the watched line and each line's handle are the dialog's
// catalogue model published with the picture the viewer shows (QORCatalogueModel); Return,
// Space or a double click on an event row activates that line exactly as a click on it in the
// viewer does (through the row's handle, that of the line's manipulator), and scrolls the
// viewer so that the line is in view. Activating the watched row again stops it, as a second
// click does.
//
// GUI thread only. It reads what the viewer widget took from its channel and copies of the VR
// service's stream figures (safe from any thread), RefreshIntervalMs apart; it never reaches a
// framework object and acts only through the viewer widget, which posts to the dialog thread. Owned by its
// parent widget; the viewer widget must outlive it (a sibling in the same window).
class QORStreamList : public QWidget {
 public:
  static constexpr int RefreshIntervalMs = 250;

  explicit QORStreamList(QORViewerWidget* viewer, QWidget* parent = nullptr);
  ~QORStreamList() override;

  // Reads the picture shown and the figures that changed now, as the timer does.
  void Refresh();
  // Activates the event row's line; false for a driver row or a line no longer drawn.
  bool Activate(const QModelIndex& index);

  QLineEdit* GetFilter() const { return filter_; }
  // The streams' OSC addresses and the run's own narrowing of the list (see
  // QORStreamListModel::SetAddresses); the filter box then chooses among what is left.
  void SetAddresses(std::unordered_map<std::string, std::string> addresses, std::optional<QOROscPattern> narrowing);
  // The watched type's values over the last seconds: a widget the window places (under the
  // histogram, across the window); the list keeps it drawn.
  QWidget* GetValuesView() const { return valuesView_; }
  QTreeView* GetView() const { return view_; }
  QORStreamListModel* GetModel() const { return model_; }
  // The watched type's figures the histogram shows, none while nothing is watched.
  const std::optional<QORStreamStats::Snapshot>& GetWatchedFigures() const { return watched_; }
  // The watched type's values over the last seconds the values view shows, and the time its
  // right edge stands for; none while nothing is watched.
  const std::optional<QORValueTrace::Window>& GetWatchedValues() const { return values_; }
  std::int64_t GetValuesEnd() const { return valuesEnd_; }

  // The name column is made as wide as the longest name shown, up to this; a name wider than
  // the column is elided in its middle, where names that start alike differ.
  static constexpr int NameWidthLimit = 360;

  // What a person chose of the list (the filter, the order), to be carried to the list of a
  // new panel's window, as a rescan makes.
  struct Choices {
    QString filter;
    int sortColumn = -1;
    Qt::SortOrder sortOrder = Qt::AscendingOrder;
  };
  Choices GetChoices() const;
  void SetChoices(const Choices& choices);

  QSize sizeHint() const override;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void ReadCatalogue();
  void FilterChanged(const QString& text);
  // Sizes the name column to the rows shown.
  void FitNames();

  QORViewerWidget* viewer_;
  QLineEdit* filter_ = nullptr;
  QTreeView* view_ = nullptr;
  QORStreamListModel* model_ = nullptr;
  QWidget* histogram_ = nullptr;
  QWidget* valuesView_ = nullptr;
  QTimer timer_;
  int nameWidth_ = 0;
  std::shared_ptr<const QORCatalogueModel> catalogue_;  // the one the rows were made from
  QORStreamStats::Mark mark_;
  std::optional<QORStreamStats::Snapshot> watched_;
  std::optional<QORValueTrace::Window> values_;
  std::int64_t valuesEnd_ = 0;
};
