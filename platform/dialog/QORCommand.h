#pragma once
#include <cstdint>
#include <vector>

#include "dialog/QORNotification.h"
#include "base/QORObject.h"
#include "base/QORString.h"

// The framework's command: an object that sends notifications and receives them through
// member callbacks. A receiver registers at a sender for a notification type; the sender runs
// its registered callbacks in registration order. A callback removed while its sender is
// delivering is skipped and purged once the delivery is over; one added during a delivery
// first runs at the next. Registrations end by themselves when either side is destroyed.
//
// Commands are made with the framework's allocation and ended with RequestDelayedDestruction:
// the object is destroyed by the dialog thread once the current callback has returned, never
// under the feet of the code that asked.
class QOR_FRAMEWORK_API QORCommand : public QORObject {
 public:
  using Callback = void (QORCommand::*)(QORCommand* sender, QORNotification* notification, void* data);

  QORCommand(QORCommand* parent, const QORString& name);
  ~QORCommand() override;

  // Registers the member callback cb of this object for notifications of the given type (or
  // of the type of the given notification) sent by sender. A virtual callback is called as a
  // virtual operation.
  template <class T>
  void AddAnalyseNotificationCB(QORCommand* sender, const char* typeName,
                                void (T::*cb)(QORCommand*, QORNotification*, void*), void* data) {
    AddCallback(sender, typeName, static_cast<Callback>(cb), data);
  }
  template <class T>
  void AddAnalyseNotificationCB(QORCommand* sender, QORNotification* notification,
                                void (T::*cb)(QORCommand*, QORNotification*, void*), void* data) {
    AddCallback(sender, notification ? notification->GetTypeName() : nullptr, static_cast<Callback>(cb), data);
  }
  // Ends every registration of this object at sender for that type and client data.
  void RemoveAnalyseNotificationCB(QORCommand* sender, const char* typeName, void* data);
  void RemoveAnalyseNotificationCB(QORCommand* sender, QORNotification* notification, void* data);

  // Hands this object to the dialog thread, which destroys it after the current callback.
  // Asking twice is harmless.
  void RequestDelayedDestruction();
  bool IsDestructionRequested() const { return destructionRequested_; }

  // Runs every callback registered at this object for the notification's type.
  void SendNotification(QORNotification* notification);

  QORCommand* GetParent() const { return parent_; }
  const QORString& GetName() const { return name_; }

 private:
  struct Registration {
    QORCommand* receiver;  // null once removed
    const char* typeName;  // one copy a type name for the whole process (TypeNamed)
    Callback callback;
    void* data;
  };
  // The senders this object registered at: nearly always one (a catalogue entry at its
  // selector), held in place of a list's pointer until there is a second. Beyond one, the
  // room is the power of two at or above the count, grown when the count reaches it.
  class SenderList {
   public:
    SenderList() = default;
    SenderList(const SenderList&) = delete;
    SenderList& operator=(const SenderList&) = delete;
    ~SenderList();
    QORCommand* const* begin() const { return size_ > 1 ? many_ : &one_; }
    QORCommand* const* end() const { return begin() + size_; }
    bool Contains(const QORCommand* sender) const;
    void Add(QORCommand* sender);
    void Remove(const QORCommand* sender);

   private:
    union {
      QORCommand* one_ = nullptr;
      QORCommand** many_;
    };
    std::uint32_t size_ = 0;
  };

  // The process's one copy of a notification type's name, so that a registration holds a
  // pointer rather than a string of its own.
  static const char* TypeNamed(const char* typeName);

  void AddCallback(QORCommand* sender, const char* typeName, Callback cb, void* data);
  void DropRegistrationsOf(QORCommand* receiver);
  void Purge();

  QORCommand* parent_;
  QORString name_;
  std::vector<Registration> analysers_;  // registrations at this sender
  // Senders this object registered at; the two small fields after it lie in what it leaves
  // of its last eight bytes, so that a command is 88 bytes, not 96.
  [[no_unique_address]] SenderList senders_;
  std::uint16_t delivering_ = 0;  // deliveries under way, nested
  bool destructionRequested_ = false;
};
