#pragma once
#include <chrono>
#include <map>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/OscListeningSource.h"
#include "osc/QOROscSource.h"

// The event source of --capture: the OSC datagrams sent to some UDP ports, as they pass an
// interface, while another app holds those ports and receives every one of them. A reader's
// thread of the source's own reads the live capture (QORLiveCapture: libpcap, immediate mode,
// the kernel's stamps) and does nothing else but copy each datagram, with its sender, its
// receiver and its stamp, into a bounded queue (QORDatagramQueue) and ring its doorbell, as
// the socket's reader does; on the dialog thread the source takes a bounded batch per wake-up,
// shows each datagram to the recording, and hands it to the intake every datagram goes
// through (a QOROscSource that listens on nothing: the allow list, the map, discovery, the
// counts). The catalogue comes as with --osc (OscListeningSource): a device map, a built-in
// map, or the traffic (listened to before the panel opens, and again on a rescan).
//
// What the queue had no room for is counted ("reader full"), and what libpcap says the kernel
// dropped for the capture is the traffic's "lost in the kernel".
class LiveCaptureSource : public OscListeningSource {
 public:
  struct Settings : Listening {
    std::string interfaceName;  // "lo", "eth0", "any"
    std::vector<int> ports;
    size_t queueBytes = size_t{4} << 20;
  };

  explicit LiveCaptureSource(Settings settings);
  ~LiveCaptureSource() override;

  std::string Describe() const override;
  bool Start(const StartContext& context, std::string* error) override;
  void Stop() override;
  QORTrafficRecord GetCounters() const override;
  // The capture ended before the run did (the interface went away).
  bool Failed() const override;

 private:
  struct Reading;
  // Takes at most a batch of what the reader's thread handed over; how many.
  int Drain();
  bool Turn(std::chrono::milliseconds most) override;
  bool StillReading() const override;
  bool CanListenAgain() const override { return reading_ != nullptr; }
  std::string WaitingLine() const override;
  QORDeviceMap::Broker Broker() const override;
  void ForEachIntake(const std::function<void(QOROscSource&)>& each) override { each(source_); }
  void Route(const QORDeviceMap::EventType& type) override { source_.AddRoute(type); }
  void Unroute(const QOROscDiscovery::GivenUp& gone) override;
  std::string Ports() const;

  Settings settings_;
  QOROscSource source_;  // listens on nothing: the capture's datagrams are handed to it
  std::unique_ptr<Reading> reading_;
  std::function<void(const std::string&)> notice_;
  int watch_ = 0;
  bool failureTold_ = false;
};
