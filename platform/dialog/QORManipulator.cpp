/*
 * Attaches itself to its representation when built and detaches when destroyed, skipping both for
 * a null one; Activate's notification lives only during the send.
 */
#include "QORManipulator.h"

#include "QORRep.h"

QORManipulator::QORManipulator(QORCommand* owner, const QORString& name, QORRep* rep, void* /*mediator*/)
    : QORCommand(owner, name), rep_(rep) {
  if (rep_) rep_->AttachManipulator(this);
}

QORManipulator::~QORManipulator() {
  if (rep_) rep_->DetachManipulator(this);
}

const char* QORManipulator::GetQORActivate() { return "QORActivate"; }

void QORManipulator::Activate() {
  QORNotification activation(GetQORActivate());
  SendNotification(&activation);
}
