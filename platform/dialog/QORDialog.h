#pragma once
#include <vector>

#include "dialog/QORCommand.h"
#include "dialog/QORDialogListener.h"

// A dialog of the application: a command with a window. The parent does not own it. Listeners
// learn when it ends; the dialog does not own them, and one that goes first must remove itself.
class QOR_FRAMEWORK_API QORDialog : public QORCommand {
 public:
  QORDialog(QORDialog* parent, const QORString& name);
  ~QORDialog() override;

  void AddListener(QORDialogListener* listener);
  void RemoveListener(QORDialogListener* listener);

 private:
  std::vector<QORDialogListener*> listeners_;
};
