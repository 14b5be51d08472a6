#pragma once
#include <chrono>
#include <map>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/CaptureRecorder.h"
#include "app/EventSource.h"
#include "app/MessageLog.h"
#include "osc/QOROscDiscovery.h"
#include "osc/QOROscSource.h"

// The event source of --capture: the OSC datagrams sent to some UDP ports, as they pass an
// interface, while another app holds those ports and receives every one of them. A reader's
// thread of the source's own reads the live capture (QORLiveCapture: libpcap, immediate mode,
// the kernel's stamps) and does nothing else but copy each datagram, with its sender, its
// receiver and its stamp, into a bounded queue (QORDatagramQueue) and ring its doorbell, as
// the socket's reader does; on the dialog thread the source takes a bounded batch per wake-up,
// shows each datagram to the recording, and hands it to the intake every datagram goes
// through (a QOROscSource that listens on nothing: the allow list, the map, discovery, the
// counts). The catalogue comes as with --osc: a device map, a built-in map, or the traffic
// (listened to before the panel opens, and again on a rescan).
//
// What the queue had no room for is counted ("reader full"), and what libpcap says the kernel
// dropped for the capture is the traffic's "lost in the kernel".
class LiveCaptureSource : public EventSource {
 public:
  struct Settings {
    std::string interfaceName;  // "lo", "eth0", "any"
    std::vector<int> ports;
    std::string devicesFile;      // a device map; when given, mapName is not used
    std::string mapName;          // "vmc", "trackers", or empty: the catalogue comes from the traffic
    std::optional<std::int64_t> discoverMicros;
    int discoverMax = QOROscDiscovery::DefaultMax;
    std::optional<std::vector<std::string>> allow;  // replaces the map's list when given
    std::optional<std::int64_t> runMicros;         // the whole run's length, waiting included
    std::string recordFile;                        // --record: empty for none, "-" for standard output
    std::int64_t recordLimitBytes = std::int64_t{1} << 30;
    std::optional<MessageLog::Settings> log;  // --log (or the window's pane): none when empty
    size_t queueBytes = size_t{4} << 20;
  };

  explicit LiveCaptureSource(Settings settings);
  ~LiveCaptureSource() override;

  std::string Describe() const override;
  bool Start(const StartContext& context, std::string* error) override;
  void Stop() override;
  bool CanRescan() const override { return fromTraffic_; }
  bool Rescan(const StartContext& context, std::string* error) override;
  QORTrafficRecord GetCounters() const override;
  std::map<std::string, std::string> Addresses() const override;
  std::string UnknownWatchHint() const override;
  bool OutputFailed() const override;
  // The capture ended before the run did (the interface went away).
  bool Failed() const override;

 private:
  using Clock = std::chrono::steady_clock;
  struct Reading;
  // Takes at most a batch of what the reader's thread handed over; how many.
  int Drain();
  bool Turn(std::chrono::milliseconds most);
  bool WaitForFirstDatagram(const StartContext& context);
  void Discover(const StartContext& context, bool waitForFirst);
  QOROscSource::Discovered Discovered(const QOROscSource::MessageView& message);
  bool DeclareCatalogue(std::string& error);
  std::chrono::milliseconds Left(Clock::time_point until) const;
  std::string Ports() const;

  Settings settings_;
  QOROscSource source_;  // listens on nothing: the capture's datagrams are handed to it
  std::unique_ptr<Reading> reading_;
  std::unique_ptr<QOROscDiscovery> discovery_;
  std::unique_ptr<CaptureRecorder> recorder_;
  std::unique_ptr<MessageLog> log_;  // --log; fed by the intake's message log
  std::function<void(const std::string&)> notice_;
  int watch_ = 0;
  bool fromTraffic_ = false;
  bool declared_ = false;
  bool failureTold_ = false;
  std::optional<Clock::time_point> runEnds_;
};
