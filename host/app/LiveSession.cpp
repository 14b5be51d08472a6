#include "app/LiveSession.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <sstream>

#ifdef _WIN32
#include <io.h>
#define isatty _isatty
#define STDERR_FILENO 2
#else
#include <unistd.h>
#endif

#include <iostream>

#include "script/ClosestLines.h"
#include "app/EventSource.h"
#include "app/ExitStatus.h"
#include "script/PanelScene.h"
#include "dialog/QORDialog.h"
#include "dialog/QORDialogThread.h"
#include "base/QOROutputFile.h"
#include "text/QORSafeText.h"
#include "QORVRMonitorPanel.h"
#include "vr/QORVRService.h"
#include "qtfront/QtFront.h"
#include "script/SceneDump.h"
#include "app/StreamReport.h"
#include "osc/QOROscPattern.h"

namespace {
constexpr std::chrono::seconds StatusPeriod(1);

// Set by a signal handler on whichever thread took the signal and read on the dialog thread:
// a sig_atomic_t serves one thread only, a lock-free atomic serves both.
std::atomic<bool> interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free);
std::atomic<int> endingSignals{0};  // lock-free, so a signal handler may add to it
std::atomic<int> signalsAtTheEnd{-1};  // endingSignals as the run's end began; -1 while it runs
static_assert(std::atomic<int>::is_always_lock_free);
LiveSession* running = nullptr;  // the session whose loop runs, for Rescan's task

// The type the panel watches as the run ends (a window's user may have changed it), as the
// service's subscription of the panel says, else the one --watch asked for.
std::string WatchedAtTheEnd(QORVRMonitorPanel* panel, const std::string& asked) {
  const std::string watched = panel ? PanelScene(panel).Watched() : std::string();
  return watched.empty() ? asked : watched;
}
}  // namespace

LiveSession::LiveSession(const CommandLine& line, EventSource& source, std::ostream& out, std::ostream& err)
    : line_(line), source_(source), out_(out), err_(err) {}

LiveSession::~LiveSession() {
  QORDialogThread& loop = QORDialogThread::Get();
  PressClose();
  if (panel_) panel_->RemoveListener(this);
  if (parent_) loop.RunCallback([parent = parent_] { parent->RequestDelayedDestruction(); });
  loop.RunUntilIdle();
}

void LiveSession::DialogEnded(QORDialog* dialog) {
  if (dialog != panel_) return;
  panel_ = nullptr;
  // However the panel went ("Close" inside it), the run is over; when the session closes it
  // itself, the loop has already stopped.
  if (QORDialogThread::Get().IsRunning()) End();
}

void LiveSession::PressClose() {
  if (!panel_) return;
  QORDialogThread& loop = QORDialogThread::Get();
  QORVRMonitorPanel* panel = panel_;
  loop.RunCallback([panel] { panel->PressOK(); });
  loop.RunUntilIdle();
}

void LiveSession::End() { QORDialogThread::Get().Quit(); }

void LiveSession::Interrupt() {
  interrupted.store(true, std::memory_order_release);
  endingSignals.fetch_add(1, std::memory_order_relaxed);
  QORDialogThread::Get().Quit();  // a store and a write: safe in a signal handler
}

bool LiveSession::Interrupted() { return interrupted.load(std::memory_order_acquire); }

int LiveSession::EndingSignals() { return endingSignals.load(std::memory_order_relaxed); }

bool LiveSession::SignalledSinceTheEnd() {
  const int atTheEnd = signalsAtTheEnd.load(std::memory_order_relaxed);
  return atTheEnd >= 0 && EndingSignals() > atTheEnd;
}

void LiveSession::Rescan() {
  QORDialogThread::Get().Post([] {
    if (running) running->RescanNow();
  });
}

bool LiveSession::CanRescan() const { return source_.CanRescan(); }

