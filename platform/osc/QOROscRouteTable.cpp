#include "QOROscRouteTable.h"

void QOROscRouteTable::Clear() {
  addresses_.clear();
  added_ = 0;
}

void QOROscRouteTable::Add(std::string_view address, const std::optional<std::string>& key, const QORString& name) {
  auto found = addresses_.find(address);
  if (found == addresses_.end()) found = addresses_.emplace(std::string(address), Address{}).first;
  Route route{name, added_++};
  if (!key) {
    found->second.unkeyed.push_back(std::move(route));
    return;
  }
  auto slot = found->second.keyed.find(*key);
  if (slot == found->second.keyed.end()) slot = found->second.keyed.emplace(*key, std::vector<Route>{}).first;
  slot->second.push_back(std::move(route));
}
