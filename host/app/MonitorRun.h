#pragma once
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "app/CommandLine.h"

class QORVRMonitorPanel;
class QORViewerWindow;
class QWidget;

// The vrmonitor program without its main, so that tests can run it in-process.
//
// A live run that asks for a window or a picture loads the Qt front end's module and makes a
// Qt application when the process has none (on the offscreen platform for headless runs
// unless QT_QPA_PLATFORM says otherwise); one that asks for neither loads no Qt. It runs a
// LiveSession: headless on
// this thread, which is then the dialog thread; with a window on a dialog thread of its own,
// while this thread shows the window. However the run ends (--for, "Close", the window's
// close, a signal), it leaves the dump and the picture asked for, presses "Close" and prints
// the summary. Every run ends with the panel, its parent and the window gone.
//
// Exit status: 0 done, 2 a person's mistake (the command line, an unknown --watch name, a file
// that cannot be written), 1 anything else.
struct MonitorHooks {
  // Runs on the dialog thread once the panel is open and --watch activated.
  std::function<void(QORVRMonitorPanel* panel)> panelOpened;
  // Runs on the GUI thread once the window is shown (window runs only). Tests use it to act as
  // a person at the window would.
  std::function<void(QORViewerWindow* window)> windowShown;
  // Runs on the GUI thread whenever the window that stands before the panel opens (a source
  // that listens first) shows a new line; window runs only.
  std::function<void(QWidget* waiting)> waitingShown;
};

int RunMonitor(const CommandLine& line, std::ostream& out, std::ostream& err, const MonitorHooks* hooks = nullptr);
// Parses args (without the program's name) and runs; --help and --version print and return 0.
int RunMonitorCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                      const MonitorHooks* hooks = nullptr);
