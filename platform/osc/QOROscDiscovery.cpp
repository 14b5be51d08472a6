#include "QOROscDiscovery.h"

#include <algorithm>
#include <map>
#include <set>

#include <poll.h>

#include "QOROscSource.h"
#include "QORSafeText.h"

namespace {

std::string DriverName(std::string_view address) {
  size_t last = address.rfind('/');
  std::string_view parent = address.substr(0, last);
  size_t end = 0;
  for (int components = 0; components < 3 && end < parent.size(); ++components) {
    size_t next = parent.find('/', end + 1);
    end = next == std::string_view::npos ? parent.size() : next;
  }
  parent = parent.substr(0, end);
  return parent.empty() ? "/" : QORSafeText(parent);
}

}  // namespace

QORDeviceMap QOROscDiscovery::Discover(QOROscSource& source, std::chrono::milliseconds duration) {
  return DiscoverFed(source, [&] {
    auto deadline = std::chrono::steady_clock::now() + duration;
    while (source.IsOpen()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd watch{source.GetSocketFd(), POLLIN, 0};
      if (poll(&watch, 1, static_cast<int>(std::min<long long>(left.count(), 100))) > 0) source.ReceiveAvailable();
    }
    source.ReceiveAvailable();
  });
}

QORDeviceMap QOROscDiscovery::DiscoverFed(QOROscSource& source, const std::function<void()>& feed) {
  const QORDeviceMap& current = source.GetMap();
  QORDeviceMap found;
  found.broker = {source.GetHost(), source.GetPort()};

  int nextId = 1;
  std::set<std::string> names;
  for (const auto& driver : current.drivers) {
    nextId = std::max(nextId, driver.id + 1);
    for (const auto& event : driver.events) names.insert(event.name);
  }
  std::set<std::pair<std::string, std::string>> seen;  // address, key ("" for none)
  std::map<std::string, size_t> driverIndex;           // driver name -> position in found
  int made = 0;

  source.SetMessageObserver([&](const QOROscSource::MessageView& message) {
    if (message.routed || made >= MaxDiscovered || !QORDeviceMap::IsOscAddress(message.address)) return;
    std::optional<std::string> key;
    if (message.key && message.keyIsFirstArgument) key = std::string(*message.key);
    if (!seen.emplace(std::string(message.address), key.value_or("")).second) return;

    QORDeviceMap::EventType event;
    event.address = std::string(message.address);
    event.key = key;
    event.doubles = std::min(message.doubles, QORDeviceMap::MaxValues);
    event.integers = std::min(message.integers, QORDeviceMap::MaxValues);
    event.booleans = std::min(message.booleans, QORDeviceMap::MaxValues);
    std::string base = QORSafeText(key ? event.address + " " + *key : event.address);
    event.name = base;
    for (int n = 2; !names.insert(event.name).second; ++n) event.name = base + " (" + std::to_string(n) + ")";

    std::string driverName = DriverName(message.address);
    auto slot = driverIndex.find(driverName);
    if (slot == driverIndex.end()) {
      slot = driverIndex.emplace(driverName, found.drivers.size()).first;
      found.drivers.push_back({nextId++, driverName, {}});
    }
    found.drivers[slot->second].events.push_back(std::move(event));
    ++made;
  });

  feed();
  source.SetMessageObserver(nullptr);
  return found;
}
