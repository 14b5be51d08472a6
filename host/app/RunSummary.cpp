#include "app/RunSummary.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <string_view>
#include <unordered_map>

#include "vr/QORCatalogueModel.h"
#include "QORVRMonitorPanel.h"
#include "vr/QORVRService.h"
#include "text/QORSafeText.h"

namespace {
// One value of a doubles line as the panel shows it: in single precision, tiny magnitudes as 0,
// "%7.2f"; beyond the single-precision range an infinity of its sign.
std::string DoubleField(double value) {
  if (!std::isnan(value)) {
    if (std::fabs(value) > static_cast<double>(std::numeric_limits<float>::max())) {
      value = std::copysign(std::numeric_limits<double>::infinity(), value);
    } else {
      float single = static_cast<float>(value);
      if (std::fabs(single) < 1e-14f) single = 0;
      value = static_cast<double>(single);
    }
  }
  char text[64];
  std::snprintf(text, sizeof text, "%7.2f", value);
  return text;
}

std::string Joined(const int* values, int count) {
  std::string line;
  for (int i = 0; i < count; ++i) line += (i ? "," : "") + std::to_string(values[i]);
  return line;
}
}  // namespace

std::vector<RunSummary::ValueLine> RunSummary::ValuesOf(const QORVRDeviceEvent& event) {
  // One line per kind the event carries, in the panel's order.
  std::vector<ValueLine> lines;
  if (event.GetDoubleSize() > 0) {
    std::string text;
    for (int i = 0; i < event.GetDoubleSize(); ++i) text += (i ? "," : "") + DoubleField(event.GetDoubleValue()[i]);
    lines.push_back({"doubles", std::move(text)});
  }
  if (event.GetIntegerSize() > 0) lines.push_back({"integers", Joined(event.GetIntegerValue(), event.GetIntegerSize())});
  if (event.GetBooleanSize() > 0) lines.push_back({"booleans", Joined(event.GetBooleanValue(), event.GetBooleanSize())});
  return lines;
}

