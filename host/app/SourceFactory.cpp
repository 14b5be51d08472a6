#include "SourceFactory.h"

#include "SimulatedSource.h"

std::unique_ptr<EventSource> MakeLiveSource(const CommandLine& line, std::string* error) {
  switch (line.source) {
    case CommandLine::Source::Simulate:
      return std::make_unique<SimulatedSource>();
    case CommandLine::Source::Osc:
      if (error) *error = "OSC input is not built yet";
      return nullptr;
    case CommandLine::Source::Script:
      break;
  }
  if (error) *error = "a script is not a live source";
  return nullptr;
}
