#include "app/SignalScopes.h"

#include "app/LiveSession.h"

InterruptScope::InterruptScope() {
  struct sigaction action {};
  action.sa_handler = [](int) { LiveSession::Interrupt(); };
  sigemptyset(&action.sa_mask);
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
