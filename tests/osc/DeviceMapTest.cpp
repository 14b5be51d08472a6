// Device maps: what a file may say, the one line that names what it got wrong, the built-in
// VMC map, and declaring a map into the VR device service.
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "base/QORBudget.h"
#include "osc/QORDeviceMap.h"
#include "osc/QORSenderFilter.h"
#include "vr/QORVRService.h"

namespace {

// A valid map shared by two tests. It has an event with a key and no sizes, an event with sizes
// and no key, a negative driver id, a driver without events, and allowed senders of both IP
// families, so a change here must be matched in the checks that count or name these.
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

// Parse returns whether the text was accepted and fills the map and the error through references.
// The checks then go from the broker down to single event types, which FindEvent looks up by name
// across the drivers.
TEST(DeviceMap, ParsesAGoodMapWithKeysSizesAndAllowList) {
  QORDeviceMap map;
  std::string error;
  ASSERT_TRUE(QORDeviceMap::Parse(Good, "good.json", map, error)) << error;
  EXPECT_EQ(map.broker.host, "0.0.0.0");
  EXPECT_EQ(map.broker.port, 9001);
  // The size is asserted, not just expected, because the next line indexes the second driver.
  ASSERT_EQ(map.drivers.size(), 2u);
  EXPECT_EQ(map.drivers[1].id, -1);
  const auto* hips = map.FindEvent("Hips");
  ASSERT_NE(hips, nullptr);
  EXPECT_EQ(hips->key, "Hips");
  EXPECT_EQ(hips->doubles, 7);  // a bone pose, known without being told
  const auto* knob = map.FindEvent("Knob");
  // A key left out stays unset, which is different from an empty one.
  EXPECT_FALSE(knob->key.has_value());
  // The file gives Knob two integers and one boolean but no doubles. The size left out comes back
  // as 0, since the address has no known shape to fill it from.
  EXPECT_EQ(knob->doubles, 0);
  EXPECT_EQ(knob->integers, 2);
  EXPECT_EQ(knob->booleans, 1);
  EXPECT_EQ(map.allow, (std::vector<std::string>{"127.0.0.1", "::1"}));
}

// The port is written once on the driver, and Parse copies it down to the driver's event types, so
// a type can be matched to its listener without going back to its driver.
TEST(DeviceMap, ADriversPortFeedsItsTypesFromThatListenerOnly) {
  QORDeviceMap map;
  std::string error;
  ASSERT_TRUE(QORDeviceMap::Parse(R"({"broker": {"host": "", "port": 9000}, "drivers": [
      {"id": 1, "name": "Motion", "port": 39539, "events": [{"name": "Hip", "address": "/hip"}]},
      {"id": 2, "name": "Any", "events": [{"name": "Wave", "address": "/wave"}]}]})",
                                  "m.json", map, error))
      << error;
  EXPECT_EQ(map.drivers[0].port, 39539);
  EXPECT_EQ(map.FindEvent("Hip")->port, 39539);
  // A driver without a port leaves it unset, and so do its types. The broker's 9000 is not copied
  // in, so "no port of its own" can still be told from "port 9000".
  EXPECT_FALSE(map.drivers[1].port);
  EXPECT_FALSE(map.FindEvent("Wave")->port);
}

// The label is more than a trace name: the loop below compares it with "not JSON" to choose
// between matching a prefix and matching the whole line. Renaming that case would make its check
// demand the full text.
struct ErrorCase {
  const char* label;
  const char* text;
  const char* error;  // the whole line
};

