#include "app/SourceFactory.h"

#include "app/LiveOscSource.h"
#include "app/LogPaneFeed.h"
#include "app/PortInUse.h"
#include "app/SimulatedSource.h"
#ifdef VRMONITOR_WITH_PCAP
#include "app/LiveCaptureSource.h"
#include "app/ReplaySource.h"
#endif

namespace {
// --log and --filter, as the OSC path's sources take them.
// A window's log pane is fed by the same log, with a file or without.
std::optional<MessageLog::Settings> LogSettings(const CommandLine& line) {
  const bool pane = line.frontEnd == CommandLine::FrontEnd::Window;
  if (line.logFile.empty() && !pane) return std::nullopt;
  MessageLog::Settings log;
  if (pane) {
    LogPaneFeed::Get().Reset();
    log.pane = [](const std::string& lines, std::int64_t) { LogPaneFeed::Get().Put(lines); };
    log.paneLetGo = [](std::int64_t lines) { LogPaneFeed::Get().LetGo(lines); };
  }
  log.path = line.logFile;
  log.form = line.logJsonl ? QOROscLogLine::Form::Jsonl : QOROscLogLine::Form::Text;
  std::string error;
  if (!line.filter.empty()) log.filter = QOROscPattern::Compile(line.filter, error);  // checked as the line was read
  return log;
}

// What a socket's and a capture's sources both take: the catalogue, the run's length, the files.
void ListeningSettings(const CommandLine& line, OscListeningSource::Listening& into) {
  into.devicesFile = line.devicesFile;
  into.mapName = line.mapName;
  into.discoverMicros = line.discoverMicros;
  if (line.discoverMax) into.discoverMax = *line.discoverMax;
  if (!line.allow.empty()) into.allow = line.allow;
  // A headless run ends on its own, so waiting for a sender must end with it.
  if (line.frontEnd == CommandLine::FrontEnd::Headless)
    into.runMicros = line.forMicros.value_or(CommandLine::DefaultRunMicros);
  into.recordFile = line.recordFile;
  into.recordLimitBytes = line.recordLimitBytes;
  into.log = LogSettings(line);
}
}  // namespace

std::unique_ptr<EventSource> MakeLiveSource(const CommandLine& line, std::string* error) {
  switch (line.source) {
    case CommandLine::Source::Simulate:
      return std::make_unique<SimulatedSource>();
    case CommandLine::Source::Osc: {
      LiveOscSource::Settings settings;
      settings.listeners.clear();
      for (const CommandLine::Listener& given : line.listeners)
        settings.listeners.push_back({given.host, given.port, given.allow, given.forward});
      // Without --osc, the device map's broker says where.
      if (settings.listeners.empty()) settings.listeners.push_back({std::nullopt, std::nullopt, std::nullopt, {}});
      ListeningSettings(line, settings);
      settings.oscquery = line.oscquery;
      // Another app on the port is the usual reason it cannot be listened on: the error then
      // says how to watch beside it or in line.
      return WithPortInUseHint(line, std::make_unique<LiveOscSource>(std::move(settings)));
    }
    case CommandLine::Source::Replay: {
#ifndef VRMONITOR_WITH_PCAP
      // The command line refuses --replay in a build without captures; said again here for a
      // line made some other way.
      if (error) *error = "--replay: this build has no captures (it was built without libpcap)";
      return nullptr;
#else
      // Only the window replays at a pace; headless, the capture runs at full speed and its
      // end is the run's.
      const bool window = line.frontEnd == CommandLine::FrontEnd::Window;
      ReplaySource::Settings settings;
      settings.file = line.replayFile;
      settings.port = line.replayPort;
      settings.devicesFile = line.devicesFile;
      if (!line.allow.empty()) settings.allow = line.allow;
      settings.discoverMicros = line.discoverMicros;
      if (line.discoverMax) settings.discoverMax = *line.discoverMax;
      settings.speed = window ? line.replaySpeed : 0;
      settings.endWithCapture = !window;
      settings.log = LogSettings(line);
      return std::make_unique<ReplaySource>(std::move(settings));
#endif
    }
    case CommandLine::Source::Capture: {
#ifndef VRMONITOR_WITH_PCAP
      if (error) *error = "--capture: this build has no live capture (it was built without libpcap)";
      return nullptr;
#else
      LiveCaptureSource::Settings settings;
      settings.interfaceName = line.captureInterface;
      settings.ports = line.capturePorts;
      ListeningSettings(line, settings);
      return std::make_unique<LiveCaptureSource>(std::move(settings));
#endif
    }
    case CommandLine::Source::Script:
      break;
  }
  if (error) *error = "a script is not a live source";
  return nullptr;
}
