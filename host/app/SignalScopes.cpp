/*
 * Installs, for as long as a scope object lives, process-wide handlers that turn console events or
 * POSIX signals into LiveSession::Interrupt, or that ignore SIGPIPE. Constructors install and
 * destructors undo, so overlapping scopes must end in reverse order. On Windows, scope and handler
 * also share one event object, through which the destructor tells a waiting close handler that the
 * run is over.
 */
#include "app/SignalScopes.h"

#include "app/LiveSession.h"

#ifdef _WIN32
#include <windows.h>

namespace {
// Set while a scope lasts: the console's close waits for it to be set again.
HANDLE runEnded = nullptr;

BOOL WINAPI OnConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      LiveSession::Interrupt();
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // The process ends as this returns: give the run the time to leave its files.
      LiveSession::Interrupt();
      if (runEnded) WaitForSingleObject(runEnded, 4500);
      return TRUE;
    default:
      return FALSE;
  }
}
}  // namespace

InterruptScope::InterruptScope() {
  if (!runEnded) runEnded = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // The handle is kept from scope to scope, still set by the last one's end; without the reset, a
  // close during this run would not wait.
  if (runEnded) ResetEvent(runEnded);
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

InterruptScope::~InterruptScope() {
  SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
  if (runEnded) SetEvent(runEnded);
}

PipeSignalIgnored::PipeSignalIgnored() {}

PipeSignalIgnored::~PipeSignalIgnored() {}
#else
InterruptScope::InterruptScope() {
  struct sigaction action {};
  action.sa_handler = [](int) { LiveSession::Interrupt(); };
  sigemptyset(&action.sa_mask);
  // Restartable system calls that the signal interrupts resume instead of failing with EINTR.
  action.sa_flags = SA_RESTART;
  for (size_t i = 0; i < std::size(Signals); ++i) sigaction(Signals[i], &action, &previous_[i]);
}

InterruptScope::~InterruptScope() {
  for (size_t i = 0; i < std::size(Signals); ++i) sigaction(Signals[i], &previous_[i], nullptr);
}

PipeSignalIgnored::PipeSignalIgnored() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, &previous_);
}

PipeSignalIgnored::~PipeSignalIgnored() { sigaction(SIGPIPE, &previous_, nullptr); }
#endif
