#pragma once
#include <QString>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "osc/QOROscPattern.h"

class QLabel;
class QPushButton;
class QORDlgDialog;
class QORNavigation2DViewer;
class QORSceneChannel;
class QORStreamList;
class QORViewerWidget;

// The desktop window of a dialog that holds one viewer: titled with the dialog's name, the
// viewer filling it with the list of streams beside it (QORStreamList), a status line, and the
// dialog's OK button under them. Pressing the
// button, or closing the window while the dialog lives, asks the dialog thread to press the
// dialog's OK (if the dialog is still there by then). The window closes itself once it learns
// that the dialog or its viewer has ended. It owns neither.
//
// The window lives on the GUI thread and never reads the dialog or the viewer: what it shows is
// described once, on the dialog thread (Describe), and the viewer's pictures and the dialog's
// end reach it through the description's channel. A host with a dialog thread of its own
// describes there and makes the window on the GUI thread; where both are one thread, the
// constructor taking the dialog does both.
class QORViewerWindow : public QWidget {
 public:
  // What the window shows, as plain values taken on the dialog thread.
  struct Description {
    QString title;    // the dialog's name
    QString okTitle;
    bool hasOK = false;
    int width = 0;    // the viewer's size
    int height = 0;
    bool navigable = false;
    // Names the dialog for the requests the window posts; only the dialog thread follows it,
    // after finding it among the live dialogs. Null when the dialog had already ended.
    QORDlgDialog* dialog = nullptr;
    std::shared_ptr<QORSceneChannel> channel;  // the viewer's pictures, and "gone"
    // Filled by the host where its source has them: each event type's OSC address by name,
    // and the address pattern the run narrows what it shows to, the stream list included.
    std::unordered_map<std::string, std::string> addresses{};
    std::optional<QOROscPattern> narrowing{};
  };

  // Dialog thread. Attaches a publisher of the viewer's pictures (without a viewer, the
  // dialog's attached child if it is one) that also watches the dialog's end.
  static Description Describe(QORDlgDialog* dialog, QORNavigation2DViewer* viewer);

  // GUI thread.
  explicit QORViewerWindow(const Description& description, QWidget* parent = nullptr);
  // A GUI thread that is the dialog thread too: Describe, then the window.
  QORViewerWindow(QORDlgDialog* dialog, QORNavigation2DViewer* viewer, QWidget* parent = nullptr);
  ~QORViewerWindow() override;

  void SetStatus(const QString& text);
  QString GetStatus() const;
  QORViewerWidget* GetViewerWidget() const { return viewerWidget_; }
  QORStreamList* GetStreamList() const { return streamList_; }
  // Puts pane beside the stream list (the message log's), taking it over.
  void AddPane(QWidget* pane);
  QPushButton* GetOKButton() const { return okButton_; }
  // The dialog shown, as a name for the dialog thread; null once the window learnt it ended.
  QORDlgDialog* GetDialog() const;
  // What the button and the window's close do instead of asking the dialog thread to press the
  // dialog's OK: a host that must leave something behind before the dialog ends presses it
  // itself, after. It runs on the GUI thread, so it may only do what is safe from any thread
  // (post, or ask the loop to quit). Set before the window is shown.
  void SetCloseRequest(std::function<void()> request);
  // Shows a Rescan button (and takes F5) that runs request on the GUI thread, under the same
  // rule; without one there is no such button.
  void SetRescanRequest(std::function<void()> request);

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void PressOK();
  void DialogGone();

  QORDlgDialog* dialog_;
  QORViewerWidget* viewerWidget_ = nullptr;
  QORStreamList* streamList_ = nullptr;
  class QHBoxLayout* top_ = nullptr;
  QLabel* status_ = nullptr;
  QPushButton* okButton_ = nullptr;
  std::function<void()> closeRequest_;
  std::function<void()> rescanRequest_;
  QPushButton* rescanButton_ = nullptr;
  bool gone_ = false;
  bool closeQueued_ = false;
};
