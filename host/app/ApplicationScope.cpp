#include "app/ApplicationScope.h"

#include <QApplication>

#include <iostream>

#include "text/QORSafeText.h"
#include "qt/QORQtApplication.h"

namespace {
// Qt's debug and info chatter, and the warnings that say nothing about the run (a bare server
// has no runtime directory; the offscreen platform cannot hint window sizes), stay quiet; any
// other warning reaches standard error as one line of the program's, escaped like all text
// from outside.
void QuietQtMessages(QtMsgType type, const QMessageLogContext&, const QString& message) {
  if (type == QtDebugMsg || type == QtInfoMsg) return;
  static const char* const harmless[] = {"QStandardPaths: XDG_RUNTIME_DIR", "This plugin does not support"};
  for (const char* prefix : harmless)
    if (message.startsWith(QLatin1String(prefix))) return;
  std::cerr << "vrmonitor: Qt: " << QORSafeText(message.toStdString()) << "\n";
}
}  // namespace

ApplicationScope::ApplicationScope() { previousHandler_ = qInstallMessageHandler(QuietQtMessages); }

ApplicationScope::~ApplicationScope() {
  owned_.reset();
  qInstallMessageHandler(previousHandler_);
}

bool ApplicationScope::Open(bool headless, std::string* error) {
  if (QCoreApplication* existing = QCoreApplication::instance()) {
    if (!qobject_cast<QApplication*>(existing)) {
      *error = "the process's Qt application cannot show widgets";
      return false;
    }
    return true;
  }
  // A headless run needs no display, wherever it runs.
  owned_ = QORQtApplication::Make(headless);
  return true;
}
