/*
 * Links senders and receivers of notifications in both directions: a sender keeps the
 * registrations in analysers_, and each receiver keeps the senders it registered at in senders_.
 * Registering, removing and destroying must update both sides, or one would be left holding a
 * pointer to a destroyed command. Removal first clears a registration's receiver, and Purge erases
 * the cleared entries once no delivery is under way at that sender.
 */
#include "dialog/QORCommand.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_set>

#include "dialog/QORDialogThread.h"

namespace {
// Type names are few (an activation, a dialog's OK...) and live as long as the process.
// Never freed: a command ended during the process's exit may still compare with them.
const char* Interned(const char* typeName) {
  static std::mutex mutex;
  static auto* names = new std::unordered_set<std::string>;
  std::lock_guard<std::mutex> lock(mutex);
  // A name already present yields the stored copy. The set's nodes stay put when it rehashes, so
  // the pointer stays valid.
  return names->emplace(typeName).first->c_str();
}
}  // namespace

QORNotification::QORNotification(const char* typeName) : typeName_(Interned(typeName ? typeName : "")) {}
QORNotification::~QORNotification() = default;

QORCommand::QORCommand(QORCommand* parent, const QORString& name) : parent_(parent), name_(name) {}

QORCommand::~QORCommand() {
  // Takes the command off the dialog thread's list if it is destroyed before its turn there, which
  // would otherwise delete it twice.
  QORDialogThread::Get().Forget(this);
  for (QORCommand* sender : senders_) sender->DropRegistrationsOf(this);
  for (Registration& reg : analysers_)
    if (reg.receiver && reg.receiver != this) reg.receiver->senders_.Remove(this);
}

const char* QORCommand::TypeNamed(const char* typeName) { return Interned(typeName); }

void QORCommand::AddCallback(QORCommand* sender, const char* typeName, Callback cb, void* data) {
  if (!sender || !typeName || !cb) return;
  sender->analysers_.push_back(Registration{this, TypeNamed(typeName), cb, data});
  // One entry a sender, however many registrations, so RemoveAnalyseNotificationCB drops it only
  // with the last of them.
  if (!senders_.Contains(sender)) senders_.Add(sender);
}

void QORCommand::RemoveAnalyseNotificationCB(QORCommand* sender, const char* typeName, void* data) {
  if (!sender || !typeName) return;
  bool stillRegistered = false;
  for (Registration& reg : sender->analysers_) {
    if (reg.receiver != this) continue;
    if (std::strcmp(reg.typeName, typeName) == 0 && reg.data == data)
      reg.receiver = nullptr;
    else
      stillRegistered = true;
  }
  sender->Purge();
  if (!stillRegistered) senders_.Remove(sender);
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
  // Erasing would shift the entries under the index of a SendNotification still running; the
  // outermost one purges when it ends.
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
    // A copy, since a callback that registers here may reallocate analysers_. Reading the entry
    // afresh each turn shows a receiver cleared by an earlier callback.
    Registration reg = analysers_[i];
    if (!reg.receiver || std::strcmp(reg.typeName, type) != 0) continue;
    (reg.receiver->*reg.callback)(this, notification, reg.data);
  }
  --delivering_;
  Purge();
}

QORCommand::SenderList::~SenderList() {
  if (size_ > 1) delete[] many_;
}

bool QORCommand::SenderList::Contains(const QORCommand* sender) const {
  return std::find(begin(), end(), sender) != end();
}

void QORCommand::SenderList::Add(QORCommand* sender) {
  if (size_ == 0) {
    one_ = sender;
  } else if (size_ == 1 || (size_ & (size_ - 1)) == 0) {
    // One in place, or the room full: twice the room, the items moved there.
    auto* grown = new QORCommand*[std::size_t{size_} * 2];
    // Copied before many_ is set: with one sender, begin() points at one_, which shares its
    // storage with many_. Room goes 2, 4, 8: a third sender makes it 4, a fourth fits, a fifth
    // makes it 8.
    std::copy(begin(), end(), grown);
    if (size_ > 1) delete[] many_;
    many_ = grown;
    many_[size_] = sender;
  } else {
    many_[size_] = sender;
  }
  ++size_;
}

void QORCommand::SenderList::Remove(const QORCommand* sender) {
  if (size_ <= 1) {
    if (size_ == 1 && one_ == sender) size_ = 0;
    return;
  }
  QORCommand** last = std::remove(many_, many_ + size_, sender);
  size_ = static_cast<std::uint32_t>(last - many_);
  if (size_ <= 1) {
    // Back in place: the room is freed, as an empty or single list holds none.
    QORCommand** many = many_;
    // Writing one_ overwrites many_, hence the pointer saved above for the delete.
    one_ = size_ == 1 ? many[0] : nullptr;
    delete[] many;
  }
}