// Expected messages give the file, then the path to the faulty value, then the reason. Indexes in
// the path count from zero, so drivers[1].events[0].name is the first event type of the second
// driver.
TEST(DeviceMap, EachFaultIsOneLineNamingTheFile) {
  // Range cases sit just outside the limits: ports 0 and 65536 against 1..65535, and a size of -1
  // against 0..64. Several of the misspelt keys also leave a required key missing, so these cases
  // hold only while unknown keys are looked for before missing ones.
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
      {"driver port zero", R"({"broker": {"host": "", "port": 1}, "drivers": [{"id": 1, "name": "a", "port": 0, "events": []}]})",
       "m.json: drivers[0].port: 0 is out of range 1..65535"},
      {"driver port as text",
       R"({"broker": {"host": "", "port": 1}, "drivers": [{"id": 1, "name": "a", "port": "9000", "events": []}]})",
       "m.json: drivers[0].port: expected an integer, found \"9000\""},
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
      // A misspelt key is named with the key meant, not reported as a missing one.
      {"misspelt address",
       R"({"broker": {"host": "", "port": 1}, "drivers": [{"id": 1, "name": "a", "events": [{"name": "X", "adress": "/a"}]}]})",
       "m.json: drivers[0].events[0]: unknown key \"adress\" (did you mean \"address\"?)"},
      {"misspelt optional size",
       R"({"broker": {"host": "", "port": 1}, "drivers": [{"id": 1, "name": "a", "events": [{"name": "X", "address": "/a", "double": 2}]}]})",
       "m.json: drivers[0].events[0]: unknown key \"double\" (did you mean \"doubles\"?)"},
      {"unknown top-level key", R"({"broker": {"host": "", "port": 1}, "drivers": [], "alow": []})",
       "m.json: top level: unknown key \"alow\" (did you mean \"allow\"?)"},
      {"unknown broker key", R"({"broker": {"host": "", "prot": 1}, "drivers": []})",
       "m.json: broker: unknown key \"prot\" (did you mean \"port\"?)"},
      {"unknown driver key", R"({"broker": {"host": "", "port": 1}, "drivers": [{"id": 1, "nmae": "a", "events": []}]})",
       "m.json: drivers[0]: unknown key \"nmae\" (did you mean \"name\"?)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    QORDeviceMap map;
    // A marker that no case's text contains. If Parse wrote to the caller's map before it had
    // accepted everything, this value would be replaced or reset.
    map.broker.port = 12345;
    std::string error;
    EXPECT_FALSE(QORDeviceMap::Parse(c.text, "m.json", map, error));
    // After the prefix comes the JSON parser's own wording, so only the part up to it is fixed
    // here. The other messages are compared in full.
    if (std::string(c.label) == "not JSON")
      EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    else
      EXPECT_EQ(error, c.error);
    // The "not JSON" text itself has line breaks, and none of them may reach the message, which
    // has to stay a single line in a log.
    EXPECT_EQ(error.find('\n'), std::string::npos);
    EXPECT_EQ(map.broker.port, 12345);  // nothing of a faulty map is kept
  }
}

// What a map may hold is bounded before anything is built from it, and a faulty value is shown
// by its first characters only, however large or deep it is.
TEST(DeviceMap, BoundsRefuseWhatWouldCostTheRunItsMemoryOrStack) {
  // Builds a map with one driver around the given pieces. They are pasted in as they are, without
  // escaping, so callers pass text that is already valid inside JSON. The event is either one
  // whole object or empty for a driver with no events.
  const auto map = [](const std::string& driverName, const std::string& event, const std::string& host = "") {
    return R"({"broker": {"host": ")" + host + R"(", "port": 1}, "drivers": [{"id": 1, "name": ")" + driverName +
           R"(", "events": [)" + event + "]}]}";
  };
  // The longest length accepted and the first one refused. An address counts its slash, so "/"
  // with 255 letters passes and "/" with 256 does not.
  const std::string n256(256, 'n'), n257(257, 'n');
  // 256 characters, not bytes: a name in a script of its own is as long as it reads.
  const std::string wide256 = [] {
    // In UTF-8 this character takes two bytes, so the text is 512 bytes long but 256 characters. A
    // limit counted in bytes would refuse it.
    std::string text;
    for (int i = 0; i < 256; ++i) text += "\u00e9";
    return text;
  }();
  // Wide where the other texts are deep: 100001 elements at a nesting of one, about 400 kB. The
  // nesting limit lets it through, so it shows that quoting a faulty value is bounded by length
  // too.
  std::string wideList = "[";
  for (int i = 0; i < 100000; ++i) wideList += "\"x\",";
  wideList += "\"x\"]";
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
  };
  // The object around a value counts as a level: 64 brackets inside it make 65 and are refused,
  // while 63 make exactly 64 and pass. Quoted values are cut to 37 characters and three dots; for
  // the wide list that is the opening bracket and nine elements of four characters each.
  const Case cases[] = {
      {std::string(100000, '['), "m.json:1: nested deeper than 64 levels"},
      {"{\"a\":\n" + std::string(64, '['), "m.json:2: nested deeper than 64 levels"},  // 65 with the object
      // Within the bound the nesting passes, and the map is read on to its next fault.
      {"{\"deep\": " + std::string(63, '[') + std::string(63, ']') + R"(, "broker": {"host": "", "port": 1}, "drivers": []})",
       "m.json: top level: unknown key \"deep\" (did you mean \"broker\"?)"},
      {R"({"s": "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[\"", "broker": {"host": "", "port": 1}, "drivers": []})",
       "m.json: top level: unknown key \"s\" (did you mean \"drivers\"?)"},  // brackets in a string, and an escaped quote, are not nesting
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
  // The text opens a key that never ends, so the parser runs through all million characters before
  // it fails.
  EXPECT_FALSE(QORDeviceMap::Parse("{\"" + std::string(1000000, 'k'), "m.json", out, error));
  // Only the start of the error is printed on failure, so that an unbounded message would not
  // flood the test's output.
  EXPECT_EQ(error.rfind("m.json:1: not valid JSON: ", 0), 0u) << error.substr(0, 200);
  // The limit covers the whole message, file name and prefix included, not just the part quoted
  // from the input.
  EXPECT_LE(error.size(), 200u);
  for (const Case& c : cases) {
    // Some of these texts run to hundreds of kilobytes, so the trace shows just enough to tell the
    // cases apart.
    SCOPED_TRACE(c.text.substr(0, 80));
    QORDeviceMap out;
    std::string error;
    // One check serves both outcomes: an empty expected error means Parse must return true. The
    // map and the error are new for each case, so for an accepted text the next check also shows
    // that nothing was written to the error.
    EXPECT_EQ(QORDeviceMap::Parse(c.text, "m.json", out, error), c.error.empty()) << error;
    EXPECT_EQ(error, c.error);
  }
}

