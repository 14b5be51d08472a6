#pragma once
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "vr/QORCatalogueModel.h"

class QORVRMonitorPanel;

// What the host reads of the panel, on the dialog thread. The catalogue, its handles and the
// watched line are the panel's catalogue model (QORCatalogueModel): the lines as the panel
// built them and the service's subscription, never where or how a line is drawn.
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

 private:
  std::shared_ptr<const QORCatalogueModel> Model() const;
  // Activates the line's selector as a click on the line does; a driver line has none.
  static void Activate(const CatalogueLine& line);

  QORVRMonitorPanel* panel_;
};
