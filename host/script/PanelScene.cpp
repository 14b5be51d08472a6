#include "script/PanelScene.h"

#include <optional>

#include "vis/QOR2DBagRep.h"
#include "dialog/QORDialogThread.h"
#include "vis/QORManipulator.h"
#include "text/QORSafeText.h"
#include "QORVRMonitorPanel.h"

std::shared_ptr<const QORCatalogueModel> PanelScene::Model() const {
  // A panel that has closed shows nothing, though it lives on until its delayed destruction.
  return panel_ && panel_->GetModelRep() ? QORCatalogueModel::Of(panel_) : nullptr;
}

std::vector<PanelScene::CatalogueLine> PanelScene::Catalogue() const {
  const std::shared_ptr<const QORCatalogueModel> model = Model();
  return model ? model->GetLines() : std::vector<CatalogueLine>();
}

std::string PanelScene::Watched() const {
  const std::shared_ptr<const QORCatalogueModel> model = Model();
  const CatalogueLine* line = model ? model->GetWatched() : nullptr;
  return line ? line->text : std::string();
}

void PanelScene::Activate(const CatalogueLine& line) {
  const QORManipulator::Handle handle = line.handle;
  QORDialogThread::Get().RunCallback([handle] {
    // A line whose representation has gone is no longer there to be activated.
    QORManipulator* selector = QORManipulator::Find(handle);
    if (selector && selector->GetRep()) selector->Activate();
  });
}

bool PanelScene::ActivateLine(size_t number) const {
  const std::vector<CatalogueLine> lines = Catalogue();
  if (number < 1 || number > lines.size()) return false;
  // A driver line has no selector: activating it does nothing, as a click on it does not.
  if (lines[number - 1].event) Activate(lines[number - 1]);
  return true;
}

bool PanelScene::ActivateEventLine(const std::string& name, std::string* passedOver) const {
  // The text as given first, then as the escaped form of a text: a line that reads exactly what
  // was typed wins over one whose escaped form it is.
  const std::shared_ptr<const QORCatalogueModel> model = Model();
  if (!model) return false;
  const std::optional<std::string> raw = QORUnescapeText(name);
  const CatalogueLine* exact = model->FindEvent(name);
  const CatalogueLine* escaped = raw && *raw != name ? model->FindEvent(*raw) : nullptr;
  const CatalogueLine* chosen = exact ? exact : escaped;
  if (!chosen) return false;
  if (passedOver) *passedOver = exact && escaped ? escaped->text : std::string();
  Activate(*chosen);
  return true;
}
