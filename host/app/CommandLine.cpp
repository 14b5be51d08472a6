/*
 * Turns the program's arguments into one settled configuration, or into one line that says what is
 * wrong. A single table of options drives it: Parse walks the arguments from left to right and
 * lets each matching row's read function store the value, and Usage prints the same rows as help.
 * After the last argument, Settle picks the source and the front end and runs the rows' needs
 * checks, so an option may stand before the one it depends on. --allow and --forward are
 * different: they look at the last listener so far, so their place on the line counts.
 */
#include "app/CommandLine.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <sstream>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include "osc/QOROscPattern.h"
#include "osc/QORSenderFilter.h"

namespace {
// Compares backwards from the last character. Only the characters of text are lowered, so tail
// must be given in lower case: "X.PNG" ends with ".png", but a tail of ".PNG" would match nothing.
bool EndsWithNoCase(const std::string& text, const std::string& tail) {
  if (text.size() < tail.size()) return false;
  return std::equal(tail.rbegin(), tail.rend(), text.rbegin(),
                    [](char lower, char c) { return std::tolower(static_cast<unsigned char>(c)) == lower; });
}

// Digits only, no sign, no blanks: what strtol would let through ("+5", " 5") is a typo here.
std::optional<std::int64_t> ParseCount(const std::string& digits) {
  // Twelve digits at most keep the value at 999,999,999,999 or less, so the sum below cannot
  // overflow. An empty string is refused rather than read as 0.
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
  // ParseCount admits no sign, so only the upper end needs a check. 0 passes here; --forward and
  // --port, which need a real port, refuse it themselves.
  if (!value || *value > 65535) return std::nullopt;
  return static_cast<int>(*value);
}
}  // namespace

// Adds up pairs of number and unit, in microseconds, from the largest unit to the smallest:
// "1m30s" gives 60,000,000 + 30,000,000 = 90,000,000. Empty text, a number without a unit, a
// repeated unit and a small unit before a larger one give nullopt. "0s" is a valid 0, so callers
// must test the optional and not the number.
std::optional<std::int64_t> CommandLine::ParseDuration(const std::string& text) {
  struct Unit {
    const char* name;
    std::int64_t micros;
  };
  // Longest name first, so that "ms" is not read as "m" followed by junk.
  static constexpr Unit units[] = {{"ms", 1000}, {"m", 60'000'000}, {"s", 1'000'000}};
  // Minutes rank 0, seconds 1 and milliseconds 2. Each pair must rank above the one before it,
  // which refuses "30s1m" as well as "1s1s"; lastRank starts at -1 so that the first pair may use
  // any unit.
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
    // ParseCount refuses an empty string, so a digit must stand before the point: ".5s" is bad,
    // "0.5s" is good.
    const auto whole = ParseCount(text.substr(at, digits - at));
    if (!whole) return std::nullopt;
    std::string fraction;
    if (digits < text.size() && text[digits] == '.') {
      size_t end = digits + 1;
      while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
      fraction = text.substr(digits + 1, end - digits - 1);
      // A point needs a digit after it as well, so "1.s" is refused.
      if (fraction.empty()) return std::nullopt;
      digits = end;
    }
    const Unit* unit = nullptr;
    for (const auto& candidate : units)
      if (text.compare(digits, std::strlen(candidate.name), candidate.name) == 0) {
        unit = &candidate;
        break;
      }
    // When the text ends after the digits, no unit's name compares equal, so a bare "30" is
    // refused here too.
    if (!unit || rank(unit->micros) <= lastRank) return std::nullopt;
    lastRank = rank(unit->micros);
    // Dividing the limit tests the range before the product is made. For minutes the largest whole
    // number that passes is 2,147,483,647,000 / 60,000,000, or 35,791.
    if (*whole > limit / unit->micros) return std::nullopt;
    std::int64_t micros = *whole * unit->micros;
    // The fraction's digits below a microsecond are dropped.
    std::int64_t scale = unit->micros;
    // Each digit is worth a tenth of the one before. For "1.5s" the scale falls from 1,000,000 to
    // 100,000, the 5 adds 500,000 and the pair makes 1,500,000. Once the scale reaches 0, further
    // digits add nothing.
    for (char c : fraction) {
      scale /= 10;
      micros += (c - '0') * scale;
    }
    total += micros;
    // The check above bounds the whole number of one pair. The fraction and the sum of several
    // pairs can still pass the limit, so the total is tested after each pair.
    if (total > limit) return std::nullopt;
    at = digits + std::strlen(unit->name);
  }
  return total;
}

// Splits the text after its leading digits and looks the rest up as a unit: "100k" is 100 * 1024 =
// 102,400 and "500MB" is 500,000,000. The unit must match exactly, case included, so "1.5G", which
// leaves ".5G", and "1kb" are both refused. 0 is returned like any other size and it is up to the
// caller to refuse it.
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
    // A count of twelve digits times 2^30 does not fit in 64 bits, so the count is held against
    // the largest one this scale allows before the two are multiplied.
    if (*count > std::numeric_limits<std::int64_t>::max() / scale) return std::nullopt;
    return *count * scale;
  }
  return std::nullopt;
}

