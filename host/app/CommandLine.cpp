#include "app/CommandLine.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <set>

#include <arpa/inet.h>

#include "osc/QORSenderFilter.h"

namespace {
bool EndsWithNoCase(const std::string& text, const std::string& tail) {
  if (text.size() < tail.size()) return false;
  return std::equal(tail.rbegin(), tail.rend(), text.rbegin(),
                    [](char lower, char c) { return std::tolower(static_cast<unsigned char>(c)) == lower; });
}

// Digits only, no sign, no blanks: what strtol would let through ("+5", " 5") is a typo here.
std::optional<std::int64_t> ParseCount(const std::string& digits) {
  if (digits.empty() || digits.size() > 12) return std::nullopt;
  std::int64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// 0 asks the system for a free port, which the run then names.
std::optional<int> ParsePort(const std::string& text) {
  auto value = ParseCount(text);
  if (!value || *value > 65535) return std::nullopt;
  return static_cast<int>(*value);
}
}  // namespace

std::optional<std::int64_t> CommandLine::ParseDuration(const std::string& text) {
  struct Unit {
    const char* name;
    std::int64_t micros;
  };
  // Longest name first, so that "ms" is not read as "m" followed by junk.
  static constexpr Unit units[] = {{"ms", 1000}, {"m", 60'000'000}, {"s", 1'000'000}};
  auto rank = [](std::int64_t micros) { return micros == 60'000'000 ? 0 : micros == 1'000'000 ? 1 : 2; };
  // The run's timers count milliseconds in an int: anything longer (about 24 days) is refused
  // rather than wrapped into a short run.
  constexpr std::int64_t limit = static_cast<std::int64_t>(std::numeric_limits<int>::max()) * 1000;
  std::int64_t total = 0;
  int lastRank = -1;
  size_t at = 0;
  if (text.empty()) return std::nullopt;
  while (at < text.size()) {
    size_t digits = at;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    const auto whole = ParseCount(text.substr(at, digits - at));
    if (!whole) return std::nullopt;
    std::string fraction;
    if (digits < text.size() && text[digits] == '.') {
      size_t end = digits + 1;
      while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
      fraction = text.substr(digits + 1, end - digits - 1);
      if (fraction.empty()) return std::nullopt;
      digits = end;
    }
    const Unit* unit = nullptr;
    for (const auto& candidate : units)
      if (text.compare(digits, std::strlen(candidate.name), candidate.name) == 0) {
        unit = &candidate;
        break;
      }
    if (!unit || rank(unit->micros) <= lastRank) return std::nullopt;
    lastRank = rank(unit->micros);
    if (*whole > limit / unit->micros) return std::nullopt;
    std::int64_t micros = *whole * unit->micros;
    // The fraction's digits below a microsecond are dropped.
    std::int64_t scale = unit->micros;
    for (char c : fraction) {
      scale /= 10;
      micros += (c - '0') * scale;
    }
    total += micros;
    if (total > limit) return std::nullopt;
    at = digits + std::strlen(unit->name);
  }
  return total;
}

std::optional<std::int64_t> CommandLine::ParseSize(const std::string& text) {
  size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  const auto count = ParseCount(text.substr(0, digits));
  if (!count) return std::nullopt;
  static const std::pair<const char*, std::int64_t> units[] = {
      {"", 1},           {"B", 1},
      {"k", 1 << 10},    {"K", 1 << 10},  {"KiB", 1 << 10}, {"KB", 1000},
      {"M", 1 << 20},    {"MiB", 1 << 20}, {"MB", 1'000'000},
      {"G", 1 << 30},    {"GiB", 1 << 30}, {"GB", 1'000'000'000}};
  const std::string unit = text.substr(digits);
  for (const auto& [name, scale] : units) {
    if (unit != name) continue;
    if (*count > std::numeric_limits<std::int64_t>::max() / scale) return std::nullopt;
    return *count * scale;
  }
  return std::nullopt;
}

bool CommandLine::DisplayAvailable() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value && *value) return true;
  }
  return false;
}