// The type limit is counted before anything is parsed: a map at it loads whole, one type over
// is refused on the line where that type opens. A leading byte-order mark is skipped.
TEST(DeviceMap, AMapAtTheTypeLimitLoadsOneOverIsRefusedWhereItOpens) {
  // Writes a map with the given number of event types, laid out so that line numbers can be worked
  // out: one line for the top, one to open each driver, and one for each type.
  const auto map = [](size_t types) {
    std::string text = "\xEF\xBB\xBF{\"broker\": {\"host\": \"\", \"port\": 1}, \"drivers\": [\n";
    // Two drivers, so that the count runs across them.
    for (int d = 0; d < 2; ++d) {
      text += std::string(d ? ",\n" : "") + "{\"id\": " + std::to_string(d) + ", \"name\": \"d\", \"events\": [\n";
      // The first driver gets half the types, rounded down, and the second the rest. For 5 types
      // that is t0 and t1, then t2 to t4. The numbering runs on because names may not repeat
      // across drivers, while the address "/t" may be shared by them all.
      const size_t from = d ? types / 2 : 0, to = d ? types : types / 2;
      for (size_t i = from; i < to; ++i)
        text += std::string(i > from ? ",\n" : "") + "{\"name\": \"t" + std::to_string(i) + "\", \"address\": \"/t\"}";
      text += "]}";
    }
    return text + "]}";
  };
  QORDeviceMap out;
  std::string error;
  ASSERT_TRUE(QORDeviceMap::Parse(map(QORBudget::MaxEventTypes), "m.json", out, error)) << error;
  EXPECT_EQ(out.drivers.size(), 2u);
  EXPECT_EQ(out.drivers[0].events.size() + out.drivers[1].events.size(), QORBudget::MaxEventTypes);
  // The extra type is the last one in the second driver. Neither driver is over the limit by
  // itself, so a count restarted for each driver would miss it.
  EXPECT_FALSE(QORDeviceMap::Parse(map(QORBudget::MaxEventTypes + 1), "m.json", out, error));
  // One type a line after the two drivers' own lines and the top's: the one over is the last.
  EXPECT_EQ(error, "m.json:" + std::to_string(QORBudget::MaxEventTypes + 4) + ": more than " +
                       std::to_string(QORBudget::MaxEventTypes) + " event types, the most a catalogue holds");
  EXPECT_TRUE(QORDeviceMap::Parse(std::string("\xEF\xBB\xBF") + Good, "m.json", out, error)) << error;
}

