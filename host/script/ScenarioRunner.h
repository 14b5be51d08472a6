#pragma once
#include <ostream>
#include <string>

#include "script/ScenarioScript.h"

class QOR2DAnnotationTextRep;
class QOR2DBagRep;
class QORDialog;
class QORVRMonitorPanel;

// Runs scenario scripts headless on the virtual clock, as a host application would drive the
// panel: it declares the catalogue, creates the panel under a parent dialog of its own,
// activates lines and presses "Close" through the dialog thread's callbacks, and feeds device
// events through the VR device service. Dumps go to out; the one line of an error goes to err.
//
// The runner owns its parent dialog and, until "Close" is pressed, the panel it opened. Each
// run starts afresh (catalogue emptied, clock at 1000 s 0 us); the panel of a finished run
// stays open until the next run or the runner's destruction, which closes it and ends the
// parent dialog, so that no framework object outlives the runner.
class ScenarioRunner {
 public:
  static constexpr int Success = 0;
  static constexpr int Failure = 2;

  ScenarioRunner(std::ostream& out, std::ostream& err);
  ~ScenarioRunner();
  ScenarioRunner(const ScenarioRunner&) = delete;
  ScenarioRunner& operator=(const ScenarioRunner&) = delete;

  // Each returns Success, or Failure after writing one "NAME:LINE: what" line to err; the
  // lines before a failing one have run, none after it.
  int RunFile(const std::string& path);
  int RunText(const std::string& text, const std::string& name);
  int Run(const ScenarioScript& script);

  // The panel while it is open, else null.
  QORVRMonitorPanel* GetPanel() const;

 private:
  enum class Stage { Declaring, Open, Closed };
  // When a command may run: before open, while the panel is open, or at any time.
  enum class When { Declaring, PanelOpen, Anytime };
  // One command's work: empty when it ran, else what stopped it.
  using Handler = std::string (ScenarioRunner::*)(const ScenarioCommand& command);
  struct Step {
    ScenarioCommand::Kind kind;
    When when;
    Handler run;
  };
  static const Step* StepFor(ScenarioCommand::Kind kind);  // null for a kind it lacks

  void Begin();
  void Finish();
  bool Execute(const ScenarioCommand& command, std::string* reason);
  std::string Refusal(When when) const;

  std::string Driver(const ScenarioCommand& command);
  std::string Event(const ScenarioCommand& command);
  std::string Broker(const ScenarioCommand& command);
  std::string Open(const ScenarioCommand& command);
  std::string Activate(const ScenarioCommand& command);
  std::string ActivateLine(const ScenarioCommand& command);
  std::string Send(const ScenarioCommand& command);
  std::string Idle(const ScenarioCommand& command);
  std::string Wait(const ScenarioCommand& command);
  std::string Clock(const ScenarioCommand& command);
  std::string Perf(const ScenarioCommand& command);
  std::string FailSubscribe(const ScenarioCommand& command);
  std::string Close(const ScenarioCommand& command);
  std::string Dump(const ScenarioCommand& command);
  std::string Snapshot(const ScenarioCommand& command);

  std::ostream& out_;
  std::ostream& err_;
  QORDialog* host_ = nullptr;
  QORVRMonitorPanel* panel_ = nullptr;
  Stage stage_ = Stage::Declaring;
  std::string note_;  // a line for the person about the command just run, not an error
};

// What the vrmonitor program's --script runs: the whole file, then everything ended.
int RunScenarioFile(const std::string& path, std::ostream& out, std::ostream& err);
