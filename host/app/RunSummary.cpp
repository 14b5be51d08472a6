#include "RunSummary.h"

#include "PanelScene.h"
#include "QORVRService.h"
#include "TerminalText.h"

void RunSummary::Capture(const QORVRService& service, QORVRMonitorPanel* panel, const std::string& watchedName) {
  brokerHost = service.GetBrokerHost().Utf8();
  brokerPort = service.GetBrokerPort();
  catalogue.clear();
  for (const auto& driver : service.GetDrivers()) {
    Driver entry{driver.id, driver.name.Str(), {}};
    for (const auto& event : driver.events) entry.events.push_back(event.GetEventName().Str());
    catalogue.push_back(std::move(entry));
  }

  watched = watchedName;
  values.clear();
  if (watched.empty()) return;
  if (const QORVRDeviceEvent* prototype = service.FindEventType(watched)) {
    prototypeDoubles = prototype->GetDoubleSize();
    prototypeIntegers = prototype->GetIntegerSize();
    prototypeBooleans = prototype->GetBooleanSize();
  }
  // The panel draws one line per kind the event carries, in this order.
  std::vector<std::string> kinds;
  if (prototypeDoubles > 0) kinds.push_back("doubles");
  if (prototypeIntegers > 0) kinds.push_back("integers");
  if (prototypeBooleans > 0) kinds.push_back("booleans");
  const PanelScene scene(panel);
  const std::vector<std::string> lines = scene.ValueLines();
  for (size_t i = 0; i < lines.size(); ++i) values.push_back({i < kinds.size() ? kinds[i] : "values", lines[i]});
  smallest = scene.SmallestIntervalLabel();
  largest = scene.LargestIntervalLabel();
}

void RunSummary::Write(std::ostream& out) const {
  out << "source: " << source << "\n";
  out << "broker: ";
  if (brokerHost.empty() && brokerPort <= 0)
    out << "none";
  else
    out << EscapeForTerminal(brokerHost) << (brokerPort > 0 ? ":" + std::to_string(brokerPort) : std::string());
  out << "\n";

  out << "catalogue: " << catalogue.size() << (catalogue.size() == 1 ? " driver" : " drivers") << "\n";
  for (const auto& driver : catalogue) {
    out << "  " << driver.id << " " << EscapeForTerminal(driver.name) << ":";
    for (size_t i = 0; i < driver.events.size(); ++i) out << (i ? ", " : " ") << EscapeForTerminal(driver.events[i]);
    out << "\n";
  }

  if (watched.empty()) {
    out << "watched: none\n";
  } else {
    out << "watched: " << EscapeForTerminal(watched) << " (" << prototypeDoubles << "D " << prototypeIntegers << "I "
        << prototypeBooleans << "B)\n";
    if (values.empty()) out << "values: none received\n";
    for (const auto& line : values) out << "values: " << line.kind << " " << EscapeForTerminal(line.text) << "\n";
    out << "intervals: " << intervals << ", smallest " << EscapeForTerminal(smallest.value_or("-")) << ", largest "
        << EscapeForTerminal(largest.value_or("-")) << "\n";
  }

  if (traffic) {
    out << "events: received " << traffic->received << ", delivered " << traffic->delivered << ", dropped "
        << traffic->dropped;
    if (traffic->rejected > 0) out << ", rejected " << traffic->rejected;
    out << "\n";
  }
}
