#pragma once
#include "QORCommand.h"

// A dialog of the application: a command with a window. The parent does not own it.
class QOR_FRAMEWORK_API QORDialog : public QORCommand {
 public:
  QORDialog(QORDialog* parent, const QORString& name);
  ~QORDialog() override;
};
