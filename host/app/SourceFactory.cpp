#include "app/SourceFactory.h"

#include "app/LiveOscSource.h"
#include "app/ReplaySource.h"
#include "app/SimulatedSource.h"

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
      settings.devicesFile = line.devicesFile;
      settings.mapName = line.mapName;
      settings.discoverMicros = line.discoverMicros;
      if (line.discoverMax) settings.discoverMax = *line.discoverMax;
      if (!line.allow.empty()) settings.allow = line.allow;
      // A headless run ends on its own, so waiting for a sender must end with it.
      if (line.frontEnd == CommandLine::FrontEnd::Headless)
        settings.runMicros = line.forMicros.value_or(CommandLine::DefaultRunMicros);
      settings.recordFile = line.recordFile;
      settings.recordLimitBytes = line.recordLimitBytes;
      return std::make_unique<LiveOscSource>(std::move(settings));
    }
    case CommandLine::Source::Replay: {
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
      return std::make_unique<ReplaySource>(std::move(settings));
    }
    case CommandLine::Source::Script:
      break;
  }
  if (error) *error = "a script is not a live source";
  return nullptr;
}