// Goes by the environment alone and connects to nothing. A variable that is set but empty counts
// as absent, so an empty DISPLAY means no display.
bool CommandLine::DisplayAvailable() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value && *value) return true;
  }
  return false;
}

namespace {
using Source = CommandLine::Source;
using FrontEnd = CommandLine::FrontEnd;

// Where --help lists an option. Every SOURCE option at the top level is a source of its own,
// and at most one source and one front end may be named.
enum class Group { Sources, FrontEnds, Options };

// Reads an option's value into the line: empty when it is good, else what is wrong with it
// (the option's name is put in front).
using Reader = std::string (*)(CommandLine& line, const std::string& value);
// What an option asks of the rest of the line, checked once all of it is read: empty when met,
// else the rest of a sentence that starts with the option's name.
using Needs = std::string (*)(const CommandLine& line);

// One row of the table that both parsing and help are made from. read runs as soon as the option
// is met and sees only what came before it; needs runs once the line is complete and may look at
// all of it. The rows use designated initializers, so they must name their fields in the order
// declared here.
struct Option {
  const char* name;
  const char* alias = nullptr;  // a short spelling, such as -h
  const char* value = nullptr;  // the value's name in --help; null for an option without one
  Group group = Group::Options;
  int depth = 0;  // 1 and 2: a companion, listed under the option it serves
  const char* help = "";
  Reader read = nullptr;
  Needs needs = nullptr;
  bool headlessOnly = false;  // picks the headless front end when none is named
  bool writes = false;        // its value is a file the run writes, "-" for standard output
  bool repeatable = false;    // may be given more than once (its reader says what that means)
};

std::string NotWithScript(const CommandLine& line) {
  // A script names its own events, dumps and pictures; these would be silently ignored.
  return line.source == Source::Script ? "does not apply to --script" : "";
}

// A replay and a capture go through the OSC path: its map and its allow list apply to them as well.
std::string NeedsOscPath(const CommandLine& line) {
  return line.source == Source::Osc || line.source == Source::Replay || line.source == Source::Capture ? ""
                                                                                                          : "needs --osc";
}

std::string NeedsReplay(const CommandLine& line) { return line.source == Source::Replay ? "" : "needs --replay"; }

// Goes by the name's ending, in either case, so "out.PNG" passes. "-" has no such ending, so a
// picture cannot be sent to standard output even though its row is marked as writing a file.
std::string PictureFile(const std::string& value) {
  if (EndsWithNoCase(value, ".png") || EndsWithNoCase(value, ".svg")) return "";
  return "'" + value + "' is neither .png nor .svg";
}

std::string BadDuration(const std::string& value) {
  return "bad duration '" + value + "' (e.g. 250ms, 1.5s, 1m30s)";
}

// [HOST:]PORT. An IPv6 host goes in brackets ("[::1]:9000"), since its own colons would
// otherwise read as the one before the port.
std::string ReadListenAddress(CommandLine& line, const std::string& value) {
  std::string port = value;
  // In "[::1]:9000" the bracket closes at index 4, the host is the three characters inside, index
  // 5 must be the colon and the port is everything after it.
  if (!value.empty() && value.front() == '[') {
    const size_t close = value.find(']');
    if (close == std::string::npos) return "'" + value + "' has no closing ']'";
    const std::string host = value.substr(1, close - 1);
    in6_addr address{};
    // Only a numeric address passes, so a host name in brackets is refused. The parsed bytes are
    // not used further; the host is kept as text.
    if (inet_pton(AF_INET6, host.c_str(), &address) != 1) return "'" + host + "' in brackets is not an IPv6 address";
    if (close + 1 >= value.size() || value[close + 1] != ':')
      return "'" + value + "' names no port (write [" + host + "]:PORT)";
    line.oscHost = host;
    port = value.substr(close + 2);
  } else if (const size_t colon = value.rfind(':'); colon != std::string::npos) {
    // The last colon parts host from port. The host is neither parsed nor looked up here, so
    // "localhost:9000" is taken as it stands.
    const std::string host = value.substr(0, colon);
    if (host.empty()) return "missing host before ':' in '" + value + "'";
    // A colon left in the host means an address such as "::1" without brackets, whose last group
    // cannot be told from a port.
    if (host.find(':') != std::string::npos) return "an IPv6 host goes in brackets: [" + host + "]:PORT";
    line.oscHost = host;
    port = value.substr(colon + 1);
  }
  // Without a colon the whole value is the port, and oscHost keeps what the caller put there. This
  // is how a bare "9000" gets the loopback address that --osc sets beforehand.
  const auto parsed = ParsePort(port);
  if (!parsed) return "bad port '" + port + "' (0 to 65535, 0 for any free port)";
  line.oscPort = *parsed;
  return "";
}

std::string ReadSpeed(CommandLine& line, const std::string& value) {
  if (value == "max") {
    // 0 stands for no pacing at all. It cannot be confused with a factor, since a typed 0 is
    // refused below.
    line.replaySpeed = 0;
    return "";
  }
  char* end = nullptr;
  const double speed = std::strtod(value.c_str(), &end);
  // strtod by itself would take leading blanks, a sign, "inf" and "nan"; asking for a digit first
  // shuts them out. It must also have stopped at the end of the text, so that "2x" is not read as
  // 2.
  if (value.empty() || !std::isdigit(static_cast<unsigned char>(value[0])) || *end != '\0' || !(speed > 0) ||
      speed > 1e6)
    return "bad speed '" + value + "' (a factor above 0 such as 0.5, 1, 10, or max)";
  line.replaySpeed = speed;
  return "";
}

// Every option, in the order --help lists them. Adding an option is adding its row here and its
// field to CommandLine.
const Option kOptions[] = {
    {.name = "--simulate",
     .group = Group::Sources,
     .help = "built-in simulated devices (the default)",
     .read = [](CommandLine& line, const std::string&) {
       line.source = Source::Simulate;
       return std::string();
     }},
    {.name = "--osc",
     .value = "[HOST:]PORT",
     .group = Group::Sources,
     .help = "listen for OSC over UDP; HOST defaults to 127.0.0.1 (0.0.0.0 hears other machines). Without "
             "--devices or --map, the catalogue is built from the traffic: wait for the first message, listen for "
             "--discover, name what was heard by the built-in VMC and tracker maps, the rest by address. Given "
             "more than once, one listener each and one catalogue: the first is the panel's broker, and what "
             "discovery hears on each is kept apart (its names end in :PORT)",
     .read = [](CommandLine& line, const std::string& value) {
       line.source = Source::Osc;
       const bool first = !line.oscGiven;
       line.oscGiven = true;
       const std::string firstHost = line.oscHost;
       const int firstPort = line.oscPort;
       line.oscHost = "127.0.0.1";  // each --osc's own: a bare port is loopback's
       if (std::string error = ReadListenAddress(line, value); !error.empty()) return error;
       // Starts with no allow list and no forward target of its own. An --allow or --forward that
       // follows finds this entry as the last one and fills it in.
       line.listeners.push_back({line.oscHost, line.oscPort, std::nullopt, std::string()});
       if (!first) {
         line.oscHost = firstHost;
         line.oscPort = firstPort;
       }
       return std::string();
     },
     .repeatable = true},
    {.name = "--map",
     .value = "vmc|trackers",
     .group = Group::Sources,
     .depth = 1,
     .help = "open at once on a built-in map",
     .read = [](CommandLine& line, const std::string& value) -> std::string {
       if (value != "vmc" && value != "trackers") return "unknown map '" + value + "' (vmc or trackers)";
       line.mapName = value;
       return "";
     },
     .needs = [](const CommandLine& line) -> std::string {
       // Since needs are checked on the complete line, the clash is found whichever of the two
       // options came first.
       if (!line.devicesFile.empty()) return "and --devices: two maps, give one";
       return NeedsOscPath(line);
     }},
    {.name = "--devices",
     .value = "FILE",
     .group = Group::Sources,
     .depth = 1,
     .help = "device map (JSON); given alone, it listens on its broker's port",
     .read = [](CommandLine& line, const std::string& value) {
       line.devicesFile = value;
       return std::string();
     },
     .needs = [](const CommandLine& line) -> std::string {
       // A map without a named source has already turned the source into Osc by now, so this fails
       // only when a source off the OSC path was named, such as --script or --simulate.
       return NeedsOscPath(line).empty() ? "" : "needs --osc, or no other source";
     }},
    {.name = "--discover",
     .value = "DURATION",
     .group = Group::Sources,
     .depth = 1,
     .help = "listen this long before the panel opens (2s by default when the catalogue comes from the traffic), "
             "and add an event type for every address (and address plus key) seen",
     .read = [](CommandLine& line, const std::string& value) {
       // A bad duration leaves the optional empty, and that is what the next line tests; a
       // duration of 0 still counts as given.
       line.discoverMicros = CommandLine::ParseDuration(value);
       return line.discoverMicros ? std::string() : BadDuration(value);
     },
     .needs = NeedsOscPath},
    {.name = "--discover-max",
     .value = "N",
     .group = Group::Sources,
     .depth = 1,
     .help = "the most event types made from the traffic in the run (4096); once full, those heard most are kept",
     .read = [](CommandLine& line, const std::string& value) {
       char* end = nullptr;
       errno = 0;
       // strtol reports a number too large for a long through errno, which is why errno is cleared
       // first. The first character must be a digit, which rules out signs and blanks, and it
       // exists because Parse refuses empty values. The upper bound keeps the cast to int exact.
       const long most = std::strtol(value.c_str(), &end, 10);
       if (!std::isdigit(static_cast<unsigned char>(value[0])) || *end != '\0' || errno != 0 || most < 1 ||
           most > 1'000'000)
         return "bad count '" + value + "' (1 to 1000000 event types)";
       line.discoverMax = static_cast<int>(most);
       return std::string();
     },
     .needs = NeedsOscPath},
    {.name = "--allow",
     .value = "ADDR,...",
     .group = Group::Sources,
     .depth = 1,
     .help = "accept packets only from these senders; after an --osc, for that listener only (before any, for "
             "every one)",
     .read = [](CommandLine& line, const std::string& value) {
       std::string error;
       std::vector<std::string> list;
       if (!QORSenderFilter::ParseList(value, list, error)) return error.empty() ? "bad list '" + value + "'" : error;
       // The place on the line decides whom the list is for. In "--allow A --osc 9000 --allow B
       // --osc 9001", A goes to the general list, B to the listener on 9000, and the one on 9001
       // has no list of its own.
       if (line.listeners.empty()) {
         if (!line.allow.empty()) return std::string("is given twice before any --osc");
         line.allow = std::move(list);
         return std::string();
       }
       CommandLine::Listener& listener = line.listeners.back();
       // The option is marked repeatable, so Parse lets a second one through, and the reader
       // itself has to refuse two lists for the same listener.
       if (listener.allow) return "is given twice for --osc " + std::to_string(listener.port);
       listener.allow = std::move(list);
       return std::string();
     },
     .needs = NeedsOscPath,
     .repeatable = true},
    {.name = "--forward",
     .value = "HOST:PORT",
     .group = Group::Sources,
     .depth = 1,
     .help = "send every datagram the --osc given just before it reads (and its --allow admits) on to HOST:PORT, "
             "unchanged and in order, as it is read, so that vrmonitor sits between a sender and its app; it never "
             "waits: what cannot be sent at once is counted as forward lost. Replies are not relayed back",
     .read = [](CommandLine& line, const std::string& value) -> std::string {
       // A target belongs to one listener, so unlike --allow this option has no general form and
       // cannot stand before the first --osc.
       if (line.listeners.empty()) return "applies to the --osc given just before it: give --osc [HOST:]PORT first";
       CommandLine::Listener& listener = line.listeners.back();
       if (!listener.forward.empty()) return "is given twice for --osc " + std::to_string(listener.port);
       const size_t colon = value.rfind(':');
       const bool bracketed = !value.empty() && value.front() == '[';
       // Without brackets the value must hold exactly one colon, which refuses "::1:9000"; with
       // them the ']' must come right before the last colon, as in "[::1]:9000". A colon at index
       // 0 means that there is no host.
       if (colon == std::string::npos || colon == 0 || (!bracketed && value.find(':') != colon) ||
           (bracketed && value[colon - 1] != ']'))
         return "'" + value + "' is not HOST:PORT ([ADDR]:PORT for IPv6)";
       const auto port = ParsePort(value.substr(colon + 1));
       if (!port || *port == 0) return "bad port '" + value.substr(colon + 1) + "' (1 to 65535)";
       // Kept whole, brackets included. Only its shape and its port have been checked; the host is
       // not looked up here.
       listener.forward = value;
       return "";
     },
     .needs = [](const CommandLine& line) -> std::string {
       return line.source == Source::Osc ? "" : "needs --osc";
     },
     .repeatable = true},
    {.name = "--record",
     .value = "FILE|-",
     .group = Group::Sources,
     .depth = 1,
     .help = "with --osc or --capture: write every datagram read to a pcap file (or to standard output; the summary then goes "
             "to standard error)",
     .read = [](CommandLine& line, const std::string& value) {
       line.recordFile = value;
       return std::string();
     },
     .needs = [](const CommandLine& line) -> std::string {
       return line.source == Source::Osc || line.source == Source::Capture ? "" : "needs --osc";
     },
     .writes = true},
    {.name = "--record-limit",
     .value = "SIZE",
     .group = Group::Sources,
     .depth = 2,
     .help = "stop recording past SIZE (1G by default): 100k, 500M, 1G or 100KiB, 500MiB, 1GiB in powers of "
             "1024; 500MB in powers of 1000",
     .read = [](CommandLine& line, const std::string& value) -> std::string {
       const auto size = CommandLine::ParseSize(value);
       // ParseSize accepts "0", which is no usable limit, so it is refused here along with text
       // that is not a size.
       if (!size || *size <= 0) return "bad size '" + value + "' (e.g. 100k, 500M, 1GiB, 500MB)";
       line.recordLimitBytes = *size;
       return "";
     },
     .needs = [](const CommandLine& line) -> std::string {
       // Looks only at --record being there; which sources may be recorded is left to that
       // option's own check.
       return line.recordFile.empty() ? "needs --record" : "";
     }},
    {.name = "--oscquery",
     .group = Group::Sources,
     .depth = 1,
     .help = "advertise the listener to OSCQuery-aware apps (mDNS service _oscjson._tcp through the system's "
             "responder, and an HTTP description of what it takes on the listener's address), so that they "
             "send to it; the listener must be on an interface's address (0.0.0.0 or its own)",
     .read = [](CommandLine& line, const std::string&) {
       line.oscquery = true;
       return std::string();
     },
     .needs = [](const CommandLine& line) -> std::string {
       return line.source == Source::Osc ? "" : "needs --osc";
     }},
    {.name = "--log",
     .value = "FILE|-",
     .group = Group::Sources,
     .depth = 1,
     .help = "with --osc or --replay: every message as it arrives, one line each, with its receive time, "
             "sender, address, type tags and every argument as sent (or to standard output; the summary then "
             "goes to standard error)",
     .read = [](CommandLine& line, const std::string& value) {
       line.logFile = value;
       return std::string();
     },
     .needs = NeedsOscPath,
     .writes = true},
    {.name = "--log-format",
     .value = "text|jsonl",
     .group = Group::Sources,
     .depth = 2,
     .help = "the log's lines as text (the default) or as one JSON object each",
     .read = [](CommandLine& line, const std::string& value) -> std::string {
       if (value != "text" && value != "jsonl") return "'" + value + "' is neither text nor jsonl";
       line.logJsonl = value == "jsonl";
       return "";
     },
     .needs = [](const CommandLine& line) -> std::string { return line.logFile.empty() ? "needs --log" : ""; }},
    {.name = "--filter",
     .value = "PATTERN",
     .group = Group::Sources,
     .depth = 1,
     .help = "show only what matches this OSC address pattern (* ? [abc] [!a-z] {x,y}) in the log, the "
             "window's log pane and stream list, and the report's streams; counts and fates stay whole",
     .read = [](CommandLine& line, const std::string& value) -> std::string {
       std::string error;
       // The compiled pattern is not kept. Compiling it here turns a bad pattern into a mistake in
       // the command line, and the run gets the text.
       if (!QOROscPattern::Compile(value, error)) return error;
       line.filter = value;
       return "";
     },
     .needs = NeedsOscPath},
    {.name = "--script",
     .value = "FILE",
     .group = Group::Sources,
     .help = "run a scenario script; implies --headless, virtual clock",
     .read = [](CommandLine& line, const std::string& value) {
       line.source = Source::Script;
       line.scriptFile = value;
       return std::string();
     },
     .headlessOnly = true},
    {.name = "--capture",
     .value = "IFACE",
     .group = Group::Sources,
     .help = "watch the OSC traffic to --port's ports on a network interface (lo, eth0, any) without taking the "
             "ports: the app that holds them keeps receiving every datagram. Needs the right to capture (root, or "
             "setcap cap_net_raw,cap_net_admin=eip on the program); --devices, --map, --discover, --allow and "
             "--record as with --osc",
     .read = [](CommandLine& line, const std::string& value) -> std::string {
       // Checks the form only: no blank or slash and at most 64 characters. Whether the interface
       // exists is not known at this point.
       if (value.size() > 64 || value.find_first_of(" /\t\n") != std::string::npos)
         return "'" + value + "' is no interface name (lo, eth0, any)";
       line.source = Source::Capture;
       line.captureInterface = value;
       return "";
     },
     .needs = [](const CommandLine& line) -> std::string {
       // --port is listed as a companion but a capture cannot do without it, so the source's own
       // row asks for it.
       return line.capturePorts.empty() ? "needs --port N[,N...]: the ports the app receives on" : "";
     }},
    {.name = "--replay",
     .value = "FILE",
     .group = Group::Sources,
     .help = "a pcap or pcapng capture, fed through the OSC path on the virtual clock (--devices, --allow and "
             "--discover as with --osc; --discover counts the capture's own time); headless, it runs at full "
             "speed and ends with the capture",
     .read = [](CommandLine& line, const std::string& value) {
       line.source = Source::Replay;
       line.replayFile = value;
       return std::string();
     }},
    {.name = "--port",
     .value = "N[,N...]",
     .group = Group::Sources,
     .depth = 1,
     .help = "--replay: take the UDP datagrams to port N (default: every one that looks like OSC; the run names "
             "the ports it found); --capture: the ports to watch, comma-separated",
     .read = [](CommandLine& line, const std::string& value) -> std::string {
       std::vector<int> ports;
       for (size_t at = 0;;) {
         // Takes the pieces between commas one by one and ends with the piece that has no comma
         // after it. In "9000,9001" the comma is at 4, so the second piece starts at 5 and runs to
         // the end. An empty piece, as in "9000,,9001" or after a trailing comma, fails as a bad
         // port.
         const size_t comma = value.find(',', at);
         const std::string one = value.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
         const auto parsed = ParsePort(one);
         if (!parsed || *parsed == 0) return "bad port '" + one + "' (1 to 65535)";
         // Numbers are compared, not spellings, so "9000,09000" is a repeat as well.
         if (std::find(ports.begin(), ports.end(), *parsed) != ports.end()) return "port " + one + " is given twice";
         ports.push_back(*parsed);
         if (comma == std::string::npos) break;
         at = comma + 1;
       }
       line.capturePorts = ports;
       // Set for a lone port only. A longer list leaves it alone, and the check below then refuses
       // that list for a replay.
       if (ports.size() == 1) line.replayPort = ports.front();
       return "";
     },
     .needs = [](const CommandLine& line) -> std::string {
       // A capture takes one port or several. The list cannot be empty here, because the reader
       // stores it only after reading at least one good port.
       if (line.source == Source::Capture) return "";
       if (line.source != Source::Replay) return "needs --replay or --capture";
       return line.capturePorts.size() == 1 ? "" : "takes one port with --replay";
     }},
    {.name = "--speed",
     .value = "X|max",
     .group = Group::Sources,
     .depth = 1,
     .help = "window: replay at X times the capture's pace (default 1)",
     .read = ReadSpeed,
     .needs = [](const CommandLine& line) -> std::string {
       if (line.source != Source::Replay) return NeedsReplay(line);
       // The front end is settled before this is asked, so the message also comes when a replay
       // turned headless only because there is no display.
       if (line.frontEnd != FrontEnd::Window) return "paces a replay in the window; a headless replay runs at full speed";
       return "";
     }},

    {.name = "--window",
     .group = Group::FrontEnds,
     .help = "the dialog in a desktop window (the default when a display exists)",
     .read = [](CommandLine& line, const std::string&) {
       line.frontEnd = FrontEnd::Window;
       return std::string();
     }},
    {.name = "--headless",
     .group = Group::FrontEnds,
     .help = "no window: run, then report",
     .read = [](CommandLine& line, const std::string&) {
       line.frontEnd = FrontEnd::Headless;
       return std::string();
     }},

    {.name = "--watch",
     .value = "NAME",
     .help = "once the panel is open, activate the event line whose text is NAME (as the device "
             "wrote it, or escaped as the summary prints it)",
     .read = [](CommandLine& line, const std::string& value) {
       line.watch = value;
       return std::string();
     },
     .needs = NotWithScript},
    {.name = "--for",
     .value = "DURATION",
     .help = "headless: run this long, waiting included (250ms, 1.5s, 1m30s, 2m), then press \"Close\"",
     .read = [](CommandLine& line, const std::string& value) {
       line.forMicros = CommandLine::ParseDuration(value);
       return line.forMicros ? std::string() : BadDuration(value);
     },
     .needs = NotWithScript,
     .headlessOnly = true},
    {.name = "--dump",
     .value = "FILE|-",
     .help = "write the scene dump just before \"Close\" (either front end)",
     .read = [](CommandLine& line, const std::string& value) {
       line.dumpFile = value;
       return std::string();
     },
     .needs = NotWithScript,
     .writes = true},
    {.name = "--snapshot",
     .value = "FILE",
     .help = "render the viewer to FILE (.png or .svg) just before \"Close\"",
     .read = [](CommandLine& line, const std::string& value) {
       // Stored before its ending is checked. If that fails, Parse returns with ok false, so a
       // caller must look at ok before it uses the line.
       line.snapshotFile = value;
       return PictureFile(value);
     },
     .needs = NotWithScript,
     .writes = true},
    {.name = "--report",
     .value = "FILE.json|-",
     .help = "as the run ends, write every stream's figures (count, rates, interval percentiles, stalls, drops) "
             "and the watched type's interval histogram as JSON",
     .read = [](CommandLine& line, const std::string& value) -> std::string {
       // Unlike a picture, a report may go to "-"; Settle then sees to it that no other option
       // writes there too.
       if (value != "-" && !EndsWithNoCase(value, ".json")) return "'" + value + "' is not a .json file (or - for standard output)";
       line.reportFile = value;
       return "";
     },
     .needs = NotWithScript,
     .writes = true},
    {.name = "--histogram",
     .value = "FILE",
     .help = "as the run ends, draw the watched type's interval histogram (.png or .svg)",
     .read = [](CommandLine& line, const std::string& value) {
       line.histogramFile = value;
       return PictureFile(value);
     },
     .needs = NotWithScript,
     .writes = true},
    {.name = "--plot",
     .value = "FILE",
     .help = "as the run ends, draw the watched type's values over the last 10 s, a line each (.png or .svg)",
     .read = [](CommandLine& line, const std::string& value) {
       line.plotFile = value;
       return PictureFile(value);
     },
     .needs = NotWithScript,
     .writes = true},
    {.name = "--help",
     .alias = "-h",
     .help = "print this help and exit",
     .read = [](CommandLine& line, const std::string&) {
       // An action other than Run makes Parse return right after this reader. Mistakes further
       // along are then never looked at, and unmet needs of earlier options are not reported,
       // since Settle does not run.
       line.action = CommandLine::Action::Help;
       return std::string();
     }},
    {.name = "--version",
     .help = "print the program's version and exit",
     .read = [](CommandLine& line, const std::string&) {
       line.action = CommandLine::Action::Version;
       return std::string();
     }},
};

// Matches the whole word against each name and alias. Shortened names and the form "--for=2s"
// match no row and end as unknown options. The result points into the static table, so it stays
// valid and can be compared to tell whether two words mean the same option.
const Option* FindOption(const std::string& word) {
  for (const Option& option : kOptions)
    if (word == option.name || (option.alias && word == option.alias)) return &option;
  return nullptr;
}

// One dash is not enough, which lets "-" through as the value that means standard output.
bool StartsWithDashes(const std::string& word) { return word.rfind("--", 0) == 0; }

// The options of components this build was made without, and what it lacks for each: refused,
// saying so, before anything else is made of the line. A component that can be left out of a
// build adds its options' rows here, behind its own define.
struct Lacking {
  const char* name;
  const char* lacks;
};
// The closing row of nulls keeps the array from being empty when every component is built in,
// since C++ has no arrays of length zero. LackedBy steps over it by testing the name.
const Lacking kLacking[] = {
#ifndef VRMONITOR_WITH_PCAP
    {"--record", "no captures (it was built without libpcap)"},
    {"--record-limit", "no captures (it was built without libpcap)"},
    {"--replay", "no captures (it was built without libpcap)"},
    {"--capture", "no live capture (it was built without libpcap)"},
#endif
#ifndef HAVE_OSCQUERY
    {"--oscquery", "no OSCQuery (it was built without it)"},
#endif
    {nullptr, nullptr},
};

// Gives the words that complete "this build has", or null when the build can serve the option.
const char* LackedBy(const std::string& word) {
  for (const Lacking& row : kLacking)
    if (row.name && word == row.name) return row.lacks;
  return nullptr;
}
}  // namespace