ParsedCommandLine CommandLine::Parse(const std::vector<std::string>& args, bool displayAvailable) {
  ParsedCommandLine result;
  CommandLine& line = result.line;
  auto fail = [&](std::string message) {
    result.ok = false;
    result.error = std::move(message);
    return result;
  };

  std::set<std::string> seen;
  std::optional<std::string> sourceOption;
  std::optional<std::string> frontEndOption;
  std::vector<std::string> oscOnly;  // --devices, --discover, --allow, as given
  std::vector<std::string> replayOnly;  // --port, --speed

  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& option = args[i];
    if (option == "--help" || option == "-h") {
      line.action = Action::Help;
      result.ok = true;
      return result;
    }
    if (option == "--version") {
      line.action = Action::Version;
      result.ok = true;
      return result;
    }
    if (option.rfind("--", 0) != 0) return fail("unexpected argument '" + option + "'");

    static const std::set<std::string> withValue = {"--osc",   "--devices", "--discover", "--discover-max", "--allow", "--map",
                                                    "--script", "--watch",  "--for",      "--dump",
                                                    "--snapshot", "--report", "--histogram", "--replay", "--port",
                                                    "--speed", "--record", "--record-limit"};
    static const std::set<std::string> flags = {"--simulate", "--window", "--headless"};
    const bool takesValue = withValue.count(option) != 0;
    if (!takesValue && !flags.count(option)) return fail("unknown option '" + option + "'");
    if (!seen.insert(option).second) return fail(option + " is given twice");

    std::string value;
    if (takesValue) {
      // "--watch --headless" is a forgotten value, not a watch on "--headless".
      if (i + 1 >= args.size() || args[i + 1].empty() || args[i + 1].rfind("--", 0) == 0)
        return fail(option + " needs a value");
      value = args[++i];
    }

    if (option == "--simulate" || option == "--osc" || option == "--script" || option == "--replay") {
      if (sourceOption) return fail("two sources: " + *sourceOption + " and " + option);
      sourceOption = option;
    }
    if (option == "--window" || option == "--headless") {
      if (frontEndOption) return fail("two front ends: " + *frontEndOption + " and " + option);
      frontEndOption = option;
    }

    if (option == "--simulate") {
      line.source = Source::Simulate;
    } else if (option == "--osc") {
      line.source = Source::Osc;
      line.oscGiven = true;
      // An IPv6 host goes in brackets ("[::1]:9000"), since its own colons would otherwise read
      // as the one before the port.
      std::string port = value;
      if (!value.empty() && value.front() == '[') {
        const size_t close = value.find(']');
        if (close == std::string::npos) return fail("--osc: '" + value + "' has no closing ']'");
        const std::string host = value.substr(1, close - 1);
        in6_addr address{};
        if (inet_pton(AF_INET6, host.c_str(), &address) != 1)
          return fail("--osc: '" + host + "' in brackets is not an IPv6 address");
        if (close + 1 >= value.size() || value[close + 1] != ':')
          return fail("--osc: '" + value + "' names no port (write [" + host + "]:PORT)");
        line.oscHost = host;
        port = value.substr(close + 2);
      } else if (const size_t colon = value.rfind(':'); colon != std::string::npos) {
        const std::string host = value.substr(0, colon);
        if (host.empty()) return fail("--osc: missing host before ':' in '" + value + "'");
        if (host.find(':') != std::string::npos)
          return fail("--osc: an IPv6 host goes in brackets: [" + host + "]:PORT");
        line.oscHost = host;
        port = value.substr(colon + 1);
      }
      const auto parsed = ParsePort(port);
      if (!parsed) return fail("--osc: bad port '" + port + "' (0 to 65535, 0 for any free port)");
      line.oscPort = *parsed;
    } else if (option == "--devices") {
      line.devicesFile = value;
    } else if (option == "--map") {
      oscOnly.push_back(option);
      if (value != "vmc" && value != "trackers") return fail("--map: unknown map '" + value + "' (vmc or trackers)");
      line.mapName = value;
    } else if (option == "--discover") {
      oscOnly.push_back(option);
      line.discoverMicros = ParseDuration(value);
      if (!line.discoverMicros) return fail("--discover: bad duration '" + value + "' (e.g. 250ms, 1.5s, 1m30s)");
    } else if (option == "--discover-max") {
      oscOnly.push_back(option);
      char* end = nullptr;
      errno = 0;
      const long most = std::strtol(value.c_str(), &end, 10);
      if (!std::isdigit(static_cast<unsigned char>(value[0])) || *end != '\0' || errno != 0 || most < 1 ||
          most > 1'000'000)
        return fail("--discover-max: bad count '" + value + "' (1 to 1000000 event types)");
      line.discoverMax = static_cast<int>(most);
    } else if (option == "--allow") {
      oscOnly.push_back(option);
      std::string error;
      if (!QORSenderFilter::ParseList(value, line.allow, error)) return fail("--allow: " + error);
    } else if (option == "--replay") {
      line.source = Source::Replay;
      line.replayFile = value;
    } else if (option == "--port") {
      replayOnly.push_back(option);
      const auto parsed = ParsePort(value);
      if (!parsed || *parsed == 0) return fail("--port: bad port '" + value + "' (1 to 65535)");
      line.replayPort = *parsed;
    } else if (option == "--speed") {
      replayOnly.push_back(option);
      if (value == "max") {
        line.replaySpeed = 0;
      } else {
        char* end = nullptr;
        const double speed = std::strtod(value.c_str(), &end);
        if (value.empty() || !std::isdigit(static_cast<unsigned char>(value[0])) || *end != '\0' || !(speed > 0) ||
            speed > 1e6)
          return fail("--speed: bad speed '" + value + "' (a factor above 0 such as 0.5, 1, 10, or max)");
        line.replaySpeed = speed;
      }
    } else if (option == "--record") {
      line.recordFile = value;
    } else if (option == "--record-limit") {
      const auto size = ParseSize(value);
      if (!size || *size <= 0) return fail("--record-limit: bad size '" + value + "' (e.g. 100k, 500M, 1GiB, 500MB)");
      line.recordLimitBytes = *size;
    } else if (option == "--script") {
      line.source = Source::Script;
      line.scriptFile = value;
    } else if (option == "--window") {
      line.frontEnd = FrontEnd::Window;
    } else if (option == "--headless") {
      line.frontEnd = FrontEnd::Headless;
    } else if (option == "--watch") {
      line.watch = value;
    } else if (option == "--for") {
      line.forMicros = ParseDuration(value);
      if (!line.forMicros) return fail("--for: bad duration '" + value + "' (e.g. 250ms, 1.5s, 1m30s)");
    } else if (option == "--dump") {
      line.dumpFile = value;
    } else if (option == "--snapshot") {
      if (!EndsWithNoCase(value, ".png") && !EndsWithNoCase(value, ".svg"))
        return fail("--snapshot: '" + value + "' is neither .png nor .svg");
      line.snapshotFile = value;
    } else if (option == "--report") {
      if (!EndsWithNoCase(value, ".json")) return fail("--report: '" + value + "' is not a .json file");
      line.reportFile = value;
    } else if (option == "--histogram") {
      if (!EndsWithNoCase(value, ".png") && !EndsWithNoCase(value, ".svg"))
        return fail("--histogram: '" + value + "' is neither .png nor .svg");
      line.histogramFile = value;
    }
  }

  // A device map alone listens where its broker says; a replay takes one too.
  if (!line.devicesFile.empty() && line.source != Source::Replay) {
    if (sourceOption && line.source != Source::Osc) return fail("--devices needs --osc, or no other source");
    line.source = Source::Osc;
  }
  if (!line.devicesFile.empty() && !line.mapName.empty()) return fail("--map and --devices: two maps, give one");
  // A replay goes through the OSC path: its map and its allow list apply to it as well.
  for (const auto& option : oscOnly)
    if (line.source != Source::Osc && line.source != Source::Replay) return fail(option + " needs --osc");
  if (!replayOnly.empty() && line.source != Source::Replay) return fail(replayOnly.front() + " needs --replay");
  if (!line.recordFile.empty() && line.source != Source::Osc) return fail("--record needs --osc");
  if (seen.count("--record-limit") && line.recordFile.empty()) return fail("--record-limit needs --record");
  if (line.recordFile == "-" && line.dumpFile == "-")
    return fail("--record - and --dump - would both write to standard output");
  // A script names its own events, dumps and pictures; these would be silently ignored.
  if (line.source == Source::Script)
    for (const char* option : {"--watch", "--for", "--dump", "--snapshot", "--report", "--histogram"})
      if (seen.count(option)) return fail(std::string(option) + " does not apply to --script");

  // What only a headless run does (run for a while, a script) picks the headless front end
  // when none was named; named together with --window, it is a mistake. A dump, a picture and
  // the figures are left by a window as it closes too.
  std::optional<std::string> headlessOnly;
  if (line.source == Source::Script) headlessOnly = "--script";
  if (!headlessOnly && seen.count("--for")) headlessOnly = "--for";

  if (frontEndOption) {
    if (line.frontEnd == FrontEnd::Window && headlessOnly) return fail(*headlessOnly + " runs headless, not with --window");
  } else {
    line.frontEnd = displayAvailable && !headlessOnly ? FrontEnd::Window : FrontEnd::Headless;
  }
  if (seen.count("--speed") && line.frontEnd != FrontEnd::Window)
    return fail("--speed paces a replay in the window; a headless replay runs at full speed");

  result.ok = true;
  return result;
}

