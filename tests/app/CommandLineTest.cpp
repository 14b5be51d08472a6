/*
 * Tests how the vrmonitor command line is read, at two levels. The parsing tests call
 * CommandLine::Parse or ParseDuration in-process and compare the result; the display argument
 * stands for a screen, so the front end chosen does not depend on the machine. The tests of help,
 * version and mistakes start the built binary through RunVRMonitor, because exit status and the
 * split between the two output streams are what they check. The tests share no state and can run
 * in any order.
 */
#include <gtest/gtest.h>

#include <map>

#include "ChildProcess.h"
#include "app/CommandLine.h"

namespace {
ParsedCommandLine Parse(const std::vector<std::string>& args, bool display = false) {
  return CommandLine::Parse(args, display);
}

TEST(CommandLine, defaultsToSimulatedDevicesAndPicksTheFrontEndByDisplay) {
  const auto withDisplay = Parse({}, true);
  ASSERT_TRUE(withDisplay.ok);
  EXPECT_EQ(withDisplay.line.source, CommandLine::Source::Simulate);
  EXPECT_EQ(withDisplay.line.frontEnd, CommandLine::FrontEnd::Window);
  EXPECT_EQ(Parse({}, false).line.frontEnd, CommandLine::FrontEnd::Headless);
  // An option that names the front end outweighs display in both directions: a window without one,
  // headless with one.
  EXPECT_EQ(Parse({"--window"}, false).line.frontEnd, CommandLine::FrontEnd::Window);
  EXPECT_EQ(Parse({"--headless"}, true).line.frontEnd, CommandLine::FrontEnd::Headless);
}

TEST(CommandLine, headlessOnlyOptionsAndScriptsRunHeadlessEvenWithADisplay) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--for", "1s"}, {"--script", "s.vrs"}}) {
    const auto parsed = Parse(args, true);
    ASSERT_TRUE(parsed.ok) << args[0] << ": " << parsed.error;
    EXPECT_EQ(parsed.line.frontEnd, CommandLine::FrontEnd::Headless) << args[0];
  }
  // What a window leaves as it closes does not choose the front end.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--dump", "-"}, {"--snapshot", "a.png"}, {"--report", "r.json"}, {"--histogram", "h.png"}}) {
    // The same arguments give Window with a display and Headless without, just as an empty command
    // line does.
    const auto parsed = Parse(args, true);
    ASSERT_TRUE(parsed.ok) << args[0] << ": " << parsed.error;
    EXPECT_EQ(parsed.line.frontEnd, CommandLine::FrontEnd::Window) << args[0];
    EXPECT_EQ(Parse(args, false).line.frontEnd, CommandLine::FrontEnd::Headless) << args[0];
  }
}

