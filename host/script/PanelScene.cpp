#include "script/PanelScene.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "vis/QOR2DAnnotationTextRep.h"
#include "vis/QOR2DBagRep.h"
#include "dialog/QORDialogThread.h"
#include "vis/QORManipulator.h"
#include "text/QORSafeText.h"
#include "QORVRMonitorPanel.h"

namespace {
// Where the panel puts things, in model coordinates.
constexpr float EventBlockX = 95;
constexpr float PrototypeY = -85;
constexpr float SmallestLabelX = 75, SmallestLabelY = -50;
constexpr float LargestLabelX = 75, LargestLabelY = 0;

bool Near(float a, float b) { return std::fabs(a - b) < 0.01f; }

// The event block is the group whose texts stand at the block's column, titled "Event Infos".
const QOR2DBagRep* EventBlock(QOR2DBagRep* model) {
  if (!model) return nullptr;
  for (QORRep* child : model->GetChildren()) {
    const auto* bag = dynamic_cast<const QOR2DBagRep*>(child);
    if (!bag || bag->GetChildren().empty()) continue;
    const auto* title = dynamic_cast<const QOR2DAnnotationTextRep*>(bag->GetChildren().front());
    if (title && Near(title->GetX(), EventBlockX) && title->GetText().Utf8() == "Event Infos") return bag;
  }
  return nullptr;
}
}  // namespace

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

std::vector<std::string> PanelScene::ValueLines() const {
  std::vector<std::pair<float, std::string>> found;
  if (const QOR2DBagRep* block = EventBlock(panel_ ? panel_->GetModelRep() : nullptr)) {
    for (QORRep* child : block->GetChildren()) {
      const auto* text = dynamic_cast<const QOR2DAnnotationTextRep*>(child);
      if (text && text->GetY() < PrototypeY - 0.01f) found.emplace_back(text->GetY(), text->GetText().Utf8());
    }
  }
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<std::string> lines;
  for (auto& [y, text] : found) lines.push_back(std::move(text));
  return lines;
}

std::optional<std::string> PanelScene::TextAt(float x, float y, const std::string& suffix) const {
  QOR2DBagRep* model = panel_ ? panel_->GetModelRep() : nullptr;
  if (!model) return std::nullopt;
  for (QORRep* child : model->GetChildren()) {
    const auto* text = dynamic_cast<const QOR2DAnnotationTextRep*>(child);
    if (!text || !Near(text->GetX(), x) || !Near(text->GetY(), y)) continue;
    const std::string& value = text->GetText().Utf8();
    if (value.size() >= suffix.size() && value.compare(value.size() - suffix.size(), suffix.size(), suffix) == 0)
      return value;
  }
  return std::nullopt;
}

std::optional<std::string> PanelScene::SmallestIntervalLabel() const {
  return TextAt(SmallestLabelX, SmallestLabelY, " ms");
}

std::optional<std::string> PanelScene::LargestIntervalLabel() const {
  return TextAt(LargestLabelX, LargestLabelY, " ms");
}