std::string CommandLine::Usage() {
  return "usage: vrmonitor [SOURCE] [FRONT END] [OPTIONS]\n"
         "\n"
         "SOURCE (one of)\n"
         "  --simulate            built-in simulated devices (the default)\n"
         "  --osc [HOST:]PORT     listen for OSC over UDP; HOST defaults to 127.0.0.1 (0.0.0.0 hears\n"
         "                        other machines). Without --devices or --map, the catalogue is\n"
         "                        built from the traffic: wait for the first message, listen for\n"
         "                        --discover, name what was heard by the built-in VMC and tracker\n"
         "                        maps, the rest by address\n"
         "      --map vmc|trackers  open at once on a built-in map\n"
         "      --devices FILE    device map (JSON); given alone, it listens on its broker's port\n"
         "      --discover DURATION  listen this long before the panel opens (2s by default when\n"
         "                        the catalogue comes from the traffic), and add an event type for\n"
         "                        every address (and address plus key) seen\n"
         "      --discover-max N  the most event types made from the traffic in the run (4096);\n"
         "                        once full, those heard most are kept\n"
         "      --allow ADDR,...  accept packets only from these senders\n"
         "  --script FILE         run a scenario script; implies --headless, virtual clock\n"
         "  --replay FILE         a pcap or pcapng capture, fed through the OSC path on the\n"
         "                        virtual clock (--devices, --allow and --discover as with\n"
         "                        --osc; --discover counts the capture's own time);\n"
         "                        headless, it runs at full speed and ends with the capture\n"
         "      --port N          take the UDP datagrams to port N (default: every one that\n"
         "                        looks like OSC; the run names the ports it found)\n"
         "      --speed X|max     window: replay at X times the capture's pace (default 1)\n"
         "\n"
         "FRONT END (one of)\n"
         "  --window              the dialog in a desktop window (the default when a display exists)\n"
         "  --headless            no window: run, then report\n"
         "\n"
         "OPTIONS\n"
         "  --watch NAME          once the panel is open, activate the event line whose text is NAME\n"
         "  --for DURATION        headless: run this long, waiting included (250ms, 1.5s, 1m30s, 2m),\n"
         "                        then press \"Close\"\n"
         "  --dump FILE|-         write the scene dump just before \"Close\" (either front end)\n"
         "  --snapshot FILE       render the viewer to FILE (.png or .svg) just before \"Close\"\n"
         "  --record FILE|-       with --osc: write every datagram read to a pcap file (or to\n"
         "                        standard output; the summary then goes to standard error)\n"
         "      --record-limit SIZE  stop recording past SIZE (1G by default): 100k, 500M, 1G\n"
         "                        or 100KiB, 500MiB, 1GiB in powers of 1024; 500MB in powers of 1000\n"
         "  --report FILE.json    as the run ends, write every stream's figures (count, rates,\n"
         "                        interval percentiles, stalls, drops) and the watched type's\n"
         "                        interval histogram as JSON\n"
         "  --histogram FILE      as the run ends, draw the watched type's interval histogram\n"
         "                        (.png or .svg)\n"
         "  -h, --help, --version\n"
         "\n"
         "USUAL PORTS\n"
         "  39539                 VMC protocol (performers send here)\n"
         "  9000                  social-VR games' input: tracker senders send here\n"
         "  9001                  what those games send out (avatar parameters)\n"
         "  8000                  TouchOSC and other controller surfaces\n"
         "\n"
         "EXAMPLES\n"
         "  vrmonitor --headless --for 2s --watch HeadPose\n"
         "  vrmonitor --osc 39539 --watch \"Bone Hips\"\n"
         "  vrmonitor --osc 9000 --map trackers --watch \"Tracker 1 position\"\n"
         "  vrmonitor --osc 8000 --discover 5s\n"
         "  vrmonitor --osc 0.0.0.0:39539 --allow 192.168.1.20\n"
         "  vrmonitor --devices platform/osc/maps/osc-trackers.json --headless --for 1m30s --dump scene.json\n"
         "\n"
         "EXIT STATUS\n"
         "  0 done, 1 failure, 2 a mistake in the command line, a script or a map\n";
}