TEST(CommandLine, readsEveryOptionsValue) {
  // Durations come back in microseconds, so 2s is 2,000,000 and 500ms is 500,000. --allow follows
  // --osc and so lands in listeners[0]. The upper-case ending of Out.SVG is accepted and the name
  // is kept as typed.
  const auto parsed = Parse({"--osc", "[::1]:9000", "--devices", "map.json", "--discover", "2s", "--discover-max", "64", "--allow",
                             "127.0.0.1,10.0.0.2", "--headless", "--watch", "Head Pose", "--for", "500ms", "--dump",
                             "-", "--snapshot", "Out.SVG"});
  ASSERT_TRUE(parsed.ok) << parsed.error;
  const CommandLine& line = parsed.line;
  EXPECT_EQ(line.source, CommandLine::Source::Osc);
  EXPECT_EQ(line.oscHost, "::1");
  EXPECT_EQ(line.oscPort, 9000);
  EXPECT_EQ(line.devicesFile, "map.json");
  EXPECT_EQ(line.discoverMicros, 2'000'000);
  EXPECT_EQ(line.discoverMax, 64);
  ASSERT_EQ(line.listeners.size(), 1u);
  EXPECT_EQ(line.listeners[0].allow, (std::vector<std::string>{"127.0.0.1", "10.0.0.2"}));
  EXPECT_EQ(line.watch, "Head Pose");
  EXPECT_EQ(line.forMicros, 500'000);
  EXPECT_EQ(line.dumpFile, "-");
  EXPECT_EQ(line.snapshotFile, "Out.SVG");

  EXPECT_TRUE(line.oscGiven);
  // --map beside --devices is refused, while --devices alone makes OSC the source. oscGiven stays
  // false there, which tells a listener that --osc asked for from one that a map implies.
  const auto mapAlone = Parse({"--devices", "map.json", "--map", "vmc"});
  EXPECT_FALSE(mapAlone.ok);
  const auto devicesAlone = Parse({"--devices", "map.json"});
  ASSERT_TRUE(devicesAlone.ok) << devicesAlone.error;
  EXPECT_EQ(devicesAlone.line.source, CommandLine::Source::Osc);
  EXPECT_FALSE(devicesAlone.line.oscGiven);
  EXPECT_EQ(Parse({"--osc", "9000", "--map", "trackers"}).line.mapName, "trackers");

  const auto portOnly = Parse({"--osc", "39539"});
  ASSERT_TRUE(portOnly.ok);
  EXPECT_EQ(portOnly.line.oscHost, "127.0.0.1");
  EXPECT_EQ(portOnly.line.oscPort, 39539);
  const auto loopback6 = Parse({"--osc", "[::1]:39539"});
  ASSERT_TRUE(loopback6.ok) << loopback6.error;
  EXPECT_EQ(loopback6.line.oscHost, "::1");
  EXPECT_EQ(loopback6.line.oscPort, 39539);
  // Port 0: the system picks one, and the run says which.
  const auto anyPort = Parse({"--osc", "127.0.0.1:0"});
  ASSERT_TRUE(anyPort.ok) << anyPort.error;
  EXPECT_EQ(anyPort.line.oscPort, 0);
}

// Position decides what --allow and --forward belong to: the first --allow, ahead of both --osc,
// goes to line.allow, the second to the listener on 9000, and --forward to the one on 9001.
TEST(CommandLine, eachOscIsAListenerWithTheAllowAndForwardGivenAfterIt) {
  const auto parsed = Parse({"--allow", "10.0.0.1", "--osc", "0.0.0.0:9000", "--allow", "10.0.0.2", "--osc", "9001",
                             "--forward", "127.0.0.1:9002", "--headless"});
  ASSERT_TRUE(parsed.ok) << parsed.error;
  const CommandLine& line = parsed.line;
  EXPECT_EQ(line.allow, std::vector<std::string>{"10.0.0.1"}) << "before any --osc: for every listener";
  // The first is the broker; a bare port is loopback's, whatever the one before named.
  EXPECT_EQ(line.oscHost, "0.0.0.0");
  EXPECT_EQ(line.oscPort, 9000);
  ASSERT_EQ(line.listeners.size(), 2u);
  EXPECT_EQ(line.listeners[0].host, "0.0.0.0");
  EXPECT_EQ(line.listeners[0].allow, std::vector<std::string>{"10.0.0.2"});
  EXPECT_EQ(line.listeners[0].forward, "");
  EXPECT_EQ(line.listeners[1].host, "127.0.0.1");
  EXPECT_EQ(line.listeners[1].port, 9001);
  EXPECT_FALSE(line.listeners[1].allow);
  EXPECT_EQ(line.listeners[1].forward, "127.0.0.1:9002");
}

TEST(CommandLine, durationsTakeMillisecondsSecondsAndMinutes) {
  // Expected values are microseconds; nullopt marks text that must be refused. Parts run from
  // larger unit to smaller, each unit once: 1m30s250ms is 60,000,000 + 30,000,000 + 250,000 =
  // 90,250,000, while 30s1m and 1s1s are refused. A fraction needs digits on both sides of the
  // point, and what is below a microsecond is dropped: 1.0005ms is 1000.5 and gives 1000. At about
  // 6e16 microseconds 999999999m would still fit 64 bits, so the limit it meets is a lower one.
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
      {"500ms", 500'000}, {"5s", 5'000'000}, {"2m", 120'000'000}, {"0s", 0}, {"250ms", 250'000},
      {"1.5s", 1'500'000}, {"1m30s", 90'000'000}, {"0.25m", 15'000'000}, {"1m0.5s", 60'500'000},
      {"2s500ms", 2'500'000}, {"1.0005ms", 1000}, {"1m30s250ms", 90'250'000},
      {"5", std::nullopt}, {"-1s", std::nullopt}, {"+1s", std::nullopt}, {"1.s", std::nullopt},
      {".5s", std::nullopt}, {"30s1m", std::nullopt}, {"1s1s", std::nullopt}, {"1m30", std::nullopt},
      {"s", std::nullopt}, {"5 s", std::nullopt}, {"5h", std::nullopt}, {"5MS", std::nullopt}, {"", std::nullopt},
      // Longer than a Qt timer can count must not wrap into a short run.
      {"999999999m", std::nullopt}, {"99999999999999999999s", std::nullopt},
  };
  for (const auto& [text, micros] : cases) EXPECT_EQ(CommandLine::ParseDuration(text), micros) << text;
}

