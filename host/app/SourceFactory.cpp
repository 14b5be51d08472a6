#include "SourceFactory.h"

#include "OscSource.h"
#include "SimulatedSource.h"

std::unique_ptr<EventSource> MakeLiveSource(const CommandLine& line, std::string* error) {
  switch (line.source) {
    case CommandLine::Source::Simulate:
      return std::make_unique<SimulatedSource>();
    case CommandLine::Source::Osc: {
      OscSource::Settings settings;
      settings.host = line.oscHost;
      settings.port = line.oscPort;
      settings.devicesFile = line.devicesFile;
      settings.discoverMicros = line.discoverMicros;
      if (!line.allow.empty()) settings.allow = line.allow;
      return std::make_unique<OscSource>(std::move(settings));
    }
    case CommandLine::Source::Script:
      break;
  }
  if (error) *error = "a script is not a live source";
  return nullptr;
}
