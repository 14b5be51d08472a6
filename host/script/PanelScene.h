#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "vr/QORCatalogueModel.h"

class QORVRMonitorPanel;

// What the host reads of the panel, on the dialog thread. The catalogue, its handles and the
// watched line are the panel's catalogue model (QORCatalogueModel): the lines as the panel
// built them and the service's subscription, never where or how a line is drawn. The event
// block's value lines and the interval labels are read off the tree the way a person reads the
// window, so the report cannot disagree with the picture.
class PanelScene {
 public:
  using CatalogueLine = QORCatalogueModel::Line;

  explicit PanelScene(QORVRMonitorPanel* panel) : panel_(panel) {}

  // In catalogue order, driver lines included.
  std::vector<CatalogueLine> Catalogue() const;
  // The name of the event type the panel watches, empty when none.
  std::string Watched() const;
  // Activates the first event line whose text is name, or else the first whose escaped form
  // (QORSafeText) name is, as a click does. False when none is. When lines of both kinds are
  // there, the first wins and passedOver gets the other's text (else it is emptied).
  bool ActivateEventLine(const std::string& name, std::string* passedOver = nullptr) const;
  // Activates catalogue line number (from 1, driver lines included), as a click on it does;
  // false when the catalogue has no such line.
  bool ActivateLine(size_t number) const;
  // The event block's value lines, top to bottom (doubles, integers, booleans, each present only
  // when the event carries values of that kind); empty until an event arrived.
  std::vector<std::string> ValueLines() const;
  // The smallest and largest interval the graph is labelled with, e.g. "11 ms"; nothing while
  // the panel has not labelled it yet.
  std::optional<std::string> SmallestIntervalLabel() const;
  std::optional<std::string> LargestIntervalLabel() const;

 private:
  std::optional<std::string> TextAt(float x, float y, const std::string& suffix) const;
  std::shared_ptr<const QORCatalogueModel> Model() const;
  // Activates the line's selector as a click on the line does; a driver line has none.
  static void Activate(const CatalogueLine& line);

  QORVRMonitorPanel* panel_;
};
