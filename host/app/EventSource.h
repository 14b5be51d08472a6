#pragma once
#include <cstdint>
#include <string>

// Where a live run's events come from: the simulated devices, or a socket. A source declares
// its catalogue and broker in the VR device service, then pushes events into it as they come,
// from the Qt event loop of the dialog thread (or from a thread of its own: Push is safe from
// any). The run owns the source; Stop ends every push before the panel closes, so that the
// scene a run leaves behind is the one it reports.
class EventSource {
 public:
  struct Counters {
    std::int64_t received = 0;  // events the source handed to the service
    std::int64_t rejected = 0;  // input it could not use (bad packets, unknown senders)
  };

  virtual ~EventSource() = default;

  // How the summary names it, e.g. "simulated devices".
  virtual std::string Describe() const = 0;
  // Declares the catalogue and the broker and begins to push. Runs on the dialog thread with
  // the Qt application made and before the panel opens; a source that discovers its catalogue
  // may run the Qt loop here while it listens. False, with a one-line reason, when it cannot.
  virtual bool Start(std::string* error) = 0;
  // No push after this returns. Harmless when not started or already stopped.
  virtual void Stop() = 0;
  virtual Counters GetCounters() const = 0;
};
