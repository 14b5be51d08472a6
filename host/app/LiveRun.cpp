#include "app/LiveRun.h"

#include <memory>
#include <span>
#include <string>
#include <utility>

#include "app/ExitStatus.h"
#include "app/LiveSession.h"
#include "app/MonitorRun.h"
#include "app/SignalScopes.h"
#include "app/SourceFactory.h"
#include "app/WindowRun.h"
#include "base/QOROutputFile.h"
#include "base/QORTransactionTime.h"
#include "dialog/QORDialogThread.h"
#include "qtfront/QtFront.h"
#include "text/QORSafeText.h"
#include "vr/QORVRService.h"

namespace {
using Output = std::pair<const char*, std::string>;  // the option and the file it names

// Two options that name one file: the second to be written would replace the first.
bool NoFileNamedTwice(std::span<const Output> outputs, std::ostream& err) {
  for (size_t i = 0; i < outputs.size(); ++i)
    for (size_t j = i + 1; j < outputs.size(); ++j) {
      const std::string& a = outputs[i].second;
      const std::string& b = outputs[j].second;
      if (a.empty() || b.empty() || (a == "-") != (b == "-") || (a != "-" && !QOROutputFile::SameFile(a, b))) continue;
      err << "vrmonitor: " << outputs[i].first << " and " << outputs[j].first << " name the same file ("
          << (a == "-" ? std::string("standard output") : QORSafeText(a)) << "): one would replace the other\n";
      return false;
    }
  return true;
}

// A capture is streamed, to a FIFO as well, not written whole: the recorder checks its own file
// when it opens it.
bool EveryFileWritable(std::span<const Output> outputs, std::ostream& err) {
  std::string error;
  for (const auto& [option, file] : outputs) {
    if (file.empty() || file == "-" || option == std::string("--record") || option == std::string("--log") || QOROutputFile::Check(file, &error)) continue;
    err << "vrmonitor: " << option << ": " << QORSafeText(file) << ": " << error << "\n";
    return false;
  }
  return true;
}

// Where the run will leave its files is checked before it starts, not found wrong at its end.
bool OutputsUsable(const CommandLine& line, std::ostream& err) {
  const Output outputs[] = {
      {"--dump", line.dumpFile},          {"--snapshot", line.snapshotFile}, {"--report", line.reportFile},
      {"--histogram", line.histogramFile}, {"--record", line.recordFile},
      {"--log", line.logFile},            {"--plot", line.plotFile}};
  return NoFileNamedTwice(outputs, err) && EveryFileWritable(outputs, err);
}

int RunSession(LiveSession& session, QtFront* front, bool headless, const MonitorHooks* hooks) {
  if (!headless) return front->RunWindow(WindowSession::Of(session), hooks);
  LiveSession::Hooks sessionHooks;
  if (hooks && hooks->panelOpened) sessionHooks.panelOpened = hooks->panelOpened;
  return session.Run(sessionHooks);
}

// With a capture or a dump on standard output, the summary keeps out of its way.
int WriteSummary(const CommandLine& line, const LiveSession& session, std::ostream& out, std::ostream& err,
                 int status) {
  std::ostream& summary = line.recordFile == "-" || line.dumpFile == "-" || line.reportFile == "-" || line.logFile == "-" ? err : out;
  session.Summary().Write(summary);
  std::string error;
  if (!QOROutputFile::Flush(summary, &error)) {
    err << "vrmonitor: standard output: " << error << "\n";
    return ExitFailed;
  }
  return status;
}

// The option that needs the Qt front end, if any: a headless run without pictures loads none
// of Qt, and one that needs it learns before its source starts that it cannot have it.
const char* NeedsQt(const CommandLine& line) {
  if (line.frontEnd != CommandLine::FrontEnd::Headless) return "the window";
  if (!line.snapshotFile.empty()) return "--snapshot";
  if (!line.histogramFile.empty()) return "--histogram";
  if (!line.plotFile.empty()) return "--plot";
  return nullptr;
}
}  // namespace

int RunLive(const CommandLine& line, std::ostream& out, std::ostream& err, const MonitorHooks* hooks) {
  if (!OutputsUsable(line, err)) return ExitMistake;
  const bool headless = line.frontEnd == CommandLine::FrontEnd::Headless;
  std::string error;
  QtFront* front = nullptr;
  if (const char* option = NeedsQt(line); option && !(front = QtFront::Load(&error))) {
    err << "vrmonitor: " << option << ": " << error << "\n";
    return ExitMistake;
  }
  std::unique_ptr<EventSource> source = MakeLiveSource(line, &error);
  if (!source) {
    err << "vrmonitor: " << QORSafeText(error) << "\n";  // a map's names are quoted raw
    return ExitMistake;
  }

  std::unique_ptr<QtFront::Application> application;
  if (front && !(application = front->OpenApplication(headless, &error))) {
    err << "vrmonitor: " << error << "\n";
    return ExitFailed;
  }

  QORTransactionTime::UseMonotonicClock();
  QORVRService::Get().ResetCatalogue();
  InterruptScope interrupt;
  PipeSignalIgnored pipeSignal;
  LiveSession session(line, *source, out, err);
  const int status = RunSession(session, front, headless, hooks);
  // Back on this thread: the dialog thread's objects are gone, and what is left to deliver or
  // destroy is done here.
  QORDialogThread::Get().BindToCurrentThread();
  QORDialogThread::Get().RunUntilIdle();
  if (!session.Opened()) return status;
  return WriteSummary(line, session, out, err, status);
}
