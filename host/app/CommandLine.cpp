#include "CommandLine.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <limits>
#include <set>

#include "QORSenderFilter.h"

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
  size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  const auto count = ParseCount(text.substr(0, digits));
  if (!count) return std::nullopt;
  const std::string unit = text.substr(digits);
  std::int64_t scale;
  if (unit == "ms")
    scale = 1000;
  else if (unit == "s")
    scale = 1'000'000;
  else if (unit == "m")
    scale = 60'000'000;
  else
    return std::nullopt;
  // The run's timers count milliseconds in an int: anything longer (about 24 days) is refused
  // rather than wrapped into a short run.
  const std::int64_t micros = *count * scale;
  if (micros / 1000 > std::numeric_limits<int>::max()) return std::nullopt;
  return micros;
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
    if (option == "--help") {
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

    static const std::set<std::string> withValue = {"--osc",   "--devices", "--discover", "--allow",
                                                    "--script", "--watch",  "--for",      "--dump",
                                                    "--snapshot", "--replay", "--port", "--speed",
                                                    "--record",  "--record-limit"};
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
      // The port follows the last colon; a bracketed host ("[::1]:9000") keeps its own colons.
      const size_t colon = value.rfind(':');
      std::string port = value;
      if (colon != std::string::npos) {
        std::string host = value.substr(0, colon);
        port = value.substr(colon + 1);
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
        if (host.empty()) return fail("--osc: missing host before ':' in '" + value + "'");
        line.oscHost = host;
      }
      const auto parsed = ParsePort(port);
      if (!parsed) return fail("--osc: bad port '" + port + "' (0 to 65535, 0 for any free port)");
      line.oscPort = *parsed;
    } else if (option == "--devices") {
      oscOnly.push_back(option);
      line.devicesFile = value;
    } else if (option == "--discover") {
      oscOnly.push_back(option);
      line.discoverMicros = ParseDuration(value);
      if (!line.discoverMicros) return fail("--discover: bad duration '" + value + "' (e.g. 500ms, 5s, 2m)");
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
      if (!line.forMicros) return fail("--for: bad duration '" + value + "' (e.g. 500ms, 5s, 2m)");
    } else if (option == "--dump") {
      line.dumpFile = value;
    } else if (option == "--snapshot") {
      if (!EndsWithNoCase(value, ".png") && !EndsWithNoCase(value, ".svg"))
        return fail("--snapshot: '" + value + "' is neither .png nor .svg");
      line.snapshotFile = value;
    }
  }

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
    for (const char* option : {"--watch", "--for", "--dump", "--snapshot"})
      if (seen.count(option)) return fail(std::string(option) + " does not apply to --script");

  // What only a headless run does (run for a while, leave a dump or a picture) picks the
  // headless front end when none was named; named together with --window, it is a mistake.
  std::optional<std::string> headlessOnly;
  if (line.source == Source::Script) headlessOnly = "--script";
  for (const char* option : {"--for", "--dump", "--snapshot"})
    if (!headlessOnly && seen.count(option)) headlessOnly = option;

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
         "  --osc [HOST:]PORT     listen for OSC over UDP; HOST defaults to 127.0.0.1\n"
         "      --devices FILE    device map (JSON); without it the built-in map of the\n"
         "                        VMC protocol's addresses is used\n"
         "      --discover DURATION  listen this long before the panel opens, and add an event\n"
         "                        type for every address (and address plus key) seen\n"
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
         "  --for DURATION        headless: run this long (500ms, 5s, 2m), then press \"Close\"\n"
         "  --dump FILE|-         headless: write the scene dump just before \"Close\"\n"
         "  --snapshot FILE       headless: render the viewer to FILE (.png or .svg) just before \"Close\"\n"
         "  --record FILE|-       with --osc: write every datagram read to a pcap file (or to\n"
         "                        standard output; the summary then goes to standard error)\n"
         "      --record-limit SIZE  stop recording past SIZE (1G by default): 100k, 500M, 1G\n"
         "                        or 100KiB, 500MiB, 1GiB in powers of 1024; 500MB in powers of 1000\n"
         "  --help, --version\n";
}