namespace {
// The pointer leads into kOptions, which outlives any parse. The value stays empty for an option
// that takes none.
struct Given {
  const Option* option;
  std::string value;
};

// What the line decides as a whole, once every option is read: the source a map alone
// implies, the front end, each option's needs, and one writer to standard output at most.
// Empty when all of it holds, else the one line that says what does not.
std::string Settle(CommandLine& line, const std::vector<Given>& given, bool sourceNamed, bool frontEndNamed,
                   bool displayAvailable) {
  // A device map alone listens where its broker says.
  if (!line.devicesFile.empty() && !sourceNamed) line.source = Source::Osc;

  // What only a headless run does (run for a while, a script) picks the headless front end
  // when none was named; named together with --window, it is a mistake. A dump, a picture and
  // the figures are left by a window as it closes too.
  const Option* headlessOnly = nullptr;
  // Remembers the first such option in the order given, so that the message below can name it.
  for (const Given& g : given)
    if (g.option->headlessOnly && !headlessOnly) headlessOnly = g.option;
  if (frontEndNamed) {
    if (line.frontEnd == FrontEnd::Window && headlessOnly)
      return std::string(headlessOnly->name) + " runs headless, not with --window";
  } else {
    // A window opens unasked only when there is a display and nothing on the line calls for a
    // headless run: "--for 2s" alone is headless even on a desktop.
    line.frontEnd = displayAvailable && !headlessOnly ? FrontEnd::Window : FrontEnd::Headless;
  }

  // Must come after the source and the front end are settled, because the checks read both. The
  // first unmet need, in the order given, is the one reported.
  for (const Given& g : given)
    if (g.option->needs)
      if (const std::string missing = g.option->needs(line); !missing.empty())
        return std::string(g.option->name) + " " + missing;

  const Given* toStandardOutput = nullptr;
  for (const Given& g : given) {
    // The mark counts as well as the value, so "-" given to --watch is just a name. With "--dump -
    // --report -" the first is remembered and the second brings the error, since their outputs
    // would run into each other.
    if (!g.option->writes || g.value != "-") continue;
    if (toStandardOutput)
      return std::string(toStandardOutput->option->name) + " - and " + g.option->name +
             " - would both write to standard output";
    toStandardOutput = &g;
  }
  return "";
}
}  // namespace

