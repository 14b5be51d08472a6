#pragma once

// Drives the framework's dialog thread from Qt's event loop: whenever work arrives (a posted
// task, a queued device event, a delayed destruction), a zero-timeout single-shot timer runs
// QORDialogThread::RunUntilIdle on the GUI thread. Arrivals coalesce: while one run is
// scheduled, more work schedules nothing more. Work may arrive from any thread.
//
// Install on the GUI thread once a QCoreApplication exists (without one it does nothing);
// Uninstall before the application goes, after which no scheduled run happens.
class QORQtLoop {
 public:
  static void Install();
  static void Uninstall();
  static bool IsInstalled();
};
