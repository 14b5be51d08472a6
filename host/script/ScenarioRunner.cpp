/*
 * Carries out a parsed script against the panel and the VR service. Run ends what an earlier run
 * left, resets the service and the clock, then hands each command to Execute, which looks up its
 * step, checks that the stage allows it and calls its handler. A handler answers with an empty
 * string or with what stopped it, and the first such text ends the run. The service, the clock and
 * the dialog thread are shared by the whole process, so the runs of two runners must not be
 * interleaved.
 */
#include "script/ScenarioRunner.h"

#include <algorithm>
#include <iterator>
#include <cerrno>
#include <cstring>
#include <map>
#include <sstream>
#include <limits>

#include "vis/QOR2DAnnotationTextRep.h"
#include "vis/QOR2DBagRep.h"
#include "script/PanelScene.h"
#include "text/QORClosestNames.h"
#include "dialog/QORDialog.h"
#include "dialog/QORDialogThread.h"
#include "base/QORInputFile.h"
#include "vis/QORManipulator.h"
#include "base/QOROutputFile.h"
#include "text/QORSafeText.h"
#include "base/QORTransactionTime.h"
#include "vr/QORVRDeviceEvent.h"
#include "QORVRMonitorPanel.h"
#include "vr/QORVRService.h"
#include "qtfront/QtFront.h"
#include "script/SceneDump.h"

namespace {
using Kind = ScenarioCommand::Kind;

constexpr QORTimeValue kStartTime{1000, 0};

std::string Describe(const QORTimeValue& t) {
  return std::to_string(t.seconds) + " s " + std::to_string(t.microseconds) + " us";
}
}  // namespace

ScenarioRunner::ScenarioRunner(std::ostream& out, std::ostream& err) : out_(out), err_(err) {}

ScenarioRunner::~ScenarioRunner() { Finish(); }

// Must follow Finish, as it does in Run: it overwrites host_ without ending the dialog that was
// there.
void ScenarioRunner::Begin() {
  QORVRService::Get().ResetCatalogue();
  QORTransactionTime::UseVirtualClock(kStartTime);
  // Made before the first line runs, so that object counts in dumps are stable from line 1.
  host_ = new QORDialog(nullptr, "Host");
  stage_ = Stage::Declaring;
}

// Ends the child before the parent: the panel is closed through its own button and the loop is
// drained before the host is asked to go. With nothing open both halves are skipped, so it can be
// called before the first run and after the last.
void ScenarioRunner::Finish() {
  QORDialogThread& loop = QORDialogThread::Get();
  if (QORVRMonitorPanel* panel = GetPanel()) {
    loop.RunCallback([panel] { panel->PressOK(); });
    loop.RunUntilIdle();
  }
  panel_ = nullptr;
  if (host_) {
    host_->RequestDelayedDestruction();
    host_ = nullptr;
    loop.RunUntilIdle();
  }
  // The service outlives the run, so a fail-subscribe that the script left on is taken back here.
  QORVRService::Get().SetFailSubscribe(false);
}

QORVRMonitorPanel* ScenarioRunner::GetPanel() const {
  if (!panel_ || panel_->IsDestructionRequested()) return nullptr;
  return QORDlgDialog::IsLive(panel_) ? panel_ : nullptr;
}

int ScenarioRunner::RunFile(const std::string& path) {
  std::string text, reason;
  if (!QORInputFile::Read(path, ScenarioScript::MaxFileSize, &text, &reason)) {
    err_ << QORSafeText(path) << ": cannot read the script: " << reason << '\n';
    return Failure;
  }
  return RunText(text, path);
}

int ScenarioRunner::RunText(const std::string& text, const std::string& name) {
  return Run(ScenarioScript::Parse(text, name));
}

