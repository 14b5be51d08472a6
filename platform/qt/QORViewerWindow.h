#pragma once
#include <QWidget>

class QORDlgDialog;
class QORNavigation2DViewer;

// The desktop window of a dialog that holds one viewer: titled with the dialog's name, the
// viewer filling it, and the dialog's OK button under it. Closes itself when the dialog is
// destroyed. SetStatus shows a line of text in the window's status line.
class QORViewerWindow : public QWidget {
 public:
  QORViewerWindow(QORDlgDialog* dialog, QORNavigation2DViewer* viewer, QWidget* parent = nullptr);
  ~QORViewerWindow() override;
  void SetStatus(const QString& text);
};
