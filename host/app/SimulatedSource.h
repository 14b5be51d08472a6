#pragma once
#include <cstdint>
#include <memory>

#include "app/EventSource.h"
#include "app/SimulatedRig.h"

// The simulated devices on a live run: a one-millisecond timer of the dialog thread's loop asks the rig what is due by the monotonic clock's present time and pushes it into
// the VR device service. The rig, not the timer, keeps the rates, so a timer that fires late
// only delays events and never thins them out.
class SimulatedSource : public EventSource {
 public:
  explicit SimulatedSource(std::uint64_t seed = 1);
  ~SimulatedSource() override;

  std::string Describe() const override;
  bool Start(const StartContext& context, std::string* error) override;
  void Stop() override;
  QORTrafficRecord GetCounters() const override;

 private:
  void Tick();

  SimulatedRig rig_;
  int timer_ = 0;
  QORTrafficRecord counters_;  // the source's own part: what it made
};
