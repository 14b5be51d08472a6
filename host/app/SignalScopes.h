#pragma once
#ifndef _WIN32
#include <signal.h>
#endif

#include <iterator>

// What the signals do while a live run lasts; each scope puts back what it found.
//
// InterruptScope: Ctrl-C, a terminate request or a hang-up ends the run as "Close" would, so
// the run still leaves its dump, picture and summary. The handler only flags the run and rings
// the dialog thread's doorbell; the loop does the rest. On Windows the same comes from the
// console's Ctrl-C, Ctrl-Break and close (SetConsoleCtrlHandler, on a thread of the system's):
// a console's close ends the process once its handler returns, so the handler holds it until
// the scope ends (the run has left its files) or the system's grace of five seconds is nearly
// spent.
class InterruptScope {
 public:
  InterruptScope();
  ~InterruptScope();
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;

 private:
#ifndef _WIN32
  static constexpr int Signals[] = {SIGINT, SIGTERM, SIGHUP};
  struct sigaction previous_[std::size(Signals)] {};
#endif
};

// PipeSignalIgnored: a reader of standard output that leaves makes the next write there fail
// (EPIPE) and say so in one line, as a full disk does, instead of ending the run without its
// summary. Windows has no such signal: a write to a pipe nobody reads just fails there.
class PipeSignalIgnored {
 public:
  PipeSignalIgnored();
  ~PipeSignalIgnored();
  PipeSignalIgnored(const PipeSignalIgnored&) = delete;
  PipeSignalIgnored& operator=(const PipeSignalIgnored&) = delete;

 private:
#ifndef _WIN32
  struct sigaction previous_ {};
#endif
};
