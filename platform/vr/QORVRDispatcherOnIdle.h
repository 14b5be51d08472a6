#pragma once
#include "vr/QORVRDispatcher.h"

// The dispatcher that delivers on the dialog thread when it is idle: every event queued for a
// subscription arrives in one notification, oldest first.
class QOR_FRAMEWORK_API QORVRDispatcherOnIdle : public QORVRDispatcher {
 public:
  QORVRDispatcherOnIdle();

 protected:
  ~QORVRDispatcherOnIdle() override;
};
