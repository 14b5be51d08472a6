/*
 * Turns the program's arguments into an exit status: a line that does not parse ends at once with
 * ExitMistake, and a good one prints help or the version, or runs a scenario file or a live
 * session.
 */
#include "app/MonitorRun.h"

#include "app/ExitStatus.h"
#include "app/LiveRun.h"
#include "text/QORSafeText.h"
#include "script/ScenarioRunner.h"

#ifndef VRMONITOR_VERSION
// Without a version from the build, --version prints "vrmonitor unknown".
#define VRMONITOR_VERSION "unknown"
#endif

int RunMonitor(const CommandLine& line, std::ostream& out, std::ostream& err, const MonitorHooks* hooks) {
  switch (line.action) {
    case CommandLine::Action::Help:
      out << CommandLine::Usage();
      return ExitDone;
    case CommandLine::Action::Version:
      out << "vrmonitor " << VRMONITOR_VERSION << "\n";
      return ExitDone;
    case CommandLine::Action::Run:
      break;
  }
  // Only Run gets here, so help and version never look at the source. A script run is not given
  // the hooks.
  if (line.source == CommandLine::Source::Script) return RunScenarioFile(line.scriptFile, out, err);
  return RunLive(line, out, err, hooks);
}

int RunMonitorCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                      const MonitorHooks* hooks) {
  const ParsedCommandLine parsed = CommandLine::Parse(args, CommandLine::DisplayAvailable());
  if (!parsed.ok) {
    err << "vrmonitor: " << QORSafeText(parsed.error) << "\n";
    return ExitMistake;
  }
  return RunMonitor(parsed.line, out, err, hooks);
}