int ScenarioRunner::Run(const ScenarioScript& script) {
  Finish();
  Begin();
  for (const ScenarioCommand& command : script.GetCommands()) {
    std::string reason;
    if (!Execute(command, &reason)) {
      err_ << script.FormatError(command.line, reason) << '\n';
      return Failure;
    }
    // A note has the form of an error line but does not stop the run or change its result.
    if (!note_.empty()) {
      err_ << script.FormatError(command.line, note_) << '\n';
      note_.clear();
    }
  }
  if (const auto& error = script.GetError()) {
    err_ << script.FormatError(error->line, error->message) << '\n';
    return Failure;
  }
  return Success;
}

const ScenarioRunner::Step* ScenarioRunner::StepFor(Kind kind) {
  using R = ScenarioRunner;
  static constexpr Step steps[] = {
      {Kind::Driver, When::Declaring, &R::Driver},
      {Kind::Event, When::Declaring, &R::Event},
      {Kind::Broker, When::Declaring, &R::Broker},
      {Kind::Open, When::Anytime, &R::Open},
      {Kind::Activate, When::PanelOpen, &R::Activate},
      {Kind::ActivateLine, When::PanelOpen, &R::ActivateLine},
      {Kind::Send, When::Anytime, &R::Send},
      {Kind::Idle, When::Anytime, &R::Idle},
      {Kind::Wait, When::Anytime, &R::Wait},
      {Kind::Clock, When::Anytime, &R::Clock},
      {Kind::Perf, When::PanelOpen, &R::Perf},
      {Kind::FailSubscribe, When::Anytime, &R::FailSubscribe},
      {Kind::Close, When::PanelOpen, &R::Close},
      {Kind::Dump, When::Anytime, &R::Dump},
      {Kind::Snapshot, When::PanelOpen, &R::Snapshot},
  };
  // Walks the kinds from 0 to Snapshot, so it relies on Snapshot being the last enumerator and on
  // values without gaps. A new kind belongs before Snapshot, or this bound must move with it; the
  // build then fails until the kind has its row.
  static_assert(
      [] {
        for (int k = 0; k <= static_cast<int>(Kind::Snapshot); ++k)
          if (std::count_if(std::begin(steps), std::end(steps), [k](const Step& s) { return s.kind == Kind(k); }) != 1)
            return false;
        return true;
      }(),
      "every kind of command has one step");
  for (const Step& step : steps)
    if (step.kind == kind) return &step;
  return nullptr;
}

// The stage is checked before the handler is called, which is what lets the handlers marked
// PanelOpen use GetPanel() without testing it for null. The command word is put before the text
// here, so handlers leave it out.
bool ScenarioRunner::Execute(const ScenarioCommand& command, std::string* reason) {
  const Step* step = StepFor(command.kind);
  std::string why = step ? Refusal(step->when) : "the runner has no step for this command";
  if (why.empty()) why = (this->*step->run)(command);
  if (why.empty()) return true;
  *reason = command.word + ": " + why;
  return false;
}

std::string ScenarioRunner::Refusal(When when) const {
  switch (when) {
    case When::Declaring:
      return stage_ == Stage::Declaring ? "" : "declarations come before open";
    case When::PanelOpen:
      if (stage_ == Stage::Declaring) return "the panel is not open yet";
      // The stage changes to Closed only through the script's close; a panel that is going away
      // for another reason still has the stage Open, and the second test catches it.
      if (stage_ == Stage::Closed || !GetPanel()) return "the panel is closed";
      return "";
    case When::Anytime:
      return "";
  }
  return "";
}

namespace {
// Activates the event line a script's activate names: the raw text first, then its escaped form; passedOver names a line that matched only in its
// escaped form when another matched as given.
bool ActivateNamed(const PanelScene& scene, const std::string& name, std::string* passedOver) {
  return scene.ActivateEventLine(name, passedOver);
}

// "; closest: "A", "B"" for a name no event line reads, or nothing when none is near.
std::string ClosestHint(const PanelScene& scene, const std::string& name) {
  // Closest as a person reads the names, escaped, for what they typed may be either form.
  std::vector<std::string> shown;
  // Leads from the escaped form, which is compared, back to the raw text, which Quote needs
  // because it escapes by itself: an escaped name would be escaped twice. When two lines share an
  // escaped form, emplace keeps the first one's text.
  std::map<std::string, std::string> raw;
  for (const PanelScene::CatalogueLine& line : scene.Catalogue())
    if (line.event) raw.emplace(shown.emplace_back(QORSafeText(line.text)), line.text);
  std::string hint;
  for (const std::string& near : QORClosestNames::Find(name, shown))
    hint += (hint.empty() ? "; closest: " : ", ") + ScenarioScript::Quote(raw[near]);
  return hint;
}
}  // namespace

