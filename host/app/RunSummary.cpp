#include "RunSummary.h"

#include "PanelScene.h"
#include "QORVRService.h"
#include "QORSafeText.h"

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
    out << QORSafeText(brokerHost) << (brokerPort > 0 ? ":" + std::to_string(brokerPort) : std::string());
  out << "\n";

  out << "catalogue: " << catalogue.size() << (catalogue.size() == 1 ? " driver" : " drivers") << "\n";
  for (const auto& driver : catalogue) {
    out << "  " << driver.id << " " << QORSafeText(driver.name) << ":";
    for (size_t i = 0; i < driver.events.size(); ++i) out << (i ? ", " : " ") << QORSafeText(driver.events[i]);
    out << "\n";
  }

  if (watched.empty()) {
    out << "watched: none\n";
  } else {
    out << "watched: " << QORSafeText(watched) << " (" << prototypeDoubles << "D " << prototypeIntegers << "I "
        << prototypeBooleans << "B)\n";
    if (values.empty()) out << "values: none received\n";
    for (const auto& line : values) out << "values: " << line.kind << " " << QORSafeText(line.text) << "\n";
    out << "intervals: " << intervals << ", smallest " << QORSafeText(smallest.value_or("-")) << ", largest "
        << QORSafeText(largest.value_or("-")) << "\n";
  }

  if (traffic) {
    // The message fates that are not drops, then the drops' total; every cause by name,
    // zeros included, so that a reader finds each one, when there is something to break down.
    using Fate = QORTrafficRecord::Fate;
    const std::int64_t dropped = traffic->Dropped();
    out << "events: received " << traffic->messages;
    for (int i = 0; i < QORTrafficRecord::FateCount; ++i)
      if (!QORTrafficRecord::IsDrop(QORTrafficRecord::FateAt(i)))
        out << ", " << QORTrafficRecord::FateName(QORTrafficRecord::FateAt(i)) << " " << (*traffic)[QORTrafficRecord::FateAt(i)];
    out << ", dropped " << dropped << "\n";
    if (dropped > 0) {
      const char* separator = "dropped: ";
      for (int i = 0; i < QORTrafficRecord::FateCount; ++i) {
        const Fate fate = QORTrafficRecord::FateAt(i);
        if (!QORTrafficRecord::IsDrop(fate)) continue;
        out << separator << QORTrafficRecord::FateName(fate) << " " << (*traffic)[fate];
        separator = ", ";
      }
      out << "\n";
    }
    // In datagrams, apart: nobody knows how many messages the kernel's losses held.
    if (traffic->kernelDropped)
      out << "datagrams: read " << traffic->datagrams << ", lost in the kernel " << *traffic->kernelDropped << "\n";
  }
}

std::string RunSummary::TrafficLine(const QORTrafficRecord& traffic) {
  const std::int64_t dropped = traffic.Dropped();
  std::string text = "received " + std::to_string(traffic.messages);
  for (int i = 0; i < QORTrafficRecord::FateCount; ++i) {
    const auto fate = QORTrafficRecord::FateAt(i);
    if (!QORTrafficRecord::IsDrop(fate)) text += ", " + std::string(QORTrafficRecord::FateName(fate)) + " " + std::to_string(traffic[fate]);
  }
  text += ", dropped " + std::to_string(dropped);
  const char* separator = ": ";
  for (int i = 0; i < QORTrafficRecord::FateCount; ++i) {
    const auto fate = QORTrafficRecord::FateAt(i);
    if (!QORTrafficRecord::IsDrop(fate) || traffic[fate] == 0) continue;
    text += separator + std::to_string(traffic[fate]) + " " + std::string(QORTrafficRecord::FateName(fate));
    separator = ", ";
  }
  if (traffic.kernelDropped && *traffic.kernelDropped > 0)
    text += "; lost in the kernel " + std::to_string(*traffic.kernelDropped) + " datagrams";
  return text;
}
