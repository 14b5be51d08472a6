#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

class QOR2DBagRep;
class QORVRMonitorPanel;

// Reads the panel's graphics tree the way a person reads the window: the catalogue's lines,
// the event block's value lines, the interval labels. The host learns what the panel shows
// from what it draws, never from its private fields, so the report cannot disagree with the
// picture.
class PanelScene {
 public:
  struct CatalogueLine {
    std::string text;
    bool isEvent = false;          // an event line, which a person can activate
    QOR2DBagRep* line = nullptr;  // the line's group, holding its text and, for events, its selector
    float y = 0;                  // where it stands
  };

  explicit PanelScene(QORVRMonitorPanel* panel) : panel_(panel) {}

  // In catalogue order, driver lines included.
  std::vector<CatalogueLine> Catalogue() const;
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

  QORVRMonitorPanel* panel_;
};
