#pragma once
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#ifdef VRMONITOR_WITH_PCAP
#include "app/CaptureRecorder.h"
#endif
#include "app/MessageLog.h"
#include "app/EventSource.h"
#ifdef HAVE_OSCQUERY
#include "app/OscQuery.h"
#endif
#include "osc/QOROscDiscovery.h"
#include "osc/QOROscSource.h"

// The event source of a live OSC run (--osc), on the dialog thread: it chooses the catalogue
// (a device map file, a built-in map, or what the traffic shows), opens the framework's
// QOROscSource on the listening address (which reads, judges and routes each datagram), listens
// before the panel opens, runs one discovery (QOROscDiscovery) for the whole run that makes a
// stream of every key, and with a catalogue from the traffic of every address, that no type
// takes (declared at once once the panel is open), listens again on a rescan, hooks a recording
// to the source's datagram tap, and has the source read the socket on a reader's thread of its
// own, the dialog thread's loop watching the doorbell that thread rings: the dialog thread takes
// a bounded batch per wake-up, so the loop keeps delivering under a flood, and the recording's
// copy is made there, not on the reader's thread. The source owns its socket; Stop removes the
// watch, joins the reader and closes the socket.
class LiveOscSource : public EventSource {
 public:
  static constexpr std::int64_t DefaultDiscoverMicros = 2'000'000;

  // One socket of the run (--osc, given once for each).
  struct Listener {
    // Win over the map's broker when given; port 0: the system picks a free one, and the
    // notice says which.
    std::optional<std::string> host = "127.0.0.1";
    std::optional<int> port = 0;
    std::optional<std::vector<std::string>> allow;  // replaces the run's list when given
    std::string forward;  // --forward HOST:PORT, empty for none
  };

  struct Settings {
    // The first is the panel's broker. Several share one catalogue: a type is fed by the
    // listener its driver names by port, else by every one, and discovery keeps what each
    // hears apart.
    std::vector<Listener> listeners{Listener{}};
    std::string devicesFile;      // a device map; when given, mapName is not used
    std::string mapName = "vmc";  // "vmc", "trackers", or empty: the catalogue comes from the traffic
    std::optional<std::int64_t> discoverMicros;
    int discoverMax = QOROscDiscovery::DefaultMax;  // the most event types made from the traffic
    std::optional<std::vector<std::string>> allow;  // replaces the map's list where a listener has none
    // The whole run's length, waiting included: listening ends by then whatever was heard.
    std::optional<std::int64_t> runMicros;
    std::optional<MessageLog::Settings> log;  // --log (or the window's pane): none when empty
    std::string recordFile;  // --record: empty for none, "-" for standard output
    std::int64_t recordLimitBytes = std::int64_t{1} << 30;
    bool oscquery = false;  // --oscquery: advertise the listener to OSCQuery-aware apps
  };

  explicit LiveOscSource(Settings settings);
  ~LiveOscSource() override;

  std::string Describe() const override;
  bool Start(const StartContext& context, std::string* error) override;
  void Stop() override;
  // With a catalogue from the traffic: listen again (the --discover time) and declare what was
  // heard in place of the catalogue; the socket and the counts go on.
  bool CanRescan() const override;
  bool Rescan(const StartContext& context, std::string* error) override;
  QORTrafficRecord GetCounters() const override;
  std::map<std::string, std::string> Addresses() const override;
  std::string UnknownWatchHint() const override;
  bool OutputFailed() const override;
  // The port listened on once started (the one the system picked for port 0): the first
  // listener's, or listener's.
  int GetPort(size_t listener = 0) const {
    return listener < sources_.size() ? sources_[listener]->GetPort() : 0;
  }
  size_t ListenerCount() const override { return settings_.listeners.size(); }
  std::map<std::string, std::string> StreamListeners() const override;

 private:
  using Clock = std::chrono::steady_clock;
  // The one place the run waits before the panel opens: up to most for the socket, read what
  // it holds, let the loop hear Ctrl-C. True when the socket held something.
  bool Turn(std::chrono::milliseconds most);
  bool WaitForFirstDatagram(const StartContext& context);
  // Listens for the --discover time, every message heard making its stream at once.
  void Discover(const StartContext& context, bool waitForFirst);
  // The source's discoverer: a message no type takes makes its type, declared at once once
  // the catalogue has been.
  QOROscSource::Discovered Discovered(const QOROscSource::MessageView& message);
  // Declares what the discovery's catalogue holds, as the listening address's, and fixes it.
  bool DeclareCatalogue(std::string& error);
  // The discovery's routes that the listener takes: those of its port, and those of none.
  std::shared_ptr<const QORDeviceMap> RoutingFor(const QOROscSource& source) const;
  // The sources a type is fed to: its listener's, or all of them.
  template <typename Each>
  void ForSourcesOf(const QORDeviceMap::EventType& type, Each each);
  bool AllOpen() const;
  void CloseAll();
  // "HOST:PORT" of a listener as it is shown.
  std::string Label(const QOROscSource& source) const;
  std::chrono::milliseconds Left(Clock::time_point until) const;

  Settings settings_;
  std::vector<std::unique_ptr<QOROscSource>> sources_;  // one a listener, in the order given
  // Each listener's port and how it is shown, as bound: kept for the report once they close.
  std::vector<int> ports_;
  std::vector<std::string> labels_;
  std::unique_ptr<QOROscDiscovery> discovery_;
  std::vector<int> watches_;  // the dialog thread loop's watch of each source
  bool fromTraffic_ = false;
  std::optional<Clock::time_point> runEnds_;
  bool declared_ = false;  // the catalogue is in the service: what is made now is declared at once
#ifdef VRMONITOR_WITH_PCAP
  std::unique_ptr<CaptureRecorder> recorder_;  // --record; fed by the source's datagram tap
#endif
#ifdef HAVE_OSCQUERY
  std::unique_ptr<OscQuery> oscQuery_;  // --oscquery; describes the catalogue as declared
  int oscQueryTimer_ = 0;         // a new address space is due: types were made since the last
#endif
  bool takesEverything_ = false;  // discovery makes a stream of every address heard
  std::unique_ptr<MessageLog> log_;            // --log; fed by the source's message log
};