// A file that cannot be read is reported in the same form as a faulty one: the path as it was
// given, then the reason, in the error string and with a false return.
TEST(DeviceMap, LoadNamesTheFileItCannotRead) {
  QORDeviceMap map;
  std::string error;
  EXPECT_FALSE(QORDeviceMap::Load("/nonexistent/devices.json", map, error));
#ifdef _WIN32
  // The reason is the system's own words, which Windows' versions (and Wine) word differently.
  const std::string start = "/nonexistent/devices.json: cannot read: ";
  EXPECT_EQ(error.rfind(start, 0), 0u) << error;
  // The prefix alone would also match a message that gives no reason, so the length shows that
  // some text follows it.
  EXPECT_GT(error.size(), start.size()) << error;
#else
  EXPECT_EQ(error, "/nonexistent/devices.json: cannot read: No such file or directory");
#endif
}

// Loads the map file from the directory the build passes in as QOR_OSC_MAPS_DIR, a string literal
// that the compiler joins to the file name. Adding or removing a type in that file means changing
// the count of 18 here.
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
  ASSERT_NE(map.FindEvent("Tracker 8 rotation"), nullptr);
  EXPECT_EQ(map.FindEvent("Tracker 8 rotation")->address, "/tracking/trackers/8/rotation");
}

// Checks the map made in code, which does not go through Parse here. What Parse would refuse in a
// file, such as repeated ids, repeated names or malformed addresses, is therefore checked
// directly.
TEST(DeviceMap, BuiltInVmcMapIsCompleteConsistentAndListensOnLoopback) {
  QORDeviceMap map = QORDeviceMap::BuiltInVmc();
  // Bound to the loopback address, the listener gets only what is sent from the same machine, and
  // the allow list can stay empty.
  EXPECT_EQ(map.broker.host, "127.0.0.1");
  EXPECT_EQ(map.broker.port, 39539);
  EXPECT_TRUE(map.allow.empty());
  std::set<std::string> names;
  std::set<int> ids;
  std::set<std::string> addresses;
  int bones = 0;
  for (const auto& driver : map.drivers) {
    // insert reports false in its second member when the value was already there, so a repeated id
    // fails here. Names are checked the same way below.
    EXPECT_TRUE(ids.insert(driver.id).second);
    for (const auto& event : driver.events) {
      EXPECT_TRUE(names.insert(event.name).second) << event.name;
      EXPECT_TRUE(QORDeviceMap::IsOscAddress(event.address)) << event.address;
      // Addresses are gathered without a check for repeats, because types may share one: all 55
      // bones arrive at the same address and are told apart by key.
      addresses.insert(event.address);
      if (event.address == "/VMC/Ext/Bone/Pos") ++bones;
    }
  }
  // Every humanoid bone: 25 of the body, 30 of the fingers.
  EXPECT_EQ(bones, 55);
  for (const char* address :
       {"/VMC/Ext/Root/Pos", "/VMC/Ext/Blend/Val", "/VMC/Ext/Blend/Apply", "/VMC/Ext/Cam", "/VMC/Ext/OK", "/VMC/Ext/T",
        "/VMC/Ext/Hmd/Pos", "/VMC/Ext/Con/Pos", "/VMC/Ext/Tra/Pos", "/VMC/Ext/Hmd/Pos/Local", "/VMC/Ext/Con/Pos/Local",
        "/VMC/Ext/Tra/Pos/Local", "/VMC/Ext/Con", "/VMC/Ext/Key", "/VMC/Ext/Midi/Note", "/VMC/Ext/Midi/CC/Val",
        "/VMC/Ext/Midi/CC/Bit"})
    EXPECT_TRUE(addresses.count(address)) << address;
  // The expected argument counts of a type, and whether it is split by the key that comes with
  // each message.
  struct Shape {
    const char* name;
    int doubles, integers, booleans;
    bool split;
  };
  // A sample covering the different shapes. Root's 13 doubles are the 7 of a pose and 6 more for
  // scale and offset. "Blend" and "Blend Blink" carry the same single double, but only the general
  // one is split by key.
  const Shape shapes[] = {
      {"Root", 13, 0, 0, false},  // pose, then scale and offset
      {"Bone RightLittleDistal", 7, 0, 0, false},
      {"OK", 0, 4, 0, false},  // loaded, calibration state and mode, tracking status
      {"Time", 1, 0, 0, false},
      {"Camera", 8, 0, 0, false},
      {"Tracker", 7, 0, 0, true},
      {"Local controller", 7, 0, 0, true},
      {"Hmd", 7, 0, 0, true},
      {"Blend", 1, 0, 0, true},
      {"Blend Blink", 1, 0, 0, false},
      {"Controller input", 3, 4, 0, false},
      {"MIDI note", 1, 3, 0, false},
  };
  for (const auto& shape : shapes) {
    const auto* event = map.FindEvent(shape.name);
    ASSERT_NE(event, nullptr) << shape.name;
    // The three counts are compared as one vector, so a failure prints them together.
    EXPECT_EQ(std::vector<int>({event->doubles, event->integers, event->booleans}),
              std::vector<int>({shape.doubles, shape.integers, shape.booleans}))
        << shape.name;
    EXPECT_EQ(event->splitByKey, shape.split) << shape.name;
  }
  ASSERT_NE(map.FindEvent("Bone LeftThumbProximal"), nullptr);
  // A bone's key is its type name without the leading "Bone ".
  EXPECT_EQ(map.FindEvent("Bone LeftThumbProximal")->key, "LeftThumbProximal");
  ASSERT_NE(map.FindEvent("Tracker"), nullptr);
  // Tracker is split by key, as the table above has it, yet has no key of its own: it is not tied
  // to one device.
  EXPECT_FALSE(map.FindEvent("Tracker")->key.has_value());
  // A file's types take the same shapes from the address.
  EXPECT_EQ(QORDeviceMap::KnownShape("/VMC/Ext/Root/Pos")->doubles, 13);
}

