// Placeholder until the Qt front end lands.
#include <QLabel>

#include "QORQtLoop.h"
#include "QORViewerPicture.h"
#include "QORViewerWindow.h"

void QORQtLoop::Install() {}
void QORQtLoop::Uninstall() {}
// Fails on every call without looking at its first two arguments, and writes the reason only when
// error is non-null, so a caller may pass null there.
bool QORViewerPicture::Render(QORNavigation2DViewer*, const std::string&, std::string* error) {
  if (error) *error = "pictures are not available yet";
  return false;
}
void QORViewerPicture::EnsureApplication() {}
QORViewerWindow::QORViewerWindow(QORDlgDialog*, QORNavigation2DViewer*, QWidget* parent) : QWidget(parent) {}
QORViewerWindow::~QORViewerWindow() = default;
void QORViewerWindow::SetStatus(const QString&) {}
