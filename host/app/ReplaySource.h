#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/EventSource.h"
#include "app/MessageLog.h"
#include <memory>

#include "osc/QOROscDiscovery.h"
#include "osc/QOROscSource.h"
#include "capture/QORPcapReader.h"

// --replay: the UDP datagrams of a capture, fed in file order through the OSC path (a
// QOROscSource that listens on nothing: the allow list, the device map, the counts) on the
// virtual clock. Before each datagram the clock is set to its capture stamp, and a datagram
// that reaches a subscriber is delivered before the clock moves on, so that the panel reads
// exactly the capture's intervals, run after run. A stamp earlier than the one before is
// held at that one (the clock never runs backwards) and counted.
//
// The datagrams are fed from a timer of the dialog thread's loop, a bounded batch at a time,
// so that the loop still hears "Close" and signals; what reaches a subscriber is delivered
// within the batch, at its datagram's moment, a bounded number of deliveries a batch. Unpaced (headless, --speed max) every
// turn feeds at once; paced (the window) the timer waits for each datagram's moment at the
// chosen speed. An unpaced run ends when the capture does.
class ReplaySource : public EventSource {
 public:
  struct Settings {
    std::string file;
    std::optional<int> port;  // empty: every datagram that looks like OSC
    std::string devicesFile;  // empty: the built-in VMC map
    std::optional<std::vector<std::string>> allow;
    // --discover: read this much of the capture (its own time, from the first datagram
    // taken) to add an event type for every address heard, before replaying it from the start.
    std::optional<std::int64_t> discoverMicros;
    int discoverMax = QOROscDiscovery::DefaultMax;
    double speed = 0;          // the capture's pace times this; 0 for as fast as possible
    bool endWithCapture = true;  // end the run (LiveSession::End) when the capture is done
    std::optional<MessageLog::Settings> log;  // --log (or the window's pane): none when empty
  };

  explicit ReplaySource(Settings settings);
  ~ReplaySource() override;

  std::string Describe() const override;
  bool Start(const StartContext& context, std::string* error) override;
  void Stop() override;
  QORTrafficRecord GetCounters() const override;
  std::map<std::string, std::string> Addresses() const override;
  // The capture was malformed part way: what came after the fault was not replayed.
  bool Failed() const override;
  bool OutputFailed() const override { return log_ && log_->GetFigures().failed; }
  std::string UnknownWatchHint() const override {
    return " (a serial or name first heard later has no line until it is heard: --discover reads the capture first)";
  }

 private:
  // What the capture held besides the datagrams replayed.
  struct Skipped {
    std::int64_t otherPort = 0;  // datagrams to a port other than --port
    std::int64_t notOsc = 0;     // datagrams that do not look like OSC (without --port)
    std::int64_t heldBack = 0;   // stamps earlier than the one before
  };

  bool Takes(const QORPcapReader::Datagram& datagram) const;
  bool ReadNext();
  bool Discover(const std::vector<std::string>& allow, std::string& error);
  // The discoverer of source (the replay's, or the dry pass's): makes the type, routes it,
  // and declares it when asked to.
  QOROscSource::Discovered Discovered(QOROscSource& source, const QOROscSource::MessageView& message, bool declare);
  void Pump();
  void Arm(std::chrono::microseconds delay);
  void Report();
  std::string Named() const;  // the file as the run's lines name it

  Settings settings_;
  QOROscSource source_;
  std::unique_ptr<MessageLog> log_;  // --log; fed by the source's message log
  QORPcapReader reader_;
  QORPcapReader::Datagram next_;
  bool pending_ = false;  // next_ holds a datagram not fed yet
  bool finished_ = false;
  bool started_ = false;
  int timer_ = 0;
  std::int64_t firstStamp_ = 0;
  std::int64_t lastStamp_ = 0;
  std::int64_t clockBase_ = 0;  // subtracted from stamps for the virtual clock
  std::chrono::steady_clock::time_point startReal_{};
  bool paceStarted_ = false;
  std::int64_t replayed_ = 0;
  Skipped skipped_;
  std::map<int, std::int64_t> ports_;  // without --port: datagrams taken, by port
  int countedPort_ = 0;
  std::int64_t* portCount_ = nullptr;  // ports_'s entry for countedPort_
  std::function<void(const std::string&)> notice_;
  std::unique_ptr<QOROscDiscovery> discovery_;
};