void LiveSession::RescanNow() {
  if (!panel_ || !source_.CanRescan()) return;
  const std::string watched = WatchedAtTheEnd(panel_, line_.watch);
  // The old panel goes as "Close" takes it; its window learns that and closes.
  if (hooks_ && hooks_->status) hooks_->status("rescanning: listening again");
  QORVRMonitorPanel* old = panel_;
  old->RemoveListener(this);
  panel_ = nullptr;
  old->PressOK();
  std::string error;
  if (!source_.Rescan(context_, &error)) {
    if (!error.empty()) err_ << "vrmonitor: rescan: " << QORSafeText(error) << "\n";
    End();
    return;
  }
  // The same stream again if it is still there; the new panel opens either way.
  OpenPanel(watched);
  if (hooks_ && hooks_->panelOpened) hooks_->panelOpened(panel_);
}

bool LiveSession::OpenPanel(const std::string& watch, bool sayWhichLine) {
  panel_ = new QORVRMonitorPanel(parent_, "VRMonitor");
  panel_->AddListener(this);
  std::string passedOver;
  if (!watch.empty() && !PanelScene(panel_).ActivateEventLine(watch, &passedOver)) return false;
  if (sayWhichLine && !passedOver.empty())
    err_ << "vrmonitor: --watch: two lines match: '" << QORSafeText(watch) << "' (its text as given) and '"
         << QORSafeText(passedOver) << "' (in its escaped form); watching '" << QORSafeText(watch) << "'\n";
  return true;
}

int LiveSession::Run(const Hooks& hooks) {
  QORDialogThread& loop = QORDialogThread::Get();
  loop.BindToCurrentThread();
  // An earlier session's end is not this one's; a signal from now on is.
  loop.ForgetQuit();
  if (Interrupted()) loop.Quit();

  hooks_ = &hooks;
  const std::int64_t failedBefore = loop.FailedCallbacks();
  EventSource::StartContext& context = context_;
  context.notice = [this](const std::string& text) {
    err_ << "vrmonitor: " << text << "\n";
    err_.flush();
    if (hooks_ && hooks_->notice) hooks_->notice(text);
  };
  // A signal, or the front end asking the run to end (a window closed while a rescan listens).
  context.interrupted = [] { return Interrupted() || QORDialogThread::Get().QuitRequested(); };
  context.endingSignals = [] { return EndingSignals(); };
  // A line refreshed in place, where a person watches a terminal.
  if (&err_ == &std::cerr && isatty(STDERR_FILENO))
    context.progress = [this](const std::string& text) {
      err_ << "\r\033[K" << (text.empty() ? "" : "vrmonitor: " + text);
      err_.flush();
      if (!text.empty() && hooks_ && hooks_->notice) hooks_->notice(text);
    };
  // --for bounds the whole run, the source's waiting included.
  const auto runStarted = std::chrono::steady_clock::now();
  std::string error;
  if (!source_.Start(context, &error)) {
    err_ << "vrmonitor: " << QORSafeText(error) << "\n";
    return ExitMistake;
  }
  summary_.source = source_.Describe();

  parent_ = new QORDialog(nullptr, "vrmonitor");
  if (!OpenPanel(line_.watch, true)) {
    source_.Stop();
    err_ << "vrmonitor: --watch: no event line '" << QORSafeText(line_.watch) << "'"
         << ClosestEventLines(panel_, line_.watch) << source_.UnknownWatchHint() << "\n";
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
    const auto started = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - runStarted);
    const std::int64_t micros =
        std::max<std::int64_t>(0, line_.forMicros.value_or(CommandLine::DefaultRunMicros) - started.count());
    timers.push_back(loop.AddTimer(std::chrono::microseconds(micros), [] { End(); }));
  }
  if (hooks.status) {
    auto report = [this, &hooks] { hooks.status(RunSummary::TrafficLine(source_.GetCounters())); };
    report();
    timers.push_back(loop.AddTimer(StatusPeriod, report, StatusPeriod));
  }
  // Interrupted while the source was starting (a discovery, say): report at once.
  running = this;
  signalsAtTheEnd.store(-1, std::memory_order_relaxed);
  if (!Interrupted()) loop.Run();
  running = nullptr;
  signalsAtTheEnd.store(EndingSignals(), std::memory_order_relaxed);
  for (int id : timers) loop.CancelTimer(id);

  // What the run leaves behind is the scene as it stands once the last pushed events are in:
  // stop the source, deliver, then look.
  source_.Stop();
  loop.RunUntilIdle();
  const bool left = LeaveFigures();
  const bool recorded = !source_.OutputFailed();
  PressClose();
  const QORTrafficRecord traffic = source_.GetCounters();
  summary_.traffic = traffic;
  summary_.failedCallbacks = loop.FailedCallbacks() - failedBefore;
  return left && recorded && !source_.Failed() ? ExitDone : ExitFailed;
}

