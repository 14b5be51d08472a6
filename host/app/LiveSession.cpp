#include "LiveSession.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>

#include "EventSource.h"
#include "PanelScene.h"
#include "QORDialog.h"
#include "QORDialogThread.h"
#include "QORDlgDialog.h"
#include "QORSafeText.h"
#include "QORVRMonitorPanel.h"
#include "QORVRService.h"
#include "QORViewerPicture.h"
#include "SceneDump.h"

namespace {
constexpr int ExitDone = 0;
constexpr int ExitMistake = 2;
constexpr std::chrono::seconds StatusPeriod(1);

volatile std::sig_atomic_t interrupted = 0;

bool IsLive(const QORDlgDialog* dialog) {
  const auto& live = QORDlgDialog::Instances();
  return dialog && std::find(live.begin(), live.end(), dialog) != live.end();
}

RunSummary::Traffic TrafficOf(const EventSource& source) {
  const auto counters = source.GetCounters();
  const auto stats = QORVRService::Get().GetStats();
  RunSummary::Traffic traffic;
  traffic.received = counters.received;
  traffic.delivered = stats.delivered;
  traffic.queueFull = stats.dropped;
  traffic.notAllowed = counters.notAllowed;
  traffic.unknownAddress = counters.unknownAddress;
  traffic.malformed = counters.malformed;
  traffic.oversized = counters.oversized;
  traffic.kernel = counters.kernelDropped;
  return traffic;
}

bool WriteDump(const std::string& file, std::ostream& out, std::string* error) {
  if (file == "-") {
    SceneDump::Write(out);
    out << "\n";
    out.flush();
    if (!out) *error = "cannot write to standard output";
    return static_cast<bool>(out);
  }
  std::ofstream stream(file, std::ios::binary | std::ios::trunc);
  if (stream) {
    SceneDump::Write(stream);
    stream << "\n";
    stream.close();
  }
  if (!stream) {
    *error = "cannot write '" + file + "'";
    return false;
  }
  return true;
}
}  // namespace

LiveSession::LiveSession(const CommandLine& line, EventSource& source, std::ostream& out, std::ostream& err)
    : line_(line), source_(source), out_(out), err_(err) {}

LiveSession::~LiveSession() {
  QORDialogThread& loop = QORDialogThread::Get();
  if (IsLive(panel_)) {
    QORVRMonitorPanel* panel = panel_;
    loop.RunCallback([panel] { panel->PressOK(); });
  }
  if (parent_) loop.RunCallback([parent = parent_] { parent->RequestDelayedDestruction(); });
  loop.RunUntilIdle();
}

void LiveSession::End() { QORDialogThread::Get().Quit(); }

void LiveSession::Interrupt() {
  interrupted = 1;
  QORDialogThread::Get().Quit();  // a store and a write: safe in a signal handler
}

bool LiveSession::Interrupted() { return interrupted != 0; }

int LiveSession::Run(const Hooks& hooks) {
  QORDialogThread& loop = QORDialogThread::Get();
  loop.BindToCurrentThread();

  EventSource::StartContext context;
  context.notice = [this](const std::string& text) {
    err_ << "vrmonitor: " << text << "\n";
    err_.flush();
  };
  context.interrupted = [] { return Interrupted(); };
  std::string error;
  if (!source_.Start(context, &error)) {
    err_ << "vrmonitor: " << QORSafeText(error) << "\n";
    return ExitMistake;
  }
  summary_.source = source_.Describe();

  parent_ = new QORDialog(nullptr, "vrmonitor");
  panel_ = new QORVRMonitorPanel(parent_, "VRMonitor");
  if (!line_.watch.empty() && !PanelScene(panel_).ActivateEventLine(line_.watch)) {
    source_.Stop();
    err_ << "vrmonitor: --watch: no event line '" << QORSafeText(line_.watch) << "'\n";
    return ExitMistake;
  }
  opened_ = true;
  loop.RunUntilIdle();
  if (hooks.panelOpened) hooks.panelOpened(panel_);

  // The run is over when --for has passed, a signal or the front end asked (End), or the
  // panel went by itself.
  std::vector<int> timers;
  // A headless replay ends with its capture instead.
  const bool headlessReplay = line_.frontEnd == CommandLine::FrontEnd::Headless && line_.source == CommandLine::Source::Replay;
  if ((line_.frontEnd == CommandLine::FrontEnd::Headless && !headlessReplay) || line_.forMicros) {
    const std::int64_t micros = line_.forMicros.value_or(CommandLine::DefaultRunMicros);
    timers.push_back(loop.AddTimer(std::chrono::microseconds(micros), [] { End(); }));
  }
  if (hooks.status) {
    hooks.status(TrafficOf(source_).Compact());
    timers.push_back(loop.AddTimer(StatusPeriod, [this, &hooks] { hooks.status(TrafficOf(source_).Compact()); },
                                   StatusPeriod));
  }
  const int ended = loop.AddIdleHandler([this] {
    if (!IsLive(panel_)) End();
    return false;
  });
  // Interrupted while the source was starting (a discovery, say): report at once.
  if (!Interrupted()) loop.Run();
  loop.RemoveIdleHandler(ended);
  for (int id : timers) loop.CancelTimer(id);

  // What the run leaves behind is the scene as it stands once the last pushed events are in:
  // stop the source, deliver, then look.
  source_.Stop();
  loop.RunUntilIdle();
  const bool left = LeaveFigures();
  if (IsLive(panel_)) {
    QORVRMonitorPanel* panel = panel_;
    loop.RunCallback([panel] { panel->PressOK(); });
    loop.RunUntilIdle();
  }
  const RunSummary::Traffic traffic = TrafficOf(source_);
  // The first event of the watched type starts the clock; every later one is an interval.
  summary_.intervals = std::max<std::int64_t>(traffic.delivered - 1, 0);
  summary_.traffic = traffic;
  return left ? ExitDone : ExitMistake;
}

bool LiveSession::LeaveFigures() {
  QORVRMonitorPanel* panel = IsLive(panel_) ? panel_ : nullptr;
  summary_.Capture(QORVRService::Get(), panel, line_.watch);
  bool ok = true;
  std::string error;
  if (!line_.dumpFile.empty() && !WriteDump(line_.dumpFile, out_, &error)) {
    err_ << "vrmonitor: --dump: " << error << "\n";
    ok = false;
  }
  if (!line_.snapshotFile.empty()) {
    if (!panel) {
      err_ << "vrmonitor: --snapshot: the panel was closed before the picture could be taken\n";
      ok = false;
    } else if (!QORViewerPicture::Render(panel->GetViewer(), line_.snapshotFile, &error)) {
      err_ << "vrmonitor: --snapshot: " << error << "\n";
      ok = false;
    }
  }
  return ok;
}
