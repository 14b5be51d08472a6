#pragma once
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/OscListeningSource.h"
#ifdef HAVE_OSCQUERY
#include "app/OscQuery.h"
#endif
#include "osc/QOROscSource.h"

// The event source of a live OSC run (--osc), on the dialog thread: it opens the framework's
// QOROscSource on each listening address (which reads, judges and routes each datagram), with
// the catalogue, the discovery and the listening of every live OSC source (OscListeningSource)
// fed by all of them, hooks a recording to the sources' datagram taps, and has each source read
// its socket on a reader's thread of its own, the dialog thread's loop watching the doorbell
// that thread rings: the dialog thread takes a bounded batch per wake-up, so the loop keeps
// delivering under a flood, and the recording's copy is made there, not on the reader's thread. The source owns its socket; Stop removes the
// watch, joins the reader and closes the socket.
class LiveOscSource : public OscListeningSource {
 public:
  // One socket of the run (--osc, given once for each).
  struct Listener {
    // Win over the map's broker when given; port 0: the system picks a free one, and the
    // notice says which.
    std::optional<std::string> host = "127.0.0.1";
    std::optional<int> port = 0;
    std::optional<std::vector<std::string>> allow;  // replaces the run's list when given
    std::string forward;  // --forward HOST:PORT, empty for none
  };

  struct Settings : Listening {
    Settings() { mapName = "vmc"; }
    // The first is the panel's broker. Several share one catalogue: a type is fed by the
    // listener its driver names by port, else by every one, and discovery keeps what each
    // hears apart.
    std::vector<Listener> listeners{Listener{}};
    bool oscquery = false;  // --oscquery: advertise the listener to OSCQuery-aware apps
  };

  explicit LiveOscSource(Settings settings);
  ~LiveOscSource() override;

  std::string Describe() const override;
  bool Start(const StartContext& context, std::string* error) override;
  void Stop() override;
  QORTrafficRecord GetCounters() const override;
  // The port listened on once started (the one the system picked for port 0): the first
  // listener's, or listener's.
  int GetPort(size_t listener = 0) const {
    return listener < sources_.size() ? sources_[listener]->GetPort() : 0;
  }
  size_t ListenerCount() const override { return settings_.listeners.size(); }
  std::map<std::string, std::string> StreamListeners() const override;

 private:
  bool Turn(std::chrono::milliseconds most) override;
  bool StillReading() const override { return AllOpen(); }
  bool CanListenAgain() const override { return AllOpen(); }
  std::string WaitingLine() const override;
  QORDeviceMap::Broker Broker() const override;
  void ForEachIntake(const std::function<void(QOROscSource&)>& each) override;
  void Route(const QORDeviceMap::EventType& type) override;
  void Unroute(const QOROscDiscovery::GivenUp& gone) override;
  void Grew() override;
  void Declared(const QORDeviceMap& catalogue) override;
  // The discovery's routes that the listener takes: those of its port, and those of none.
  std::shared_ptr<const QORDeviceMap> RoutingFor(const QOROscSource& source) const;
  // The sources a type is fed to: its listener's, or all of them.
  template <typename Each>
  void ForSourcesOf(const QORDeviceMap::EventType& type, Each each);
  bool AllOpen() const;
  void CloseAll();
  // "HOST:PORT" of a listener as it is shown.
  std::string Label(const QOROscSource& source) const;

  Settings settings_;
  std::vector<std::unique_ptr<QOROscSource>> sources_;  // one a listener, in the order given
  // Each listener's port and how it is shown, as bound: kept for the report once they close.
  std::vector<int> ports_;
  std::vector<std::string> labels_;
  std::vector<int> watches_;  // the dialog thread loop's watch of each source
#ifdef HAVE_OSCQUERY
  std::unique_ptr<OscQuery> oscQuery_;  // --oscquery; describes the catalogue as declared
  int oscQueryTimer_ = 0;         // a new address space is due: types were made since the last
#endif
  bool takesEverything_ = false;  // discovery makes a stream of every address heard
};