// Stops at the first mistake and returns it as one line in error, with ok false. Whether a display
// exists is passed in rather than looked up, so the same arguments and flag settle the same way on
// any machine.
ParsedCommandLine CommandLine::Parse(const std::vector<std::string>& args, bool displayAvailable) {
  ParsedCommandLine result;
  CommandLine& line = result.line;
  // Holds result by reference and returns a copy of it, so a failure also carries whatever was
  // read into the line before it.
  auto fail = [&](std::string message) {
    result.ok = false;
    result.error = std::move(message);
    return result;
  };

  line.words = args;
  std::vector<Given> given;  // in the order given, each option once
  const Option* source = nullptr;
  const Option* frontEnd = nullptr;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    // Has to come before the table lookup. These options have rows in every build, so without this
    // test one would be accepted and its missing component noticed too late.
    if (const char* lacks = LackedBy(word)) return fail(word + ": this build has " + lacks);
    const Option* option = FindOption(word);
    if (!option)
      return fail(StartsWithDashes(word) ? "unknown option '" + word + "'" : "unexpected argument '" + word + "'");
    // A repeatable option passes here, and its reader decides what a second one means.
    for (const Given& earlier : given)
      if (earlier.option == option && !option->repeatable) return fail(word + " is given twice");

    std::string value;
    if (option->value) {
      // "--watch --headless" is a forgotten value, not a watch on "--headless".
      if (i + 1 >= args.size() || args[i + 1].empty() || StartsWithDashes(args[i + 1]))
        return fail(word + " needs a value");
      // Steps over the value as well, so that the loop does not take it for the next option.
      value = args[++i];
    }
    if (option->group == Group::Sources && option->depth == 0) {
      // Comparing rows lets --osc be given again, while "--osc 9000 --replay FILE" is refused.
      // Companions such as --map have a depth above 0 and never count as a source.
      if (source && source != option) return fail(std::string("two sources: ") + source->name + " and " + word);
      source = option;
    }
    if (option->group == Group::FrontEnds) {
      // The same front end twice has already been refused as a repeat, so this is reached only
      // with two different ones.
      if (frontEnd) return fail(std::string("two front ends: ") + frontEnd->name + " and " + word);
      frontEnd = option;
    }
    // The reader's text completes a line that starts with the word as typed, as in "--discover:
    // bad duration '5'" and the examples after it.
    if (const std::string error = option->read(line, value); !error.empty()) return fail(word + ": " + error);
    // --help and --version answer at once, whatever follows them.
    if (line.action != Action::Run) {
      result.ok = true;
      return result;
    }
    given.push_back({option, std::move(value)});
  }

  // A source counts as named only when a top-level source option was met, which is what leaves a
  // lone --devices free to choose Osc.
  if (std::string error = Settle(line, given, source != nullptr, frontEnd != nullptr, displayAvailable);
      !error.empty())
    return fail(std::move(error));
  result.ok = true;
  return result;
}

