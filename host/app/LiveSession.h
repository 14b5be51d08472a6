#pragma once
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>

#include "app/CommandLine.h"
#include "app/EventSource.h"
#include "dialog/QORDialogListener.h"
#include "app/RunSummary.h"

class QORDialog;
class QORVRMonitorPanel;

// The dialog thread's side of a live run, from the source's start to the panel's end: starts
// the source, opens the panel under a parent dialog of its own, activates --watch, runs the
// dialog thread's loop until the run is over (--for, "Close", a signal, the window), then stops
// the source, delivers what was pushed, leaves the dump and the picture asked for, presses
// "Close" and gathers the summary. Every step runs on the thread that calls Run, which becomes
// the dialog thread: the main thread headless, a thread of its own beside a window.
//
// Ending is asked for with End (from any thread, through the loop). A session that ends by
// itself ("Close" pressed inside the panel, a window that posted PressOK) still leaves its
// figures, because the front end's close goes through End first.
class LiveSession final : private QORDialogListener {
 public:
  struct Hooks {
    // On the dialog thread, once the panel is open and --watch activated: the window is made
    // from here (null panel never).
    std::function<void(QORVRMonitorPanel* panel)> panelOpened;
    // On the dialog thread, once a second while the loop runs: the traffic, for a status line.
    std::function<void(const std::string& status)> status;
    // On the dialog thread, for every line the source has for the person while it starts
    // (where it listens, that it waits, how the listening goes), as standard error has it.
    std::function<void(const std::string& line)> notice;
  };

  LiveSession(const CommandLine& line, EventSource& source, std::ostream& out, std::ostream& err);
  ~LiveSession();
  LiveSession(const LiveSession&) = delete;
  LiveSession& operator=(const LiveSession&) = delete;

  // Runs the whole session on the calling thread; returns the exit status.
  int Run(const Hooks& hooks);
  // Ends the loop: the session then leaves its figures and closes the panel. Any thread.
  static void End();
  // Asks the session to listen again and open a new panel on what it heard, watching the same
  // type again if it is still there (sources that build their catalogue from the traffic
  // only). Any thread.
  static void Rescan();
  bool CanRescan() const;
  // True once a signal asked the run to end; async-signal-safe to set.
  static void Interrupt();
  static bool Interrupted();
  // How many ending signals the program has had so far (a write that waits gives up once it grows).
  static int EndingSignals();
  // Whether an ending signal came after the run's end began (it leaves its files then): what
  // still waits to be written gives way to it.
  static bool SignalledSinceTheEnd();

  // Dialog thread: the source's event types' OSC addresses by name, as the catalogue stands now.
  std::map<std::string, std::string> Addresses() const { return source_.Addresses(); }
  // --filter's pattern, empty for none.
  const std::string& Filter() const { return line_.filter; }

  const RunSummary& Summary() const { return summary_; }
  // Whether the panel was opened: a run that never got so far has nothing to report.
  bool Opened() const { return opened_; }
  // A window over a source of OSC messages shows them in its log pane.
  bool HasLogPane() const {
    return line_.frontEnd == CommandLine::FrontEnd::Window &&
           (line_.source == CommandLine::Source::Osc || line_.source == CommandLine::Source::Replay);
  }

 private:
  bool LeaveFigures();
  void NarrowStreams();
  void DialogEnded(QORDialog* dialog) override;
  void PressClose();
  // A new panel under parent_, watching watch if it names an event line; false when it does not.
  // sayWhichLine: when watch matches one line raw and another in its escaped form, one line on
  // the error stream says which is watched.
  bool OpenPanel(const std::string& watch, bool sayWhichLine = false);
  void RescanNow();

  const CommandLine& line_;
  EventSource& source_;
  std::ostream& out_;
  std::ostream& err_;
  QORDialog* parent_ = nullptr;
  QORVRMonitorPanel* panel_ = nullptr;  // null once the panel ended
  RunSummary summary_;
  bool opened_ = false;
  EventSource::StartContext context_;
  const Hooks* hooks_ = nullptr;
};
