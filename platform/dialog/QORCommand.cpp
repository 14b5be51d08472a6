#include "dialog/QORCommand.h"

#include <algorithm>
#include <cstring>

#include "dialog/QORDialogThread.h"

QORNotification::QORNotification(const char* typeName) : typeName_(typeName ? typeName : "") {}
QORNotification::~QORNotification() = default;

QORCommand::QORCommand(QORCommand* parent, const QORString& name) : parent_(parent), name_(name) {}

QORCommand::~QORCommand() {
  QORDialogThread::Get().Forget(this);
  for (QORCommand* sender : senders_) sender->DropRegistrationsOf(this);
  for (Registration& reg : analysers_) {
    if (reg.receiver && reg.receiver != this) {
      auto& back = reg.receiver->senders_;
      back.erase(std::remove(back.begin(), back.end(), this), back.end());
    }
  }
}

void QORCommand::AddCallback(QORCommand* sender, const char* typeName, Callback cb, void* data) {
  if (!sender || !typeName || !cb) return;
  sender->analysers_.push_back(Registration{this, typeName, cb, data});
  if (std::find(senders_.begin(), senders_.end(), sender) == senders_.end()) senders_.push_back(sender);
}

void QORCommand::RemoveAnalyseNotificationCB(QORCommand* sender, const char* typeName, void* data) {
  if (!sender || !typeName) return;
  bool stillRegistered = false;
  for (Registration& reg : sender->analysers_) {
    if (reg.receiver != this) continue;
    if (reg.typeName == typeName && reg.data == data)
      reg.receiver = nullptr;
    else
      stillRegistered = true;
  }
  sender->Purge();
  if (!stillRegistered) senders_.erase(std::remove(senders_.begin(), senders_.end(), sender), senders_.end());
}

void QORCommand::RemoveAnalyseNotificationCB(QORCommand* sender, QORNotification* notification, void* data) {
  if (notification) RemoveAnalyseNotificationCB(sender, notification->GetTypeName(), data);
}

void QORCommand::DropRegistrationsOf(QORCommand* receiver) {
  for (Registration& reg : analysers_)
    if (reg.receiver == receiver) reg.receiver = nullptr;
  Purge();
}

void QORCommand::Purge() {
  if (delivering_ > 0) return;
  analysers_.erase(std::remove_if(analysers_.begin(), analysers_.end(),
                                  [](const Registration& reg) { return reg.receiver == nullptr; }),
                   analysers_.end());
}

void QORCommand::RequestDelayedDestruction() {
  if (destructionRequested_) return;
  destructionRequested_ = true;
  QORDialogThread::Get().DestroyLater(this);
}

void QORCommand::SendNotification(QORNotification* notification) {
  if (!notification) return;
  const char* type = notification->GetTypeName();
  ++delivering_;
  // Index-based: callbacks may register more (delivered next time) or remove some (skipped).
  const size_t count = analysers_.size();
  for (size_t i = 0; i < count; ++i) {
    Registration reg = analysers_[i];
    if (!reg.receiver || reg.typeName != type) continue;
    (reg.receiver->*reg.callback)(this, notification, reg.data);
  }
  --delivering_;
  Purge();
}