namespace {
constexpr size_t kHelpColumn = 24;  // where an option's text starts
// Text wraps before this column; a single word too long for it would still be printed whole.
constexpr size_t kHelpWidth = 96;

// One option's entry: its spelling and value, then its text word-wrapped from kHelpColumn on.
std::string HelpEntry(const Option& option) {
  // Indexed by depth, and any depth above 2 uses the last indent.
  static constexpr size_t indents[] = {2, 6, 8};
  std::string entry(indents[std::min<size_t>(static_cast<size_t>(option.depth), 2)], ' ');
  if (option.alias) entry += std::string(option.alias) + ", ";
  entry += option.name;
  if (option.value) entry += std::string(" ") + option.value;
  // At least two blanks part the spelling from its text. "--osc [HOST:]PORT" ends at column 19 and
  // gets 5 blanks to reach 24. "--record-limit SIZE", indented by 8, ends at 27, so its text
  // starts at 29 and only its wrapped lines go back to 24.
  entry += entry.size() + 2 <= kHelpColumn ? std::string(kHelpColumn - entry.size(), ' ') : "  ";
  size_t column = entry.size();
  // Words are split at blanks and joined again with one each, so the table's string literals may
  // break anywhere as long as a blank stands at the joint.
  std::istringstream words(option.help);
  bool first = true;
  for (std::string word; words >> word; first = false) {
    // The 1 is the blank before the word. The first word is never moved down, so the text begins
    // beside the spelling however long that is.
    if (!first && column + 1 + word.size() > kHelpWidth) {
      entry += "\n" + std::string(kHelpColumn, ' ');
      column = kHelpColumn;
    } else if (!first) {
      entry += ' ';
      ++column;
    }
    entry += word;
    column += word.size();
  }
  return entry + "\n";
}
}  // namespace