// Keeps the map made in code and the shipped file in step, so a change to either has to be made in
// both. Drivers and types are compared by position, which means their order has to agree as well.
TEST(DeviceMap, BuiltInTrackerMapIsTheExampleFile) {
  QORDeviceMap file;
  std::string error;
  ASSERT_TRUE(QORDeviceMap::Load(QOR_OSC_MAPS_DIR "/osc-trackers.json", file, error)) << error;
  const QORDeviceMap built = QORDeviceMap::BuiltInTrackers();
  EXPECT_EQ(built.broker.port, file.broker.port);
  ASSERT_EQ(built.drivers.size(), file.drivers.size());
  for (size_t d = 0; d < built.drivers.size(); ++d) {
    EXPECT_EQ(built.drivers[d].id, file.drivers[d].id);
    EXPECT_EQ(built.drivers[d].name, file.drivers[d].name);
    // Asserted because the loop runs over the built-in list and uses the same index in the file's
    // list.
    ASSERT_EQ(built.drivers[d].events.size(), file.drivers[d].events.size());
    for (size_t e = 0; e < built.drivers[d].events.size(); ++e) {
      const auto &a = built.drivers[d].events[e], &b = file.drivers[d].events[e];
      // Name, address and double count are joined into one string, so a mismatch shows which type
      // it is and what differs.
      EXPECT_EQ(a.name + " " + a.address + " " + std::to_string(a.doubles), b.name + " " + b.address + " " + std::to_string(b.doubles));
    }
  }
}

// The service is a single object shared by the tests in this program. The catalogue is reset
// before and after, so that types declared here do not meet those of another test.
TEST(DeviceMap, DeclaresDriversTypesAndBrokerAndRefusesRepeats) {
  QORVRService& service = QORVRService::Get();
  service.ResetCatalogue();
  QORDeviceMap map = QORDeviceMap::BuiltInVmc();
  std::string error;
  // Declare hands over the drivers, their types and the broker's host and port in one call. The
  // checks below read all of them back from the service, not from the map.
  ASSERT_TRUE(map.Declare(error)) << error;
  EXPECT_EQ(service.GetDrivers().size(), map.drivers.size());
  EXPECT_EQ(service.GetBrokerHost().Utf8(), "127.0.0.1");
  EXPECT_EQ(service.GetBrokerPort(), 39539);
  const QORVRDeviceEvent* con = service.FindEventType("Controller input");
  ASSERT_NE(con, nullptr);
  EXPECT_EQ(con->GetDoubleSize(), 3);
  EXPECT_EQ(con->GetIntegerSize(), 4);
  ASSERT_NE(service.FindEventType("Time"), nullptr);
  EXPECT_EQ(service.FindEventType("Time")->GetDoubleSize(), 1);

  QORDeviceMap clash;
  // The address differs from the one already declared, and the clash is still refused: event types
  // are told apart by name alone.
  clash.drivers.push_back({50, "Other", {{"Time", "/other/time"}}});
  EXPECT_FALSE(clash.Declare(error));
  EXPECT_EQ(error, "event type \"Time\" is already declared");
  service.ResetCatalogue();
}

