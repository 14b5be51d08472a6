#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct ParsedCommandLine;

// What a person asked of vrmonitor, checked. Parsing never touches the outside world: whether a
// display exists is passed in, so that the choice of front end can be tested.
struct CommandLine {
  enum class Source { Simulate, Osc, Script, Replay, Capture };
  enum class FrontEnd { Window, Headless };
  enum class Action { Run, Help, Version };

  Action action = Action::Run;
  Source source = Source::Simulate;
  FrontEnd frontEnd = FrontEnd::Headless;

  // --osc [HOST:]PORT and its companions.
  std::string oscHost = "127.0.0.1";
  int oscPort = 0;
  // False when the listening address comes from the device map's broker (--devices alone).
  bool oscGiven = false;
  std::string devicesFile;
  std::string mapName;  // --map: "vmc" or "trackers"; empty for none
  std::optional<std::int64_t> discoverMicros;
  std::optional<int> discoverMax;  // --discover-max: the most event types made from the traffic
  std::vector<std::string> allow;  // numeric IP addresses, checked; empty: the map's list
  bool oscquery = false;           // --oscquery: advertise the listener by OSCQuery
  // Every --osc in the order given (the first is also oscHost and oscPort, and the panel's
  // broker), each with the --allow and --forward given after it.
  struct Listener {
    std::string host;
    int port = 0;
    std::optional<std::vector<std::string>> allow;  // replaces the run's list for this one
    std::string forward;                            // HOST:PORT, empty for none
  };
  std::vector<Listener> listeners;

  std::string scriptFile;

  // --replay FILE and its companions (--devices and --allow as with --osc).
  std::string replayFile;
  std::optional<int> replayPort;  // empty: every datagram that looks like OSC
  double replaySpeed = 1;         // the window's pace; 0 for as fast as possible

  // --capture IFACE with --port N[,N...] (--devices, --map, --discover, --allow and --record as
  // with --osc).
  std::string captureInterface;
  std::vector<int> capturePorts;  // --port's list, in the order given, each once

  // The words of the command line as given, for a message that suggests another command.
  std::vector<std::string> words;

  // --record FILE ("-" is standard output) with --osc.
  std::string recordFile;
  std::int64_t recordLimitBytes = std::int64_t{1} << 30;

  // --log FILE ("-" is standard output), its form, and --filter's address pattern (checked;
  // empty for none), with --osc or --replay.
  std::string logFile;
  bool logJsonl = false;
  std::string filter;

  std::string watch;
  std::optional<std::int64_t> forMicros;
  std::string dumpFile;  // "-" is standard output
  std::string snapshotFile;
  std::string reportFile;     // --report: every stream's figures as JSON, as the run ends
  std::string histogramFile;  // --histogram: the watched type's intervals, .png or .svg
  std::string plotFile;       // --plot: the watched type's values over the last seconds, .png or .svg

  // The duration of a headless live run without --for.
  static constexpr std::int64_t DefaultRunMicros = 5'000'000;

  // args excludes the program's name.
  static ParsedCommandLine Parse(const std::vector<std::string>& args, bool displayAvailable);
  // DISPLAY or WAYLAND_DISPLAY set and not empty.
  static bool DisplayAvailable();
  // "500ms", "5s", "2m", "1.5s", "1m30s" in microseconds: numbers (with a fraction if need be)
  // each followed by its unit, units from the largest down; nothing for anything else.
  static std::optional<std::int64_t> ParseDuration(const std::string& text);
  // "100k", "500M", "1G" (and KiB, MiB, GiB: powers of 1024), "500MB" (KB, MB, GB: powers
  // of 1000), or plain bytes; nothing for anything else.
  static std::optional<std::int64_t> ParseSize(const std::string& text);

  static std::string Usage();
};

struct ParsedCommandLine {
  bool ok = false;
  CommandLine line;
  std::string error;  // one line, without the program's name, when !ok
};