// Goes through kOptions once for each group, so a row's group and its place in the table decide
// where it is printed. A companion must therefore stand right below the option it serves, or the
// indent would put it under the wrong one.
std::string CommandLine::Usage() {
  static const std::pair<Group, const char*> groups[] = {
      {Group::Sources, "SOURCE (one of)"}, {Group::FrontEnds, "FRONT END (one of)"}, {Group::Options, "OPTIONS"}};
  std::string text = "usage: vrmonitor [SOURCE] [FRONT END] [OPTIONS]\n";
  for (const auto& [group, title] : groups) {
    text += std::string("\n") + title + "\n";
    for (const Option& option : kOptions)
      if (option.group == group) text += HelpEntry(option);
  }
  // The ports, examples and exit statuses are fixed text and not made from the table, so a renamed
  // option has to be changed here by hand as well.
  return text +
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
         "  vrmonitor --capture lo --port 9000,9001 --map trackers\n"
         "  vrmonitor --osc 9000 --osc 9001 --discover 3s\n"
         "  vrmonitor --osc 9002 --forward 127.0.0.1:9000\n"
         "  vrmonitor --devices platform/osc/maps/osc-trackers.json --headless --for 1m30s --dump scene.json\n"
         "\n"
         "EXIT STATUS\n"
         "  0 done, 1 failure, 2 a mistake in the command line, a script or a map\n";
}
