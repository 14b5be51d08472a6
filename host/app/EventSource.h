#pragma once
#include <cstddef>
#include <functional>
#include <map>
#include <string>

#include "vr/QORTrafficRecord.h"

// Where a live run's events come from: the simulated devices, or a socket. A source declares
// its catalogue and broker in the VR device service, then pushes events into it as they come,
// from the Qt event loop of the dialog thread (or from a thread of its own: Push is safe from
// any). The run owns the source; Stop ends every push before the panel closes, so that the
// scene a run leaves behind is the one it reports.
class EventSource {
 public:
  // What the run offers a starting source.
  struct StartContext {
    // Writes one line for the person running the program (standard error), e.g. where the
    // source listens. Text from outside must already be made safe.
    std::function<void(const std::string&)> notice;
    // True once the person asked the run to end (Ctrl-C); a source that listens before the
    // panel opens stops listening early then.
    std::function<bool()> interrupted;
    // Where standard error is a terminal: shows one line of progress, replacing the previous
    // one in place; an empty text clears it. Null elsewhere: progress goes to notice, sparingly.
    std::function<void(const std::string&)> progress;
    // How many ending signals (Ctrl-C, terminate, hang-up) have come so far; safe from any
    // thread. A source that still writes as the run ends stops once another one comes.
    std::function<int()> endingSignals;
  };

  virtual ~EventSource() = default;

  // How the summary names it, e.g. "simulated devices".
  virtual std::string Describe() const = 0;
  // Declares the catalogue and the broker and begins to push. Runs on the dialog thread with
  // the Qt application made and before the panel opens; a source that discovers its catalogue
  // may run the Qt loop here while it listens. False, with a one-line reason, when it cannot;
  // every such reason is a person's mistake (a bad file, an address that cannot be listened on).
  virtual bool Start(const StartContext& context, std::string* error) = 0;
  // No push after this returns. Harmless when not started or already stopped.
  virtual void Stop() = 0;
  // What came in and what became of it, the service's share included (QORTrafficRecord).
  // Call on the dialog thread.
  virtual QORTrafficRecord GetCounters() const = 0;
  // True when the source could not give all it had to (a capture malformed part way): the run
  // still reports, and its status says it failed. Call once stopped.
  virtual bool Failed() const { return false; }
  // True once a file the source writes (a recording) lost what it was given to write, by a
  // failed write or a reader that never came or left: the run then ends with a failure.
  // Call after Stop.
  virtual bool OutputFailed() const { return false; }
  // The OSC address of each event type of the catalogue, by name, for --filter; empty for a
  // source without addresses.
  virtual std::map<std::string, std::string> Addresses() const { return {}; }
  // How many sockets feed the catalogue, and for each stream of the catalogue the listener
  // that feeds it ("HOST:PORT", "*" for one that every listener feeds); none without sockets.
  virtual size_t ListenerCount() const { return 0; }
  virtual std::map<std::string, std::string> StreamListeners() const { return {}; }
  // Added to the line that says --watch names no line, for a source whose lines can come
  // later than the panel.
  virtual std::string UnknownWatchHint() const { return {}; }
  // A source whose catalogue comes from what it hears can listen again: Rescan declares a new
  // catalogue in place of the old (the panel must be closed first); false when it cannot.
  virtual bool CanRescan() const { return false; }
  virtual bool Rescan(const StartContext& /*context*/, std::string* /*error*/) { return false; }
};
