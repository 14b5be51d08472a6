#include "script/ClosestLines.h"

#include <vector>

#include "script/PanelScene.h"
#include "text/QORClosestNames.h"
#include "text/QORSafeText.h"

std::string ClosestEventLines(QORVRMonitorPanel* panel, const std::string& name) {
  if (!panel) return "";
  // Compared as a person reads them, escaped: what was typed may be either form.
  std::vector<std::string> names;
  for (const auto& line : PanelScene(panel).Catalogue())
    if (line.event) names.push_back(QORSafeText(line.text));
  std::string text;
  for (const std::string& closest : QORClosestNames::Find(name, names))
    text += (text.empty() ? "; closest: '" : ", '") + closest + "'";
  return text;
}
