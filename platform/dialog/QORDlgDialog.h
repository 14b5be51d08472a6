#pragma once
#include <vector>

#include "dialog/QORDialog.h"
#include "base/QORUnicodeString.h"

// A dialog with standard buttons. The style bit 1024 gives it an OK button, whose press sends
// the dialog's OK notification (GetDiaOKNotification) from the dialog itself. The dialog owns
// that notification. The front end learns the live dialogs from Instances().
class QOR_FRAMEWORK_API QORDlgDialog : public QORDialog {
 public:
  static constexpr int OKButtonStyle = 1024;
  static constexpr const char* OKNotificationType = "QORDiaOKNotification";

  QORDlgDialog(QORDialog* parent, const QORString& name, int style);
  ~QORDlgDialog() override;

  void SetOKTitle(const QORUnicodeString& title);
  // Null when the dialog has no OK button.
  QORNotification* GetDiaOKNotification() const { return okNotification_; }
  // The child fills the dialog; it is not owned.
  void Attach4Sides(QORCommand* child);

  int GetStyle() const { return style_; }
  const QORUnicodeString& GetOKTitle() const { return okTitle_; }
  QORCommand* GetAttachedChild() const { return attached_; }
  // What the front end does when the OK button is pressed. Without a button it does nothing.
  void PressOK();

  static const std::vector<QORDlgDialog*>& Instances();
  // Whether dialog (which may be a pointer to one that ended) is among the live ones.
  static bool IsLive(const QORDlgDialog* dialog);

 private:
  int style_;
  QORNotification* okNotification_ = nullptr;
  QORUnicodeString okTitle_;
  QORCommand* attached_ = nullptr;
};
