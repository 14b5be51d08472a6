/*
 * Builds a panel on the dialog thread, presses its OK and exits 0 only if it had a viewer.
 */
#include <QORDialogThread.h>
#include <QORVRMonitorPanel.h>

// The viewer is checked before OK and the host's teardown, so panel is not touched after them.
int main() {
  auto* host = new QORDialog(nullptr, "Host");
  QORVRMonitorPanel* panel = nullptr;
  QORDialogThread::Get().RunCallback([&] { panel = new QORVRMonitorPanel(host, "VRMonitor"); });
  const bool built = panel->GetViewer() != nullptr;
  QORDialogThread::Get().RunCallback([&] { panel->PressOK(); });
  host->RequestDelayedDestruction();
  QORDialogThread::Get().RunUntilIdle();
  return built && VELTRIKA_ZANT_INTERNAL_QORVisVRMonitor() == 1 ? 0 : 1;
}
