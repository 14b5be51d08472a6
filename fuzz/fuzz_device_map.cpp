// The device map parser on arbitrary text. A map it accepts must be one the OSC source and
// the VR device service can take as it is: literal OSC addresses, identifiers and names that
// are not repeated, sizes and ports within range, senders that are addresses; such a map
// declares into an empty catalogue without a refusal. A map it refuses leaves the output
// untouched and says why, starting with the file's name, in a line whose length is bounded
// however large or deep the faulty value (the reason may quote a name from the file as it is,
// newlines included: the host escapes it when it prints the line). The size and nesting bounds
// are the parser's own, so inputs up to fuzz.sh's -max_len reach them.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "FuzzCheck.h"
#include "osc/QORDeviceMap.h"
#include "osc/QORSenderFilter.h"
#include "vr/QORVRService.h"

namespace {

const std::string SourceName = "fuzz.json";

size_t Characters(const std::string& text) {
  size_t count = 0;
  for (char c : text) count += (static_cast<unsigned char>(c) & 0xc0) != 0x80;
  return count;
}

bool NameFits(const std::string& text) { return Characters(text) <= QORDeviceMap::MaxNameLength; }

void CheckAccepted(const QORDeviceMap& map) {
  FUZZ_CHECK(map.broker.port >= 1 && map.broker.port <= 65535);
  FUZZ_CHECK(NameFits(map.broker.host));
  std::set<int> ids;
  std::set<std::string> names;
  for (const auto& driver : map.drivers) {
    FUZZ_CHECK(ids.insert(driver.id).second);
    FUZZ_CHECK(NameFits(driver.name));
    for (const auto& event : driver.events) {
      FUZZ_CHECK(!event.name.empty());
      FUZZ_CHECK(NameFits(event.name) && NameFits(event.address) && NameFits(event.key.value_or("")));
      FUZZ_CHECK(names.insert(event.name).second);
      FUZZ_CHECK(QORDeviceMap::IsOscAddress(event.address));
      for (int size : {event.doubles, event.integers, event.booleans})
        FUZZ_CHECK(size >= 0 && size <= QORDeviceMap::MaxValues);
      FUZZ_CHECK(map.FindEvent(event.name) == &event);
    }
    FUZZ_CHECK(map.FindDriver(driver.id) == &driver);
  }
  for (const auto& sender : map.allow) FUZZ_CHECK(QORSenderFilter::IsAddress(sender));

  QORVRService& service = QORVRService::Get();
  service.ResetCatalogue();
  std::string error;
  FUZZ_CHECK(map.Declare(error));
  FUZZ_CHECK(service.GetDrivers().size() == map.drivers.size());
  for (const auto& driver : map.drivers)
    for (const auto& event : driver.events) FUZZ_CHECK(service.FindEventType(event.name) != nullptr);
  service.ResetCatalogue();

  // Merging a map into a copy of itself repeats every identifier: refused, nothing changed.
  QORDeviceMap copy = map;
  const bool merged = copy.Merge(map, error);
  FUZZ_CHECK(merged == map.drivers.empty());
  FUZZ_CHECK(copy.drivers.size() == map.drivers.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  QORDeviceMap map;
  map.broker = {"untouched", 7};
  std::string error;
  if (QORDeviceMap::Parse(text, SourceName, map, error)) {
    CheckAccepted(map);
  } else {
    FUZZ_CHECK(map.broker.host == "untouched" && map.broker.port == 7 && map.drivers.empty() && map.allow.empty());
    FUZZ_CHECK(error.compare(0, SourceName.size(), SourceName) == 0);
    // A repeated name is quoted whole (at most 256 characters of 4 bytes), the rest is a path
    // and a few words.
    FUZZ_CHECK(error.size() <= 2048);
  }
  return 0;
}
