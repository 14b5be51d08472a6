#include "script/ScenarioRunner.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <sstream>
#include <limits>

#include "vis/QOR2DAnnotationTextRep.h"
#include "vis/QOR2DBagRep.h"
#include "script/PanelScene.h"
#include "osc/QORClosestNames.h"
#include "dialog/QORDialog.h"
#include "dialog/QORDialogThread.h"
#include "base/QORInputFile.h"
#include "vis/QORManipulator.h"
#include "base/QOROutputFile.h"
#include "osc/QORSafeText.h"
#include "base/QORTransactionTime.h"
#include "vr/QORVRDeviceEvent.h"
#include "QORVRMonitorPanel.h"
#include "vr/QORVRService.h"
#include "qt/QORViewerPicture.h"
#include "script/SceneDump.h"

namespace {
using Kind = ScenarioCommand::Kind;

constexpr QORTimeValue kStartTime{1000, 0};

std::int64_t ToMicros(const QORTimeValue& t) { return std::int64_t{t.seconds} * 1000000 + t.microseconds; }

std::string Describe(const QORTimeValue& t) {
  return std::to_string(t.seconds) + " s " + std::to_string(t.microseconds) + " us";
}
}  // namespace

ScenarioRunner::ScenarioRunner(std::ostream& out, std::ostream& err) : out_(out), err_(err) {}

ScenarioRunner::~ScenarioRunner() { Finish(); }

void ScenarioRunner::Begin() {
  QORVRService::Get().ResetCatalogue();
  QORTransactionTime::UseVirtualClock(kStartTime);
  // Made before the first line runs, so that object counts in dumps are stable from line 1.
  host_ = new QORDialog(nullptr, "Host");
  stage_ = Stage::Declaring;
}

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

bool ScenarioRunner::NeedPanel(const ScenarioCommand& command, std::string* reason) const {
  if (stage_ == Stage::Declaring) {
    *reason = command.word + ": the panel is not open yet";
    return false;
  }
  if (stage_ == Stage::Closed || !GetPanel()) {
    *reason = command.word + ": the panel is closed";
    return false;
  }
  return true;
}

// The catalogue as a person sees it: the groups under the root whose label stands at x 0
// (drivers) or x 5 (event types), top line first.