TEST(CommandLine, helpAndVersionPrintAndSucceed) {
  const ChildResult help = RunVRMonitor({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("--osc [HOST:]PORT"), std::string::npos);
  for (const char* part : {"39539", "9000", "9001", "8000", "EXAMPLES", "EXIT STATUS", "--map vmc|trackers"})
    EXPECT_NE(help.out.find(part), std::string::npos) << part;
  EXPECT_EQ(help.err, "");
  EXPECT_EQ(RunVRMonitor({"-h"}).out, help.out);
  const ChildResult version = RunVRMonitor({"--version"});
  EXPECT_EQ(version.status, 0);
  // rfind from position 0 can match only at the very beginning, so this tests for a prefix.
  EXPECT_EQ(version.out.rfind("vrmonitor ", 0), 0u) << version.out;
}

// --help is laid out as people learn the program: each option under its section, the
// companions of a source indented under it, every line short enough for a terminal.
TEST(CommandLine, helpListsEachOptionUnderItsSection) {
  std::map<std::string, std::string> sectionOf;  // an option's spelling as listed -> its section
  std::string section;
  for (const std::string& line : Lines(RunVRMonitor({"--help"}).out)) {
    EXPECT_LE(line.size(), 100u) << line;
    // A line that starts in column 0 opens a section, which holds for the options below it until
    // the next such line.
    if (!line.empty() && line[0] != ' ') section = line;
    const size_t start = line.find_first_not_of(' ');
    // An option's line is known by a dash in column 2, 6 or 8; a dash in another column is passed
    // over as running text. The spelling ends at the first double space, or at the line's end, so
    // single spaces stay in it: --watch NAME at column 2 under OPTIONS becomes the key --watch
    // NAME with the value OPTIONS@2.
    if (start != std::string::npos && line[start] == '-' && (start == 2 || start == 6 || start == 8))
      sectionOf[line.substr(start, line.find("  ", start) - start)] = section + "@" + std::to_string(start);
  }
  // The number after @ is the column, which shows what an option belongs to: 2 stands by itself, 6
  // goes with a source above it, and 8 with --record. An option in the help but not in this table
  // does not fail the test, so a new one needs a row here to be checked.
  const std::pair<const char*, const char*> expected[] = {
      {"--simulate", "SOURCE (one of)@2"},         {"--osc [HOST:]PORT", "SOURCE (one of)@2"},
      {"--devices FILE", "SOURCE (one of)@6"},     {"--discover DURATION", "SOURCE (one of)@6"},
      {"--map vmc|trackers", "SOURCE (one of)@6"}, {"--allow ADDR,...", "SOURCE (one of)@6"},
      {"--record FILE|-", "SOURCE (one of)@6"},    {"--record-limit SIZE", "SOURCE (one of)@8"},
      {"--replay FILE", "SOURCE (one of)@2"},      {"--port N[,N...]", "SOURCE (one of)@6"},
      {"--speed X|max", "SOURCE (one of)@6"},      {"--script FILE", "SOURCE (one of)@2"},
      {"--capture IFACE", "SOURCE (one of)@2"},
      {"--window", "FRONT END (one of)@2"},        {"--headless", "FRONT END (one of)@2"},
      {"--watch NAME", "OPTIONS@2"},               {"--for DURATION", "OPTIONS@2"},
      {"--dump FILE|-", "OPTIONS@2"},              {"--snapshot FILE", "OPTIONS@2"},
      {"--report FILE.json|-", "OPTIONS@2"},       {"--histogram FILE", "OPTIONS@2"},
      {"-h, --help", "OPTIONS@2"},                 {"--version", "OPTIONS@2"},
  };
  // operator[] makes an empty entry for an option the help lacks, so the comparison fails with its
  // name shown and the loop goes on.
  for (const auto& [option, where] : expected) EXPECT_EQ(sectionOf[option], where) << option;
}

// Each mistake: exit status 2, nothing on standard output, one line on standard error that
// names what is wrong.
TEST(CommandLine, mistakesExitWithStatusTwoAndOneLineNamingThem) {
  struct Case {
    std::vector<std::string> args;
    // A part of the message, enough to tell this mistake from another while the rest of the
    // wording stays free to change.
    std::string named;
  };
  // The rows do not all fail at the same stage: a bad port shows in the text alone,
  // no-such-map.json fails when the file is read, and no.such.host.invalid when the name is looked
  // up, .invalid being reserved so that it does not resolve. The outcome must be the same for all
  // of them. A following --headless is not taken as the value of --watch, while -1 is taken as the
  // port of --osc and then refused.
  const std::vector<Case> cases = {
      {{"--bogus"}, "--bogus"},
      {{"extra"}, "extra"},
      {{"--watch"}, "--watch needs a value"},
      {{"--watch", "--headless"}, "--watch needs a value"},
      {{"--for", "5x"}, "5x"},
      {{"--for", "5"}, "--for"},
      {{"--headless", "--for", "1s", "--for", "2s"}, "twice"},
      {{"--osc"}, "--osc needs a value"},
      {{"--osc", "-1"}, "port '-1'"},
      {{"--osc", "65536"}, "65536"},
      {{"--osc", "localhost:http"}, "http"},
      {{"--osc", ":9000"}, "host"},
      {{"--osc", "[::1]"}, "names no port (write [::1]:PORT)"},
      {{"--osc", "[::1]9000"}, "names no port"},
      {{"--osc", "[::1:9000"}, "no closing ']'"},
      {{"--osc", "[localhost]:9000"}, "'localhost' in brackets is not an IPv6 address"},
      {{"--osc", "::1:9000"}, "in brackets: [::1]:PORT"},
      {{"--osc", "[::1]:"}, "bad port ''"},
      {{"--simulate", "--osc", "9000"}, "two sources"},
      {{"--osc", "9000", "--script", "s.vrs"}, "two sources"},
      {{"--window", "--headless"}, "two front ends"},
      // A map alone listens where its broker says: this one cannot be read.
      {{"--devices", "no-such-map.json"}, "no-such-map.json"},
      {{"--simulate", "--devices", "map.json"}, "--devices"},
      {{"--map", "vmc"}, "--map needs --osc"},
      {{"--osc", "9000", "--map", "vrchat"}, "vrchat"},
      {{"--osc", "9000", "--map", "vmc", "--devices", "map.json"}, "two maps"},
      {{"--for", "1.5"}, "1.5"},
      {{"--discover", "2s"}, "--discover needs --osc"},
      {{"--simulate", "--allow", "127.0.0.1"}, "--allow needs --osc"},
      {{"--osc", "9000", "--allow", "127.0.0.1,,10.0.0.1"}, "--allow"},
      {{"--osc", "9000", "--allow", "127.0.0.1,nobody"}, "nobody"},
      {{"--osc", "9000", "--discover", "soon"}, "soon"},
      {{"--osc", "9000", "--discover-max", "0"}, "--discover-max: bad count '0'"},
      {{"--osc", "9000", "--discover-max", "4k"}, "'4k'"},
      {{"--discover-max", "64"}, "--discover-max needs --osc"},
      {{"--snapshot", "out.jpg"}, "out.jpg"},
      {{"--snapshot", "png"}, "png"},
      {{"--window", "--for", "1s"}, "--for"},
      {{"--script", "s.vrs", "--window"}, "--script"},
      {{"--script", "s.vrs", "--watch", "HeadPose"}, "--watch"},
      {{"--headless", "--for", "200ms", "--watch", "NoSuchEvent"}, "NoSuchEvent"},
      {{"--forward", "127.0.0.1:9000", "--osc", "9001"}, "--forward: applies to the --osc given just before it"},
      {{"--replay", "x.pcap", "--forward", "127.0.0.1:9000"}, "--forward: applies to the --osc"},
      {{"--osc", "9001", "--forward", "127.0.0.1"}, "is not HOST:PORT"},
      {{"--osc", "9001", "--forward", "127.0.0.1:0"}, "bad port '0'"},
      {{"--osc", "9001", "--forward", "::1:9000"}, "[ADDR]:PORT"},
      {{"--osc", "9001", "--forward", "127.0.0.1:9000", "--forward", "127.0.0.1:9002"}, "twice for --osc 9001"},
      {{"--osc", "9001", "--allow", "127.0.0.1", "--allow", "127.0.0.2"}, "twice for --osc 9001"},
      {{"--osc", "127.0.0.1:0", "--forward", "no.such.host.invalid:9000", "--headless", "--for", "1s"},
       "--forward: cannot send to no.such.host.invalid:9000"},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    const ChildResult run = RunVRMonitor(c.args);
    EXPECT_EQ(run.status, 2) << shown << "\n" << run.err;
    EXPECT_EQ(run.out, "") << shown;
    const auto lines = Lines(run.err);
    // ASSERT, because lines[0] is read next and does not exist when standard error is empty. It
    // ends the whole test, so later cases are not tried, whereas the EXPECTs let the loop go on.
    ASSERT_EQ(lines.size(), 1u) << shown << "\n" << run.err;
    EXPECT_EQ(lines[0].rfind("vrmonitor: ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(c.named), std::string::npos) << shown << "-> " << lines[0];
  }
}
}  // namespace
