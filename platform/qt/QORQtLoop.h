#pragma once

// Drives the framework's dialog thread from Qt's event loop: whenever work arrives (a posted
// task, a queued device event, a delayed destruction), a zero-timeout single-shot timer runs
// QORDialogThread::RunUntilIdle on the GUI thread. Install once a QCoreApplication exists.
class QORQtLoop {
 public:
  static void Install();
  static void Uninstall();
};