std::string ScenarioRunner::Driver(const ScenarioCommand& command) {
  if (!QORVRService::Get().AddDriver(command.id, QORString(command.text)))
    return "driver " + std::to_string(command.id) + " is already declared";
  return "";
}

std::string ScenarioRunner::Event(const ScenarioCommand& command) {
  QORVRService& service = QORVRService::Get();
  // Looked up first so that a missing driver gets a message of its own; a refusal by AddEventType
  // is then reported as a repeated type.
  if (!service.FindDriver(command.id)) return "no driver " + std::to_string(command.id) + " is declared";
  if (!service.AddEventType(command.id, QORVRDeviceEvent(QORString(command.text), command.doubles, command.integers,
                                                        command.booleans)))
    return "the event type " + ScenarioScript::Quote(command.text) + " is already declared";
  return "";
}

std::string ScenarioRunner::Broker(const ScenarioCommand& command) {
  QORVRService::Get().SetBroker(QORUnicodeString(command.text), command.number);
  return "";
}

std::string ScenarioRunner::Open(const ScenarioCommand& command) {
  // The step table lists open as Anytime because it does its own refusing, with a message for each
  // stage. The stage moves one way, from Declaring to Open to Closed, until the next run.
  if (stage_ == Stage::Open) return "the panel is already open";
  if (stage_ == Stage::Closed) return "the panel was closed; a script opens it once";
  QORDialogThread& loop = QORDialogThread::Get();
  loop.RunCallback([&] { panel_ = new QORVRMonitorPanel(host_, QORString(command.text)); });
  loop.RunUntilIdle();
  stage_ = Stage::Open;
  return "";
}

std::string ScenarioRunner::Activate(const ScenarioCommand& command) {
  const PanelScene scene(GetPanel());
  std::string passedOver;
  if (!ActivateNamed(scene, command.text, &passedOver))
    return "no event line reads " + ScenarioScript::Quote(command.text) + ClosestHint(scene, command.text);
  if (!passedOver.empty())
    note_ = "activate: two lines match: " + ScenarioScript::Quote(command.text) + " (its text as given) and " +
            ScenarioScript::Quote(passedOver) + " (in its escaped form); activated " + ScenarioScript::Quote(command.text);
  // Drains the loop so that a dump on the next line shows what the activation led to.
  QORDialogThread::Get().RunUntilIdle();
  return "";
}

std::string ScenarioRunner::ActivateLine(const ScenarioCommand& command) {
  const PanelScene scene(GetPanel());
  // The parser admits no number below 1, so the cast keeps the value and a refusal means that the
  // number is past the last line.
  if (!scene.ActivateLine(static_cast<size_t>(command.number)))
    return "line " + std::to_string(command.number) + " is beyond the catalogue (" +
           std::to_string(scene.Catalogue().size()) + " lines)";
  QORDialogThread::Get().RunUntilIdle();
  return "";
}

// Does not run the loop, unlike activate or wait: several events can be pushed in a row before an
// idle, or another command that drains it, lets the panel work. The values are not compared here
// with the sizes that the event type declared.
std::string ScenarioRunner::Send(const ScenarioCommand& command) {
  QORVRService& service = QORVRService::Get();
  if (!service.FindEventType(command.text))
    return "no event type " + ScenarioScript::Quote(command.text) + " is declared";
  QORVRDeviceEvent event;
  event.SetEventName(QORString(command.text));
  event.Doubles() = command.doubleValues;
  event.Integers() = command.integerValues;
  event.Booleans() = command.booleanValues;
  service.Push(event);
  return "";
}