void RunSummary::Capture(const QORVRService& service, QORVRMonitorPanel* panel, const std::string& watchedName) {
  brokerHost = service.GetBrokerHost().Utf8();
  brokerPort = service.GetBrokerPort();
  catalogue.clear();
  // The catalogue as the panel built it, then what the service declared since (a serial first
  // heard after the panel opened), each under its driver: the service's own alone when there
  // is no panel to ask.
  // The names are the model's own, which lives until the end of this function; drivers are
  // found by identifier, not by a walk, since a catalogue may hold ten thousand of them. The
  // names listed are a sorted list, one allocation: a hash set's node a name, let go of here,
  // would leave its room among what the run still holds at its largest.
  std::vector<std::string_view> listed;
  std::unordered_map<int, size_t> driverAt;
  const auto model = panel ? QORCatalogueModel::Of(panel) : nullptr;
  if (model) {
    listed.reserve(model->GetLines().size());
    // Each list given its room at once: a driver's list doubling as it fills holds room for
    // half as many names again, and room let go of then is no smaller peak.
    std::vector<std::uint32_t> events;
    for (const QORCatalogueModel::Line& line : model->GetLines()) {
      if (!line.event)
        events.push_back(0);
      else if (!events.empty())
        ++events.back();
    }
    catalogue.reserve(events.size());
    for (const QORCatalogueModel::Line& line : model->GetLines()) {
      if (!line.event) {
        driverAt.emplace(line.driverId, catalogue.size());
        catalogue.push_back({line.driverId, line.text, {}});
        catalogue.back().events.reserve(events[catalogue.size() - 1]);
      } else if (!catalogue.empty()) {
        catalogue.back().events.push_back(line.text);
        listed.push_back(line.text);
      }
    }
    std::sort(listed.begin(), listed.end());
  }
  for (const auto& driver : service.GetDrivers()) {
    auto at = driverAt.find(driver.id);
    auto entryOf = [&]() -> Driver& {
      if (at == driverAt.end()) {
        at = driverAt.emplace(driver.id, catalogue.size()).first;
        catalogue.push_back(Driver{driver.id, driver.name.Str(), {}});
      }
      return catalogue[at->second];
    };
    if (!model) entryOf();
    for (const auto& event : driver.events) {
      const std::string& name = event.GetEventName().Str();
      if (std::binary_search(listed.begin(), listed.end(), std::string_view(name))) continue;
      entryOf().events.push_back(name);
    }
  }

  watched = watchedName;
  values.clear();
  if (watched.empty()) return;
  // --watch may have named the line in its escaped form: report the event type itself.
  if (!service.FindEventType(watched))
    if (const auto raw = QORUnescapeText(watched); raw && service.FindEventType(*raw)) watched = *raw;
  if (const QORVRDeviceEvent* prototype = service.FindEventType(watched)) {
    prototypeDoubles = prototype->GetDoubleSize();
    prototypeIntegers = prototype->GetIntegerSize();
    prototypeBooleans = prototype->GetBooleanSize();
  }
  // What arrived decides, as it does for the panel: a type declared as doubles that receives
  // integers shows integers.
  if (const auto last = service.GetStreams().Find(watched); last && last->count > 0) {
    prototypeDoubles = last->doubles;
    prototypeIntegers = last->integers;
    prototypeBooleans = last->booleans;
  }
  // Values and timing are the watched subscription's, as the framework recorded its deliveries:
  // a subscription made by a change of watched line starts with neither.
  intervals = 0;
  smallest = largest = std::nullopt;
  for (const auto& subscription : service.GetSubscriptions()) {
    if (std::find(subscription.events.begin(), subscription.events.end(), watched) == subscription.events.end())
      continue;
    values = subscription.latest ? ValuesOf(*subscription.latest) : std::vector<ValueLine>();
    // Timed as the panel times them, from the readings it took for its subscription. Until its
    // third interval the panel's two extremes may stand either way round (it draws no labels
    // then): the smaller is the smallest.
    const auto& timing = subscription.timing;
    intervals = timing.intervals;
    const std::optional<std::int64_t> a = timing.smallest ? timing.smallest : timing.largest;
    const std::optional<std::int64_t> b = timing.largest ? timing.largest : timing.smallest;
    if (a && b) {
      smallest = std::min(*a, *b);
      largest = std::max(*a, *b);
    }
  }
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
    auto ms = [](const std::optional<std::int64_t>& value) { return value ? std::to_string(*value) + " ms" : "-"; };
    out << "intervals: " << intervals << ", smallest " << ms(smallest) << ", largest " << ms(largest) << "\n";
  }

  if (traffic) {
    // The message fates that are not drops, then the drops' total; every cause by name,
    // zeros included, so that a reader finds each one, when there is something to break down.
    using Fate = QORTrafficRecord::Fate;
    const std::int64_t dropped = traffic->Dropped();
    out << "events: received " << traffic->messages;
    for (int i = 0; i < QORTrafficRecord::FateCount; ++i) {
      const Fate fate = QORTrafficRecord::FateAt(i);
      if (!QORTrafficRecord::IsDrop(fate) && (QORTrafficRecord::ShownWhenZero(fate) || (*traffic)[fate] != 0))
        out << ", " << QORTrafficRecord::FateName(fate) << " " << (*traffic)[fate];
    }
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
    if (traffic->logLeftOut && *traffic->logLeftOut > 0)
      out << "log: " << *traffic->logLeftOut << " lines left out (it could not keep up, or its file failed)\n";
    if (traffic->forwarded)
      out << "forwarded: " << *traffic->forwarded << " datagrams, forward lost " << traffic->forwardLost.value_or(0)
          << "\n";
  }
  // A callback that threw ended there and the run went on; a person should still hear of it.
  if (failedCallbacks > 0)
    out << "callbacks: " << failedCallbacks << (failedCallbacks == 1 ? " was" : " were")
        << " ended by an exception\n";
  WriteStreams(out);
}

