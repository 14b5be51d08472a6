#pragma once

#include "base/QORExport.h"

class QORDialog;

// Learns that a dialog ended: DialogEnded runs on the dialog thread from the dialog's
// destructor, so the dialog may only be compared, never used. Front ends and hosts implement
// it instead of looking again and again whether the dialog still lives.
class QOR_FRAMEWORK_API QORDialogListener {
 public:
  virtual void DialogEnded(QORDialog* dialog) = 0;

 protected:
  ~QORDialogListener() = default;
};