std::string ScenarioRunner::Idle(const ScenarioCommand&) {
  QORDialogThread::Get().RunUntilIdle();
  return "";
}

std::string ScenarioRunner::Wait(const ScenarioCommand& command) {
  // The wait is subtracted from the clock's end instead of being added to the present, so the sum
  // cannot overflow: the longest wait the parser admits, 2147483647000 ms, is about 2.1e18 ns, and
  // 64 bits hold about 9.2e18. From the start at 1000 s, a wait of 2147482647000 ms reaches
  // 2147483647 s and is accepted, while one of 1000 ms more is refused.
  constexpr std::int64_t kClockEnd = QORTimeValue{std::numeric_limits<std::int32_t>::max(), 999'999}.ToNanos();
  const std::int64_t step = command.milliseconds * 1000;  // microseconds
  if (QORTransactionTime::Now().ToNanos() > kClockEnd - step * QORTimeValue::NanosPerMicro)
    return "the clock would run past its end";
  QORTransactionTime::AdvanceVirtualTime(step);
  QORDialogThread::Get().RunUntilIdle();
  return "";
}

// Moves the clock only; unlike wait, it leaves running the loop to a later command.
std::string ScenarioRunner::Clock(const ScenarioCommand& command) {
  const QORTimeValue when{command.seconds, command.microseconds};
  const QORTimeValue now = QORTransactionTime::Now();
  if (!QORTransactionTime::SetVirtualTime(when))
    return Describe(when) + " is before the clock's present time, " + Describe(now);
  return "";
}

std::string ScenarioRunner::Perf(const ScenarioCommand& command) {
  // The callback captures the pointer and the number by value, so it depends neither on the
  // command nor on this function's locals.
  QORVRMonitorPanel* panel = GetPanel();
  const float value = command.perf;
  QORDialogThread::Get().RunCallback([panel, value] { panel->AddPerfPoint(value); });
  return "";
}

std::string ScenarioRunner::FailSubscribe(const ScenarioCommand& command) {
  QORVRService::Get().SetFailSubscribe(command.on);
  return "";
}

std::string ScenarioRunner::Close(const ScenarioCommand&) {
  QORVRMonitorPanel* panel = GetPanel();
  QORDialogThread& loop = QORDialogThread::Get();
  loop.RunCallback([panel] { panel->PressOK(); });
  loop.RunUntilIdle();
  // Dropped once the loop has drained, so that Finish does not press the button a second time; the
  // host stays until then.
  panel_ = nullptr;
  stage_ = Stage::Closed;
  return "";
}

std::string ScenarioRunner::Dump(const ScenarioCommand& command) {
  // A dump nobody received is a failure like any other: the run says so and stops.
  std::string why;
  // An empty text means that no FILE was given, since the parser refuses an empty one; the
  // messages below rest on the same rule.
  if (SceneDump::Save(command.text.empty() ? "-" : command.text, out_, &why)) return "";
  if (command.text.empty()) return "standard output: " + why;
  return "cannot write " + ScenarioScript::Quote(command.text) + ": " + why;
}

std::string ScenarioRunner::Snapshot(const ScenarioCommand& command) {
  QORNavigation2DViewer* viewer = GetPanel()->GetViewer();
  if (!viewer) return "the panel has no viewer";
  std::string error;
  // Asked for only when a snapshot is taken, so a script without one runs where the Qt front end
  // is not installed.
  QtFront* front = QtFront::Load(&error);
  if (!front) return error;
  if (!front->RenderViewer(viewer, command.text, &error))
    return error.empty() ? "cannot render " + ScenarioScript::Quote(command.text) : error;
  return "";
}

int RunScenarioFile(const std::string& path, std::ostream& out, std::ostream& err) {
  ScenarioRunner runner(out, err);
  return runner.RunFile(path);
}