// --filter shows only the streams whose address matches; what they count stays as it is.
void LiveSession::NarrowStreams() {
  if (line_.filter.empty()) return;
  std::string error;
  const auto pattern = QOROscPattern::Compile(line_.filter, error);
  if (!pattern) return;  // checked as the command line was read
  const std::map<std::string, std::string> addresses = source_.Addresses();
  std::erase_if(summary_.streams, [&](const RunSummary::StreamRow& s) {
    const auto found = addresses.find(s.name);
    return found == addresses.end() || !pattern->Matches(found->second);
  });
  summary_.filter = line_.filter;
}

bool LiveSession::LeaveFigures() {
  QORVRMonitorPanel* panel = panel_;
  const std::string watched = WatchedAtTheEnd(panel_, line_.watch);
  bool ok = true;
  std::string error;
  // Each file that cannot be left says so in one line; the others are still left.
  auto failed = [&](const char* option, const std::string& reason) {
    err_ << "vrmonitor: " << option << ": " << QORSafeText(reason) << "\n";
    ok = false;
  };
  if (!line_.dumpFile.empty() && !SceneDump::Save(line_.dumpFile, out_, &error))
    failed("--dump", (line_.dumpFile == "-" ? "standard output: " : "cannot write " + line_.dumpFile + ": ") + error);
  if (!line_.snapshotFile.empty()) {
    if (!panel)
      failed("--snapshot", "the panel was closed before the picture could be taken");
    else if (QtFront* front = QtFront::Load(&error); !front || !front->RenderViewer(panel->GetViewer(), line_.snapshotFile, &error))
      failed("--snapshot", error);
  }
  // After the picture, which was the largest thing alive: the summary's copy of a large
  // catalogue need not be held beside it.
  summary_.Capture(QORVRService::Get(), panel, watched);
  summary_.CaptureStreams(QORVRService::Get(), watched);
  summary_.severalListeners = source_.ListenerCount() > 1;
  // A stream's listener is read by the table where several listeners feed it, and by the
  // report; else it would be a node per declared type made beside every row, at the run's peak.
  if (summary_.severalListeners || !line_.reportFile.empty()) summary_.listeners = source_.StreamListeners();
  NarrowStreams();
  // The source has stopped and everything is delivered: the totals are those of the streams.
  summary_.traffic = source_.GetCounters();
  if (!line_.reportFile.empty() && !StreamReport::Write(summary_, line_.reportFile, out_, &error)) failed("--report", error);
  if (!line_.histogramFile.empty()) {
    QORStreamStats::Snapshot nothing;
    QtFront* front = QtFront::Load(&error);
    if (!front || !front->RenderHistogram(summary_.watchedStream.value_or(nothing), line_.histogramFile, &error))
      failed("--histogram", error);
  }
  if (!line_.plotFile.empty()) {
    // The last ten seconds up to now, on the clock the type's events were timed by.
    const std::optional<QORValueTrace::Window> values = QORVRService::Get().GetTrace().Read(watched);
    const std::int64_t end = values ? values->newest + (summary_.watchedStream ? summary_.watchedStream->sinceLast.value_or(0) : 0) : 0;
    QtFront* front = QtFront::Load(&error);
    if (!front || !front->RenderPlot(values, watched, end, line_.plotFile, &error)) failed("--plot", error);
  }
  return ok;
}
