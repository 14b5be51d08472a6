// Device maps: what a file may say, the one line that names what it got wrong, the built-in
// VMC map, and declaring a map into the VR device service.
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "QORDeviceMap.h"
#include "QORSenderFilter.h"
#include "QORVRService.h"

namespace {

constexpr const char* Good = R"({
  "broker": {"host": "0.0.0.0", "port": 9001},
  "drivers": [
    {"id": 7, "name": "Body", "events": [
      {"name": "Hips", "address": "/VMC/Ext/Bone/Pos", "key": "Hips"},
      {"name": "Knob", "address": "/synth/knob", "integers": 2, "booleans": 1}
    ]},
    {"id": -1, "name": "Empty", "events": []}
  ],
  "allow": ["127.0.0.1", "::1"]
})";

TEST(DeviceMap, ParsesAGoodMapWithKeysSizesAndAllowList) {
  QORDeviceMap map;
  std::string error;
  ASSERT_TRUE(QORDeviceMap::Parse(Good, "good.json", map, error)) << error;
  EXPECT_EQ(map.broker.host, "0.0.0.0");
  EXPECT_EQ(map.broker.port, 9001);
  ASSERT_EQ(map.drivers.size(), 2u);
  EXPECT_EQ(map.drivers[1].id, -1);
  const auto* hips = map.FindEvent("Hips");
  ASSERT_NE(hips, nullptr);
  EXPECT_EQ(hips->key, "Hips");
  EXPECT_EQ(hips->doubles, 7);  // a bone pose, known without being told
  const auto* knob = map.FindEvent("Knob");
  EXPECT_FALSE(knob->key.has_value());
  EXPECT_EQ(knob->doubles, 0);
  EXPECT_EQ(knob->integers, 2);
  EXPECT_EQ(knob->booleans, 1);
  EXPECT_EQ(map.allow, (std::vector<std::string>{"127.0.0.1", "::1"}));
}

struct ErrorCase {
  const char* label;
  const char* text;
  const char* error;  // the whole line
};

