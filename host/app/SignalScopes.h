#pragma once
#include <signal.h>

#include <iterator>

// What the signals do while a live run lasts; each scope puts back what it found.
//
// InterruptScope: Ctrl-C, a terminate request or a hang-up ends the run as "Close" would, so
// the run still leaves its dump, picture and summary. The handler only flags the run and rings
// the dialog thread's doorbell; the loop does the rest.
class InterruptScope {
 public:
  InterruptScope();
  ~InterruptScope();
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;

 private:
  static constexpr int Signals[] = {SIGINT, SIGTERM, SIGHUP};
  struct sigaction previous_[std::size(Signals)] {};
};

// PipeSignalIgnored: a reader of standard output that leaves makes the next write there fail
// (EPIPE) and say so in one line, as a full disk does, instead of ending the run without its
// summary.
class PipeSignalIgnored {
 public:
  PipeSignalIgnored();
  ~PipeSignalIgnored();
  PipeSignalIgnored(const PipeSignalIgnored&) = delete;
  PipeSignalIgnored& operator=(const PipeSignalIgnored&) = delete;

 private:
  struct sigaction previous_ {};
};