TEST(DeviceMap, MergeAppendsOrChangesNothing) {
  QORDeviceMap map = QORDeviceMap::BuiltInVmc();
  // Taken before the first merge, so the checks can show that exactly one driver was added over
  // the whole test.
  size_t drivers = map.drivers.size();
  QORDeviceMap more;
  more.drivers.push_back({40, "/synth", {{"/synth/knob", "/synth/knob"}}});
  std::string error;
  ASSERT_TRUE(map.Merge(more, error));
  EXPECT_EQ(map.drivers.size(), drivers + 1);
  // The same map again: its driver 40 is now in the target, and the id is what gets reported,
  // although its event type is repeated too.
  EXPECT_FALSE(map.Merge(more, error));
  EXPECT_EQ(error, "driver 40 is repeated");
  // A new id gets past the driver check, so the next merge can only fail on the event type, now
  // named like one of the built-in map.
  more.drivers[0].id = 41;
  more.drivers[0].events[0].name = "Hmd";
  EXPECT_FALSE(map.Merge(more, error));
  EXPECT_EQ(error, "event type \"Hmd\" is repeated");
  // Driver 41 had an unused id but was not kept, because its type was refused. A merge that added
  // drivers as it checked them would leave one more here.
  EXPECT_EQ(map.drivers.size(), drivers + 1);
}

// The accepted list includes a bare slash, a space, and characters of two, three and four bytes.
// The refused list has the empty string, a missing slash, pattern characters, control characters
// and byte sequences that are not valid UTF-8.
TEST(DeviceMap, OscAddressesAreSlashThenUtf8WithoutControlsOrPatternCharacters) {
  for (const char* good : {"/", "/a", "/VMC/Ext/Bone/Pos", "/avatar/parameters/Voice_1", "/a.b-c~d", "/a b",
                           "/caf\xc3\xa9", "/\xe5\xa3\xb0", "/\xf0\x9f\x98\x80"})
    EXPECT_TRUE(QORDeviceMap::IsOscAddress(good)) << good;
  for (const char* bad : {"", "a", "/a#", "/a*", "/a,b", "/a?", "/a[1]", "/a{b}", "/a\tb", "/a\x7f", "/a\x1b",
                          "/a\xc2\x85" /* C1 */, "/caf\xc3" /* cut short */, "/\xc0\xaf" /* overlong */,
                          "/\xed\xa0\x80" /* a surrogate */, "/\xff"})
    EXPECT_FALSE(QORDeviceMap::IsOscAddress(bad)) << bad;
}

// The space after the first comma is dropped from the item that follows it, and both IP families
// are accepted in one list.
TEST(SenderFilter, ParsesCommaListsOfNumericAddresses) {
  std::vector<std::string> out;
  std::string error;
  ASSERT_TRUE(QORSenderFilter::ParseList("127.0.0.1, ::1,192.168.1.20", out, error)) << error;
  EXPECT_EQ(out, (std::vector<std::string>{"127.0.0.1", "::1", "192.168.1.20"}));
  // An empty item between two commas is an error and is not skipped, so a slip in the list cannot
  // pass unnoticed.
  EXPECT_FALSE(QORSenderFilter::ParseList("127.0.0.1,,::1", out, error));
  EXPECT_EQ(error, "\"\" is not an IP address");
  EXPECT_FALSE(QORSenderFilter::ParseList("127.0.0.256", out, error));
  EXPECT_EQ(error, "\"127.0.0.256\" is not an IP address");
  // Both failing calls were given the vector that already held three addresses. The first of them
  // begins with a valid address, so adding items as they are read would have left four.
  EXPECT_EQ(out.size(), 3u);  // untouched by the failures
}

}  // namespace
