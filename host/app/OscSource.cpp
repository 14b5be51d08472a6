#include "OscSource.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <algorithm>
#include <chrono>

#include "QOROscDiscovery.h"
#include "QORSafeText.h"

namespace {
// Discovery listens in slices this long, so that the Qt loop (and with it Ctrl-C) is heard
// between them.
constexpr std::chrono::milliseconds DiscoverySlice(100);

std::string HostAndPort(const std::string& host, int port) {
  const std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return QORSafeText(shown) + ":" + std::to_string(port);
}

// Adds what one slice found. A driver that an earlier slice already made (same name) takes
// the new event types, so that slicing never splits a driver in two; at most left event types
// are added in all.
void AddDiscovered(QORDeviceMap& map, const QORDeviceMap& found, int firstDiscoveredId, int& left) {
  for (const auto& driver : found.drivers) {
    auto same = std::find_if(map.drivers.begin(), map.drivers.end(), [&](const QORDeviceMap::Driver& d) {
      return d.id >= firstDiscoveredId && d.name == driver.name;
    });
    if (same == map.drivers.end()) {
      map.drivers.push_back({driver.id, driver.name, {}});
      same = map.drivers.end() - 1;
    }
    for (const auto& event : driver.events) {
      if (left <= 0) break;
      same->events.push_back(event);
      --left;
    }
    if (same->events.empty()) map.drivers.erase(same);
  }
}
}  // namespace

OscSource::OscSource(Settings settings) : settings_(std::move(settings)) {}

OscSource::~OscSource() { Stop(); }

std::string OscSource::Describe() const {
  return settings_.devicesFile.empty() ? "OSC, built-in VMC map" : "OSC, device map " + QORSafeText(settings_.devicesFile);
}

bool OscSource::Start(const StartContext& context, std::string* error) {
  std::string failure;
  QORDeviceMap map;
  if (settings_.devicesFile.empty()) {
    map = QORDeviceMap::BuiltInVmc();
  } else if (!QORDeviceMap::Load(settings_.devicesFile, map, failure)) {
    *error = failure;  // names the file already
    return false;
  }

  QOROscSource::Options options;
  options.host = settings_.host;
  options.port = settings_.port;
  options.allow = settings_.allow;
  if (!source_.Open(map, options, failure)) {
    *error = "--osc: " + failure;
    return false;
  }
  if (context.notice) {
    // Linux reports twice the room it grants, its bookkeeping included: a report under twice
    // the request means the system's ceiling cut it, and a person who sees bursts lost knows
    // which knob to turn.
    const std::int64_t granted = source_.GetReceiveBufferBytes();
    std::string buffer = "receive buffer " + std::to_string(granted) + " bytes";
    if (granted < 2 * static_cast<std::int64_t>(options.receiveBufferBytes)) buffer += ", capped by net.core.rmem_max";
    context.notice("listening for OSC on " + HostAndPort(source_.GetHost(), source_.GetPort()) + " (" + buffer + ")");
  }

  if (settings_.discoverMicros) Discover(context);
  if (!source_.Declare(failure)) {
    source_.Close();
    *error = failure;
    return false;
  }

  // Level-triggered: while datagrams wait after a bounded batch, the notifier fires again on
  // the next turn of the loop, after whatever else is due.
  notifier_ = std::make_unique<QSocketNotifier>(source_.GetSocketFd(), QSocketNotifier::Read);
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { source_.ReceiveAvailable(); });
  return true;
}

void OscSource::Discover(const StartContext& context) {
  QORDeviceMap map = source_.GetMap();
  int firstDiscoveredId = 1;
  for (const auto& driver : map.drivers) firstDiscoveredId = std::max(firstDiscoveredId, driver.id + 1);
  int left = QOROscDiscovery::MaxDiscovered;

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(*settings_.discoverMicros);
  while (left > 0 && !(context.interrupted && context.interrupted())) {
    const auto remaining =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (remaining.count() <= 0) break;
    const QORDeviceMap found = QOROscDiscovery::Discover(source_, std::min(remaining, DiscoverySlice));
    if (!found.drivers.empty()) {
      AddDiscovered(map, found, firstDiscoveredId, left);
      // What was found routes from now on, so the next slice looks only for what is new.
      source_.SetMap(map);
    }
    QCoreApplication::processEvents();
  }
}

void OscSource::Stop() {
  notifier_.reset();
  source_.Close();
}

QORTrafficRecord OscSource::GetCounters() const { return source_.GetTraffic(); }
