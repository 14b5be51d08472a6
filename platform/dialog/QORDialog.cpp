/*
 * Keeps the listeners of a dialog and tells them of its end from the destructor, while the
 * QORCommand part, with its registrations, is still whole.
 */
#include "dialog/QORDialog.h"

#include <algorithm>

QORDialog::QORDialog(QORDialog* parent, const QORString& name) : QORCommand(parent, name) {}

QORDialog::~QORDialog() {
  // A copy: a listener may remove itself, or another, as it learns the news.
  const std::vector<QORDialogListener*> listeners = listeners_;
  for (QORDialogListener* listener : listeners)
    if (std::find(listeners_.begin(), listeners_.end(), listener) != listeners_.end()) listener->DialogEnded(this);
}

void QORDialog::AddListener(QORDialogListener* listener) {
  // Null and repeated listeners are ignored, so each hears of the end once and one RemoveListener
  // suffices.
  if (listener && std::find(listeners_.begin(), listeners_.end(), listener) == listeners_.end())
    listeners_.push_back(listener);
}

void QORDialog::RemoveListener(QORDialogListener* listener) {
  listeners_.erase(std::remove(listeners_.begin(), listeners_.end(), listener), listeners_.end());
}
