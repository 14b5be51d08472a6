#include "CommandLine.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <limits>
#include <set>

#include <arpa/inet.h>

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
                                                    "--snapshot"};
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

    if (option == "--simulate" || option == "--osc" || option == "--script") {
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

  if (!oscOnly.empty() && line.source != Source::Osc) return fail(oscOnly.front() + " needs --osc");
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
         "  --help, --version\n";
}
