#include "qt/QORQtApplication.h"

#include <QApplication>

namespace {
int argc = 1;
char name[] = "vrmonitor";
char* argv[] = {name, nullptr};
}  // namespace

std::unique_ptr<QApplication> QORQtApplication::Make(bool offscreen) {
  if (QCoreApplication::instance()) return nullptr;
  if (offscreen && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  return std::make_unique<QApplication>(argc, argv);
}

void QORQtApplication::Ensure() {
  if (QCoreApplication::instance()) return;
  // Never ended: Qt's own teardown at the process's exit is no place for it.
  static QApplication* application = Make(true).release();
  (void)application;
}
