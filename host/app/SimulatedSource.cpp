/*
 * Feeds the simulated rig's events into QORVRService from a repeating timer on the dialog thread.
 * Start declares the devices, sets the rig's time origin and only then adds the timer, whose Tick
 * pushes and counts whatever has come due. Stop cancels that timer.
 */
#include "app/SimulatedSource.h"

#include <chrono>

#include "dialog/QORDialogThread.h"
#include "base/QORTransactionTime.h"
#include "vr/QORVRService.h"

namespace {
std::int64_t NowMicros() { return QORTransactionTime::Now().ToNanos() / QORTimeValue::NanosPerMicro; }
}  // namespace

SimulatedSource::SimulatedSource(std::uint64_t seed) : rig_(seed) {}

// The timer's callback holds this, so it must be cancelled before the object goes.
SimulatedSource::~SimulatedSource() { Stop(); }

std::string SimulatedSource::Describe() const { return "simulated devices"; }

bool SimulatedSource::Start(const StartContext& /*context*/, std::string* error) {
  if (!SimulatedRig::Declare(QORVRService::Get(), error)) return false;
  rig_.Start(NowMicros());
  timer_ = QORDialogThread::Get().AddTimer(std::chrono::milliseconds(1), [this] { Tick(); }, std::chrono::milliseconds(1));
  return true;
}

void SimulatedSource::Stop() {
  // Zero means no timer, which makes a repeated Stop harmless, as when the destructor follows an
  // explicit one.
  if (timer_ == 0) return;
  QORDialogThread::Get().CancelTimer(timer_);
  timer_ = 0;
}

QORTrafficRecord SimulatedSource::GetCounters() const {
  // Every event made is a message of its own, pushed counted: what no subscription took is
  // the service's unwatched figure.
  QORTrafficRecord traffic = counters_;
  const QORVRService& service = QORVRService::Get();
  // Fills in the copy, so asking repeatedly never adds the service's figures to the source's own.
  service.FillTraffic(traffic);
  traffic[QORTrafficRecord::Fate::NotWatched] = service.GetStats().unwatched;
  return traffic;
}

void SimulatedSource::Tick() {
  QORVRService& service = QORVRService::Get();
  rig_.Advance(NowMicros(), [&](const QORVRDeviceEvent& event) {
    service.Push(event);
    ++counters_.messages;
    ++counters_.events;
  });
}
