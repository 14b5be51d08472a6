#pragma once
#include <QTimer>
#include <QWidget>

class QLabel;
class QPushButton;
class QORDlgDialog;
class QORNavigation2DViewer;
class QORViewerWidget;

// The desktop window of a dialog that holds one viewer: titled with the dialog's name, the
// viewer filling it, a status line, and the dialog's OK button under them. Pressing the
// button, or closing the window while the dialog lives, presses the dialog's OK as one
// callback of the dialog thread. The window closes itself once the dialog or its viewer is
// destroyed, and never touches either afterwards. It owns neither.
class QORViewerWindow : public QWidget {
 public:
  // Without a viewer, the dialog's attached child is shown if it is one.
  QORViewerWindow(QORDlgDialog* dialog, QORNavigation2DViewer* viewer, QWidget* parent = nullptr);
  ~QORViewerWindow() override;

  void SetStatus(const QString& text);
  QString GetStatus() const;
  QORViewerWidget* GetViewerWidget() const { return viewerWidget_; }
  QPushButton* GetOKButton() const { return okButton_; }
  // Null once the dialog is destroyed.
  QORDlgDialog* GetDialog() const;

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void PressOK();
  void CheckDialog();
  void DialogGone();

  QORDlgDialog* dialog_;
  QORViewerWidget* viewerWidget_ = nullptr;
  QLabel* status_ = nullptr;
  QPushButton* okButton_ = nullptr;
  QTimer watch_;
  bool gone_ = false;
  bool closeQueued_ = false;
};