TEST(DeviceMap, EachFaultIsOneLineNamingTheFile) {
  const ErrorCase cases[] = {
      {"not JSON", "{\n  \"broker\": ,\n}", "m.json:2: not valid JSON: "},
      {"number beyond a double", R"({"broker": {"host": "", "port": 1E400}, "drivers": []})",
       "m.json: not valid JSON: a number is out of range"},
      {"not an object", "[1]", "m.json: top level: expected an object, found [1]"},
      {"no broker", R"({"drivers": []})", "m.json: missing \"broker\""},
      {"no port", R"({"broker": {"host": ""}, "drivers": []})", "m.json: broker: missing \"port\""},
      {"port as text", R"({"broker": {"host": "", "port": "80"}, "drivers": []})",
       "m.json: broker.port: expected an integer, found \"80\""},
      {"port zero", R"({"broker": {"host": "", "port": 0}, "drivers": []})",
       "m.json: broker.port: 0 is out of range 1..65535"},
      {"port too large", R"({"broker": {"host": "", "port": 65536}, "drivers": []})",
       "m.json: broker.port: 65536 is out of range 1..65535"},
      {"no drivers", R"({"broker": {"host": "", "port": 1}})", "m.json: missing \"drivers\""},
      {"fractional id", R"({"broker": {"host": "", "port": 1}, "drivers": [{"id": 1.5, "name": "a", "events": []}]})",
       "m.json: drivers[0].id: expected an integer, found 1.5"},
      {"repeated id",
       R"({"broker": {"host": "", "port": 1}, "drivers": [{"id": 3, "name": "a", "events": []},
                                                          {"id": 3, "name": "b", "events": []}]})",
       "m.json: drivers[1].id: driver 3 is repeated"},
      {"repeated name across drivers",
       R"({"broker": {"host": "", "port": 1}, "drivers": [
            {"id": 1, "name": "a", "events": [{"name": "X", "address": "/a"}]},
            {"id": 2, "name": "b", "events": [{"name": "X", "address": "/b"}]}]})",
       "m.json: drivers[1].events[0].name: event type \"X\" is repeated"},
      {"no address", R"({"broker": {"host": "", "port": 1}, "drivers": [{"id": 1, "name": "a", "events": [{"name": "X"}]}]})",
       "m.json: drivers[0].events[0]: missing \"address\""},
      {"relative address",
       R"({"broker": {"host": "", "port": 1}, "drivers": [{"id": 1, "name": "a", "events": [{"name": "X", "address": "a/b"}]}]})",
       "m.json: drivers[0].events[0].address: \"a/b\" is not an OSC address"},
      {"pattern address",
       R"({"broker": {"host": "", "port": 1}, "drivers": [{"id": 1, "name": "a", "events": [{"name": "X", "address": "/a/*"}]}]})",
       "m.json: drivers[0].events[0].address: \"/a/*\" is not an OSC address"},
      {"key as number",
       R"({"broker": {"host": "", "port": 1}, "drivers": [{"id": 1, "name": "a", "events": [{"name": "X", "address": "/a", "key": 4}]}]})",
       "m.json: drivers[0].events[0].key: expected a string, found 4"},
      {"negative size",
       R"({"broker": {"host": "", "port": 1}, "drivers": [{"id": 1, "name": "a", "events": [{"name": "X", "address": "/a", "doubles": -1}]}]})",
       "m.json: drivers[0].events[0].doubles: -1 is out of range 0..64"},
      {"empty event name",
       R"({"broker": {"host": "", "port": 1}, "drivers": [{"id": 1, "name": "a", "events": [{"name": "", "address": "/a"}]}]})",
       "m.json: drivers[0].events[0].name: an event type needs a name"},
      {"allow not an address", R"({"broker": {"host": "", "port": 1}, "drivers": [], "allow": ["localhost"]})",
       "m.json: allow[0]: \"localhost\" is not an IP address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    QORDeviceMap map;
    map.broker.port = 12345;
    std::string error;
    EXPECT_FALSE(QORDeviceMap::Parse(c.text, "m.json", map, error));
    if (std::string(c.label) == "not JSON")
      EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    else
      EXPECT_EQ(error, c.error);
    EXPECT_EQ(error.find('\n'), std::string::npos);
    EXPECT_EQ(map.broker.port, 12345);  // nothing of a faulty map is kept
  }
}

// What a map may hold is bounded before anything is built from it, and a faulty value is shown
// by its first characters only, however large or deep it is.
TEST(DeviceMap, BoundsRefuseWhatWouldCostTheRunItsMemoryOrStack) {
  const auto map = [](const std::string& driverName, const std::string& event, const std::string& host = "") {
    return R"({"broker": {"host": ")" + host + R"(", "port": 1}, "drivers": [{"id": 1, "name": ")" + driverName +
           R"(", "events": [)" + event + "]}]}";
  };
  const std::string n256(256, 'n'), n257(257, 'n');
  // 256 characters, not bytes: a name in a script of its own is as long as it reads.
  const std::string wide256 = [] {
    std::string text;
    for (int i = 0; i < 256; ++i) text += "\u00e9";
    return text;
  }();
  std::string wideList = "[";
  for (int i = 0; i < 100000; ++i) wideList += "\"x\",";
  wideList += "\"x\"]";
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {std::string(100000, '['), "m.json:1: nested deeper than 64 levels"},
      {"{\"a\":\n" + std::string(64, '['), "m.json:2: nested deeper than 64 levels"},  // 65 with the object
      {"{\"deep\": " + std::string(63, '[') + std::string(63, ']') + R"(, "broker": {"host": "", "port": 1}, "drivers": []})",
       ""},
      {R"({"s": "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[\"", "broker": {"host": "", "port": 1}, "drivers": []})",
       ""},  // brackets in a string, and an escaped quote, are not nesting
      {R"({"broker": )" + std::string(60, '[') + std::string(60, ']') + R"(, "drivers": []})",
       "m.json: broker: expected an object, found [[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[..."},
      {R"({"broker": )" + wideList + R"(, "drivers": []})",
       "m.json: broker: expected an object, found [\"x\",\"x\",\"x\",\"x\",\"x\",\"x\",\"x\",\"x\",\"x\",..."},
      {R"({"broker": {"host": [")" + std::string(1000, 'h') + R"("], "port": 1}, "drivers": []})",
       "m.json: broker.host: expected a string, found [\"hhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhh..."},
      {map(n256, R"({"name": ")" + n256 + R"(", "address": "/)" + std::string(255, 'a') + R"(", "key": ")" + n256 + "\"}",
           n256),
       ""},
      {map(wide256, R"({"name": ")" + wide256 + R"(", "address": "/a"})"), ""},
      {map(n257, ""), "m.json: drivers[0].name: longer than 256 characters"},
      {map("d", R"({"name": ")" + n257 + R"(", "address": "/a"})"),
       "m.json: drivers[0].events[0].name: longer than 256 characters"},
      {map("d", R"({"name": "e", "address": "/a", "key": ")" + n257 + "\"}"),
       "m.json: drivers[0].events[0].key: longer than 256 characters"},
      {map("d", R"({"name": "e", "address": "/)" + std::string(256, 'a') + "\"}"),
       "m.json: drivers[0].events[0].address: longer than 256 characters"},
      {map("d", "", n257), "m.json: broker.host: longer than 256 characters"},
      {map(wide256 + "\u00e9", ""), "m.json: drivers[0].name: longer than 256 characters"},
  };
  // A syntax error quotes where the parser stopped, but not a megabyte of it.
  QORDeviceMap out;
  std::string error;
  EXPECT_FALSE(QORDeviceMap::Parse("{\"" + std::string(1000000, 'k'), "m.json", out, error));
  EXPECT_EQ(error.rfind("m.json:1: not valid JSON: ", 0), 0u) << error.substr(0, 200);
  EXPECT_LE(error.size(), 200u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80));
    QORDeviceMap out;
    std::string error;
    EXPECT_EQ(QORDeviceMap::Parse(c.text, "m.json", out, error), c.error.empty()) << error;
    EXPECT_EQ(error, c.error);
  }
}

TEST(DeviceMap, LoadNamesTheFileItCannotRead) {
  QORDeviceMap map;
  std::string error;
  EXPECT_FALSE(QORDeviceMap::Load("/nonexistent/devices.json", map, error));
  EXPECT_EQ(error, "/nonexistent/devices.json: cannot read: No such file or directory");
}

TEST(DeviceMap, TheExampleTrackerMapLoads) {
  QORDeviceMap map;
  std::string error;
  ASSERT_TRUE(QORDeviceMap::Load(QOR_OSC_MAPS_DIR "/osc-trackers.json", map, error)) << error;
  EXPECT_EQ(map.broker.port, 9000);
  int events = 0;
  for (const auto& driver : map.drivers)
    for (const auto& event : driver.events) {
      ++events;
      EXPECT_EQ(event.doubles, 3) << event.name;
    }
  EXPECT_EQ(events, 18);
  ASSERT_NE(map.FindEvent("Tracker 8 rotation"), nullptr);
  EXPECT_EQ(map.FindEvent("Tracker 8 rotation")->address, "/tracking/trackers/8/rotation");
}

TEST(DeviceMap, BuiltInVmcMapIsConsistentAndListensOnLoopback) {
  QORDeviceMap map = QORDeviceMap::BuiltInVmc();
  EXPECT_EQ(map.broker.host, "127.0.0.1");
  EXPECT_EQ(map.broker.port, 39539);
  EXPECT_TRUE(map.allow.empty());
  std::set<std::string> names;
  std::set<int> ids;
  for (const auto& driver : map.drivers) {
    EXPECT_TRUE(ids.insert(driver.id).second);
    for (const auto& event : driver.events) {
      EXPECT_TRUE(names.insert(event.name).second) << event.name;
      EXPECT_TRUE(QORDeviceMap::IsOscAddress(event.address)) << event.address;
    }
  }
  for (const char* name : {"Root", "Bone Hips", "Bone LeftHand", "Hmd", "Controller", "Tracker", "Controller input",
                           "Blend", "Blend Blink", "Time"})
    EXPECT_TRUE(names.count(name)) << name;
  EXPECT_EQ(map.FindEvent("Bone RightFoot")->key, "RightFoot");
  EXPECT_FALSE(map.FindEvent("Tracker")->key.has_value());
}

TEST(DeviceMap, DeclaresDriversTypesAndBrokerAndRefusesRepeats) {
  QORVRService& service = QORVRService::Get();
  service.ResetCatalogue();
  QORDeviceMap map = QORDeviceMap::BuiltInVmc();
  std::string error;
  ASSERT_TRUE(map.Declare(error)) << error;
  EXPECT_EQ(service.GetDrivers().size(), map.drivers.size());
  EXPECT_EQ(service.GetBrokerHost().Utf8(), "127.0.0.1");
  EXPECT_EQ(service.GetBrokerPort(), 39539);
  const QORVRDeviceEvent* con = service.FindEventType("Controller input");
  ASSERT_NE(con, nullptr);
  EXPECT_EQ(con->GetDoubleSize(), 3);
  EXPECT_EQ(con->GetIntegerSize(), 4);
  EXPECT_EQ(service.FindEventType("Time")->GetDoubleSize(), 1);

  QORDeviceMap clash;
  clash.drivers.push_back({50, "Other", {{"Time", "/other/time"}}});
  EXPECT_FALSE(clash.Declare(error));
  EXPECT_EQ(error, "event type \"Time\" is already declared");
  service.ResetCatalogue();
}

TEST(DeviceMap, MergeAppendsOrChangesNothing) {
  QORDeviceMap map = QORDeviceMap::BuiltInVmc();
  size_t drivers = map.drivers.size();
  QORDeviceMap more;
  more.drivers.push_back({40, "/synth", {{"/synth/knob", "/synth/knob"}}});
  std::string error;
  ASSERT_TRUE(map.Merge(more, error));
  EXPECT_EQ(map.drivers.size(), drivers + 1);
  EXPECT_FALSE(map.Merge(more, error));
  EXPECT_EQ(error, "driver 40 is repeated");
  more.drivers[0].id = 41;
  more.drivers[0].events[0].name = "Hmd";
  EXPECT_FALSE(map.Merge(more, error));
  EXPECT_EQ(error, "event type \"Hmd\" is repeated");
  EXPECT_EQ(map.drivers.size(), drivers + 1);
}

TEST(DeviceMap, OscAddressesAreLiteralPrintablePaths) {
  for (const char* good : {"/", "/a", "/VMC/Ext/Bone/Pos", "/avatar/parameters/Voice_1", "/a.b-c~d"})
    EXPECT_TRUE(QORDeviceMap::IsOscAddress(good)) << good;
  for (const char* bad : {"", "a", "/a b", "/a#", "/a*", "/a,b", "/a?", "/a[1]", "/a{b}", "/a\tb", "/a\x7f", "/caf\xc3\xa9"})
    EXPECT_FALSE(QORDeviceMap::IsOscAddress(bad)) << bad;
}

TEST(SenderFilter, ParsesCommaListsOfNumericAddresses) {
  std::vector<std::string> out;
  std::string error;
  ASSERT_TRUE(QORSenderFilter::ParseList("127.0.0.1, ::1,192.168.1.20", out, error)) << error;
  EXPECT_EQ(out, (std::vector<std::string>{"127.0.0.1", "::1", "192.168.1.20"}));
  EXPECT_FALSE(QORSenderFilter::ParseList("127.0.0.1,,::1", out, error));
  EXPECT_EQ(error, "\"\" is not an IP address");
  EXPECT_FALSE(QORSenderFilter::ParseList("127.0.0.256", out, error));
  EXPECT_EQ(error, "\"127.0.0.256\" is not an IP address");
  EXPECT_EQ(out.size(), 3u);  // untouched by the failures
}

}  // namespace