std::string RunSummary::TrafficLine(const QORTrafficRecord& traffic) {
  const std::int64_t dropped = traffic.Dropped();
  std::string text = "received " + std::to_string(traffic.messages);
  for (int i = 0; i < QORTrafficRecord::FateCount; ++i) {
    const auto fate = QORTrafficRecord::FateAt(i);
    if (!QORTrafficRecord::IsDrop(fate) && (QORTrafficRecord::ShownWhenZero(fate) || traffic[fate] != 0))
      text += ", " + std::string(QORTrafficRecord::FateName(fate)) + " " + std::to_string(traffic[fate]);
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
  if (traffic.logLeftOut && *traffic.logLeftOut > 0) text += "; log left out " + std::to_string(*traffic.logLeftOut) + " lines";
  if (traffic.forwardLost && *traffic.forwardLost > 0)
    text += "; forward lost " + std::to_string(*traffic.forwardLost) + " datagrams";
  return text;
}

// ---- every stream

void RunSummary::CaptureStreams(const QORVRService& service, const std::string& watchedName) {
  streams.clear();
  heard = service.GetStreams().All();
  // Found by name through a sorted list of places: a tree's node a heard stream costs more
  // than its row.
  std::vector<std::uint32_t> byName(heard.size());
  for (std::uint32_t i = 0; i < byName.size(); ++i) byName[i] = i;
  std::sort(byName.begin(), byName.end(), [&](std::uint32_t a, std::uint32_t b) { return heard[a].name < heard[b].name; });
  std::vector<bool> listed(heard.size(), false);
  // A row for every declared type, heard or not: room for them all at once, since a catalogue
  // of a hundred thousand types would otherwise hold a list and a half while it doubles.
  size_t declared = 0;
  for (const auto& driver : service.GetDrivers()) declared += driver.events.size();
  streams.reserve(declared + heard.size() + 1);
  // The service's names are unique: only the watched one, listed first, can come again.
  auto add = [&](const std::string& name) {
    if (!streams.empty() && name == watchedName) return;
    const auto it = std::lower_bound(byName.begin(), byName.end(), name,
                                     [&](std::uint32_t at, const std::string& n) { return heard[at].name < n; });
    StreamRow row{name};
    if (it != byName.end() && heard[*it].name == name && !listed[*it]) {
      row.figures = *it;
      listed[*it] = true;
    }
    streams.push_back(std::move(row));
  };
  watchedStream.reset();
  if (!watchedName.empty()) {
    add(watchedName);
    watchedStream = service.GetStreams().Find(watchedName);
    if (!watchedStream) {
      watchedStream.emplace();
      watchedStream->name = watchedName;
    }
  }
  for (const auto& driver : service.GetDrivers())
    for (const auto& event : driver.events) add(event.GetEventName().Str());
  for (std::uint32_t at : byName)  // already by name
    if (!listed[at]) streams.push_back(StreamRow{heard[at].name, at});
}

namespace {
// Characters, not bytes, for the columns: names may be any script.
size_t Width(const std::string& utf8) {
  return static_cast<size_t>(std::count_if(utf8.begin(), utf8.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

std::string Fixed(double value, int decimals) {
  char text[32];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

std::string Millis(const QORStreamStats::Snapshot& s, std::int64_t nanos) {
  return s.intervals > 0 ? Fixed(static_cast<double>(nanos) / 1e6, 2) : "-";
}

std::string Right(const std::string& text, size_t width) {
  return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}
}  // namespace

void RunSummary::WriteStreams(std::ostream& out) const {
  out << "streams: " << streams.size() << (streams.empty() ? "" : " (intervals in ms, Hz over the run)");
  if (!filter.empty()) out << ", those matching " << QORSafeText(filter) << " (the traffic's totals are whole)";
  out << "\n";
  if (streams.empty()) return;
  // Each name is made safe twice rather than kept: a row a declared type, of which there may
  // be a hundred thousand.
  size_t nameWidth = 4;
  for (const auto& row : streams) nameWidth = std::max(nameWidth, Width(QORSafeText(row.name)));
  auto pad = [&](const std::string& name) { return name + std::string(nameWidth - Width(name), ' '); };
  // Where several listeners feed the catalogue, which one feeds each stream.
  std::vector<std::string> from;
  size_t fromWidth = 8;
  if (severalListeners)
    for (const auto& row : streams) {
      const auto it = listeners.find(row.name);
      from.push_back(it != listeners.end() ? QORSafeText(it->second) : "-");
      fromWidth = std::max(fromWidth, Width(from.back()));
    }
  auto column = [&](size_t i) {
    if (!severalListeners) return std::string();
    const std::string text = i < from.size() ? from[i] : "listener";
    return "  " + text + std::string(fromWidth - Width(text), ' ');
  };
  const size_t w = 9;
  out << "    " << pad("name") << column(streams.size()) << Right("count", w) << Right("Hz", w) << Right("p50", w)
      << Right("p95", w) << Right("p99", w) << Right("max", w) << Right("stalls", w) << Right("drops", w) << "\n";
  size_t i = 0;
  ForEachStream([&](const QORStreamStats::Snapshot& s) {
    // Rows start with blanks, so that no name can pass for a "key: value" line of the summary.
    const bool isWatched = watchedStream && s.name == watchedStream->name;
    out << (isWatched ? "  * " : "    ") << pad(QORSafeText(s.name)) << column(i) << Right(std::to_string(s.count), w)
        << Right(s.intervals > 0 ? Fixed(s.hzRun, 1) : "-", w) << Right(Millis(s, s.p50), w)
        << Right(Millis(s, s.p95), w) << Right(Millis(s, s.p99), w) << Right(Millis(s, s.max), w)
        << Right(std::to_string(s.stalls), w) << Right(std::to_string(s.drops.queueFull + s.drops.source), w) << "\n";
    ++i;
  });
}
