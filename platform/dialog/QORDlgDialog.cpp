/*
 * Keeps a process-wide list of live dialogs, in order of construction, which each dialog joins in
 * its constructor and leaves in its destructor.
 */
#include "dialog/QORDlgDialog.h"

#include <algorithm>

namespace {
std::vector<QORDlgDialog*>& LiveDialogs() {
  static std::vector<QORDlgDialog*> dialogs;
  return dialogs;
}
}  // namespace

QORDlgDialog::QORDlgDialog(QORDialog* parent, const QORString& name, int style)
    : QORDialog(parent, name), style_(style) {
  if (style & OKButtonStyle) okNotification_ = new QORNotification(OKNotificationType);
  LiveDialogs().push_back(this);
}

QORDlgDialog::~QORDlgDialog() {
  // Runs before the base destructor tells the listeners, so IsLive is already false for this
  // dialog in DialogEnded.
  auto& dialogs = LiveDialogs();
  dialogs.erase(std::remove(dialogs.begin(), dialogs.end(), this), dialogs.end());
  delete okNotification_;
}

void QORDlgDialog::SetOKTitle(const QORUnicodeString& title) { okTitle_ = title; }

void QORDlgDialog::Attach4Sides(QORCommand* child) { attached_ = child; }

void QORDlgDialog::PressOK() {
  if (okNotification_) SendNotification(okNotification_);
}

const std::vector<QORDlgDialog*>& QORDlgDialog::Instances() { return LiveDialogs(); }

bool QORDlgDialog::IsLive(const QORDlgDialog* dialog) {
  const auto& live = LiveDialogs();
  // Compares addresses only and never follows the pointer, so an ended dialog's is acceptable;
  // null gives false.
  return dialog && std::find(live.begin(), live.end(), dialog) != live.end();
}
