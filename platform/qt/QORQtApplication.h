#pragma once
#include <memory>

class QApplication;

// The one recipe for the Qt application the front end needs: widgets (a window, fonts,
// pictures), on the offscreen platform where no display is wanted, unless QT_QPA_PLATFORM
// names another. Qt keeps the arguments for the application's whole life, so they are the
// recipe's own. Make on the thread that will be Qt's GUI thread.
class QORQtApplication {
 public:
  // A new application for the caller to end, or null when the process has one already.
  static std::unique_ptr<QApplication> Make(bool offscreen);
  // An application for the rest of the process, made offscreen if there is none yet (pictures
  // from a headless program, test programs). Safe to call many times.
  static void Ensure();
};