bool ScenarioRunner::Execute(const ScenarioCommand& command, std::string* reason) {
  QORVRService& service = QORVRService::Get();
  QORDialogThread& loop = QORDialogThread::Get();
  const auto fail = [&](const std::string& what) {
    *reason = command.word + ": " + what;
    return false;
  };
  const bool declaration = command.kind == Kind::Driver || command.kind == Kind::Event || command.kind == Kind::Broker;
  if (declaration && stage_ != Stage::Declaring) return fail("declarations come before open");

  switch (command.kind) {
    case Kind::Driver:
      if (!service.AddDriver(command.id, QORString(command.text)))
        return fail("driver " + std::to_string(command.id) + " is already declared");
      return true;

    case Kind::Event:
      if (!service.FindDriver(command.id)) return fail("no driver " + std::to_string(command.id) + " is declared");
      if (!service.AddEventType(command.id, QORVRDeviceEvent(QORString(command.text), command.doubles,
                                                            command.integers, command.booleans)))
        return fail("the event type " + ScenarioScript::Quote(command.text) + " is already declared");
      return true;

    case Kind::Broker:
      service.SetBroker(QORUnicodeString(command.text), command.number);
      return true;

    case Kind::Open:
      if (stage_ == Stage::Open) return fail("the panel is already open");
      if (stage_ == Stage::Closed) return fail("the panel was closed; a script opens it once");
      loop.RunCallback([&] { panel_ = new QORVRMonitorPanel(host_, QORString(command.text)); });
      loop.RunUntilIdle();
      stage_ = Stage::Open;
      return true;

    case Kind::Activate: {
      if (!NeedPanel(command, reason)) return false;
      // Read off the drawing as the host reads it: the raw text first, then its escaped form.
      const PanelScene scene(GetPanel());
      std::string passedOver;
      if (scene.ActivateEventLine(command.text, &passedOver)) {
        if (!passedOver.empty())
          note_ = "activate: two lines match: " + ScenarioScript::Quote(command.text) + " (its text as given) and " +
                  ScenarioScript::Quote(passedOver) + " (in its escaped form); activated " +
                  ScenarioScript::Quote(command.text);
        loop.RunUntilIdle();
        return true;
      }
      // Closest as a person reads the names, escaped, for what they typed may be either form.
      std::vector<std::string> shown;
      std::map<std::string, std::string> raw;
      for (const PanelScene::CatalogueLine& line : scene.Catalogue())
        if (line.event) raw.emplace(shown.emplace_back(QORSafeText(line.text)), line.text);
      std::string closest;
      for (const std::string& name : QORClosestNames::Find(command.text, shown))
        closest += (closest.empty() ? "; closest: " : ", ") + ScenarioScript::Quote(raw[name]);
      return fail("no event line reads " + ScenarioScript::Quote(command.text) + closest);
    }

    case Kind::ActivateLine: {
      if (!NeedPanel(command, reason)) return false;
      const PanelScene scene(GetPanel());
      if (!scene.ActivateLine(static_cast<size_t>(command.number)))
        return fail("line " + std::to_string(command.number) + " is beyond the catalogue (" +
                    std::to_string(scene.Catalogue().size()) + " lines)");
      loop.RunUntilIdle();
      return true;
    }

    case Kind::Send: {
      if (!service.FindEventType(command.text))
        return fail("no event type " + ScenarioScript::Quote(command.text) + " is declared");
      QORVRDeviceEvent event;
      event.SetEventName(QORString(command.text));
      event.Doubles() = command.doubleValues;
      event.Integers() = command.integerValues;
      event.Booleans() = command.booleanValues;
      service.Push(event);
      return true;
    }

    case Kind::Idle:
      loop.RunUntilIdle();
      return true;

    case Kind::Wait: {
      constexpr std::int64_t kClockEnd = std::int64_t{std::numeric_limits<std::int32_t>::max()} * 1000000 + 999999;
      const std::int64_t step = command.milliseconds * 1000;
      if (ToMicros(QORTransactionTime::Now()) > kClockEnd - step) return fail("the clock would run past its end");
      QORTransactionTime::AdvanceVirtualTime(step);
      loop.RunUntilIdle();
      return true;
    }

    case Kind::Clock: {
      const QORTimeValue when{command.seconds, command.microseconds};
      const QORTimeValue now = QORTransactionTime::Now();
      if (!QORTransactionTime::SetVirtualTime(when))
        return fail(Describe(when) + " is before the clock's present time, " + Describe(now));
      return true;
    }

    case Kind::Perf: {
      if (!NeedPanel(command, reason)) return false;
      QORVRMonitorPanel* panel = GetPanel();
      const float value = command.perf;
      loop.RunCallback([panel, value] { panel->AddPerfPoint(value); });
      return true;
    }

    case Kind::FailSubscribe:
      service.SetFailSubscribe(command.on);
      return true;

    case Kind::Close: {
      if (!NeedPanel(command, reason)) return false;
      QORVRMonitorPanel* panel = GetPanel();
      loop.RunCallback([panel] { panel->PressOK(); });
      loop.RunUntilIdle();
      panel_ = nullptr;
      stage_ = Stage::Closed;
      return true;
    }

    case Kind::Dump: {
      // A dump nobody received is a failure like any other: the run says so and stops.
      std::string why;
      if (SceneDump::Save(command.text.empty() ? "-" : command.text, out_, &why)) return true;
      if (command.text.empty()) return fail("standard output: " + why);
      return fail("cannot write " + ScenarioScript::Quote(command.text) + ": " + why);
    }

    case Kind::Snapshot: {
      if (!NeedPanel(command, reason)) return false;
      QORNavigation2DViewer* viewer = GetPanel()->GetViewer();
      std::string error;
      if (!viewer) return fail("the panel has no viewer");
      if (!QORViewerPicture::Render(viewer, command.text, &error))
        return fail(error.empty() ? "cannot render " + ScenarioScript::Quote(command.text) : error);
      return true;
    }
  }
  return true;
}

int RunScenarioFile(const std::string& path, std::ostream& out, std::ostream& err) {
  ScenarioRunner runner(out, err);
  return runner.RunFile(path);
}
