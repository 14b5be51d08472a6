#pragma once
// What the benchmarks share: a catalogue of a given size and an open panel over it.
#include <string>

#include "vis/QOR2DBagRep.h"
#include "dialog/QORDialogThread.h"
#include "vis/QORManipulator.h"
#include "QORVRMonitorPanel.h"
#include "vr/QORVRService.h"

namespace bench {

// A catalogue of `types` event types of seven doubles, `perDriver` to a driver.
inline void Declare(int types, int perDriver = 10) {
  QORVRService& service = QORVRService::Get();
  service.ResetCatalogue();
  service.SetBroker("localhost", 3883);
  for (int t = 0; t < types; ++t) {
    const int driver = t / perDriver + 1;
    if (t % perDriver == 0) service.AddDriver(driver, ("Driver " + std::to_string(driver)).c_str());
    service.AddEventType(driver, QORVRDeviceEvent(("Event " + std::to_string(t)).c_str(), 7, 0, 0));
  }
}

// A panel opened the way the host opens it, closed (and everything ended) on destruction.
struct OpenPanel {
  QORDialog* host = new QORDialog(nullptr, "Host");
  QORVRMonitorPanel* panel = nullptr;

  OpenPanel() {
    QORDialogThread::Get().RunCallback([&] { panel = new QORVRMonitorPanel(host, "VRMonitor"); });
  }
  ~OpenPanel() {
    QORDialogThread::Get().RunCallback([&] { panel->PressOK(); });
    host->RequestDelayedDestruction();
    QORDialogThread::Get().RunUntilIdle();
  }
  OpenPanel(const OpenPanel&) = delete;
  OpenPanel& operator=(const OpenPanel&) = delete;

  // Activates the first event line ("Event 0").
  void Watch() {
    for (QORRep* rep : panel->GetModelRep()->GetChildren())
      if (rep->GetManipulator()) {
        QORDialogThread::Get().RunCallback([&] { rep->GetManipulator()->Activate(); });
        return;
      }
  }
};

}  // namespace bench
