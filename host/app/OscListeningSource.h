#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#ifdef VRMONITOR_WITH_PCAP
#include "app/CaptureRecorder.h"
#endif
#include "app/EventSource.h"
#include "app/MessageLog.h"
#include "osc/QORDeviceMap.h"
#include "osc/QOROscDiscovery.h"
#include "osc/QOROscSource.h"

// What the live OSC sources (a socket's, a capture's) have in common, on the dialog thread:
// the catalogue they choose (a device map file, a built-in map, or what the traffic shows),
// the one discovery of the run that makes a stream of every key, and with a catalogue from the
// traffic of every address, that no type takes (declared at once once the catalogue is),
// listening before the panel opens and again on a rescan, and the recording and the message
// log the intakes feed. A derived source owns its intakes (QOROscSource) and what reads for
// them; it says how one turn of listening reads, whether it still can, where the broker is,
// and which intakes route a type the discovery makes or gives up.
class OscListeningSource : public EventSource {
 public:
  static constexpr std::int64_t DefaultDiscoverMicros = 2'000'000;

  // What both take from the command line.
  struct Listening {
    std::string devicesFile;  // a device map; when given, mapName is not used
    std::string mapName;      // "vmc", "trackers", or empty: the catalogue comes from the traffic
    std::optional<std::int64_t> discoverMicros;
    int discoverMax = QOROscDiscovery::DefaultMax;  // the most event types made from the traffic
    std::optional<std::vector<std::string>> allow;  // replaces the map's list (where a listener has none)
    // The whole run's length, waiting included: listening ends by then whatever was heard.
    std::optional<std::int64_t> runMicros;
    std::optional<MessageLog::Settings> log;  // --log (or the window's pane): none when empty
    std::string recordFile;                   // --record: empty for none, "-" for standard output
    std::int64_t recordLimitBytes = std::int64_t{1} << 30;
  };

  explicit OscListeningSource(const Listening& listening) : listening_(listening) {}

  bool CanRescan() const override { return fromTraffic_; }
  // With a catalogue from the traffic: listen again (the --discover time) and declare what was
  // heard in place of the catalogue; the intakes and the counts go on.
  bool Rescan(const StartContext& context, std::string* error) override;
  std::map<std::string, std::string> Addresses() const override;
  std::string UnknownWatchHint() const override;
  bool OutputFailed() const override;

 protected:
  using Clock = std::chrono::steady_clock;
  // Listening turns at least this often, so that Ctrl-C and the progress line are not held up.
  static constexpr std::chrono::milliseconds TurnMost{100};

  // The catalogue to start from, as the settings choose it; false with error (which names
  // the file) when a device map cannot be read.
  bool ChooseMap(QORDeviceMap& map, std::string* error);
  // The end of the run, from now, when it has a length.
  void StartClock();
  // "device map FILE", "built-in VMC map"...: the catalogue as Describe names it.
  std::string CatalogueName() const;
  // Whether the run listens before it declares: a catalogue from the traffic, or --discover.
  bool Discovering() const { return fromTraffic_ || listening_.discoverMicros; }
  QOROscDiscovery::Settings DiscoverySettings() const;
  // The intakes' discoverer: a message no type takes makes its type, declared at once once
  // the catalogue has been.
  QOROscSource::Discovered Discovered(const QOROscSource::MessageView& message);
  // Declares what the discovery's catalogue holds, at Broker, and fixes it.
  bool DeclareCatalogue(std::string& error);
  // Listens for the --discover time, every message heard making its stream at once.
  void Discover(const StartContext& context, bool waitForFirst);
  std::chrono::milliseconds Left(Clock::time_point until) const;

  // The recording (from the first datagram on) and the message log, hooked to the intakes
  // given (with several, each line names its listener by labels); false with error when a
  // file cannot be made, nothing left open then.
  bool OpenRecording(const StartContext& context, std::string* error);
  bool OpenLog(const StartContext& context, const std::vector<QOROscSource*>& intakes,
               const std::vector<std::string>& labels, std::string* error);
  // Unhooks every intake, then completes the files, whatever ended the run: after the
  // intakes have handled all they read.
  void CloseOutputs();
  // The log's count of lines left out, where it writes a file.
  void CountLogLeftOut(QORTrafficRecord& traffic) const;

  // One turn of listening before the panel opens: waits up to most for what was read, takes
  // it, runs what was posted to the dialog thread. True when something had been read.
  virtual bool Turn(std::chrono::milliseconds most) = 0;
  // Whether what it reads from can still give something.
  virtual bool StillReading() const = 0;
  // Whether a rescan can listen.
  virtual bool CanListenAgain() const = 0;
  // The line said while waiting for the first message.
  virtual std::string WaitingLine() const = 0;
  virtual QORDeviceMap::Broker Broker() const = 0;
  virtual void ForEachIntake(const std::function<void(QOROscSource&)>& each) = 0;
  // A type the discovery made: routed by the intakes that take its listener's traffic. A type
  // it gave up: routed no more, its messages counted again where they were read.
  virtual void Route(const QORDeviceMap::EventType& type) = 0;
  virtual void Unroute(const QOROscDiscovery::GivenUp& gone) = 0;
  // After a new type was routed, and after the catalogue was declared.
  virtual void Grew() {}
  virtual void Declared(const QORDeviceMap& /*catalogue*/) {}

  Listening listening_;
  std::unique_ptr<QOROscDiscovery> discovery_;
  bool fromTraffic_ = false;
  bool declared_ = false;  // the catalogue is in the service: what is made now is declared at once
  std::optional<Clock::time_point> runEnds_;
#ifdef VRMONITOR_WITH_PCAP
  std::unique_ptr<CaptureRecorder> recorder_;  // --record
#endif
  std::unique_ptr<MessageLog> log_;  // --log; fed by the intakes' message log

 private:
  bool WaitForFirstDatagram(const StartContext& context);
};
