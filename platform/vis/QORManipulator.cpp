#include "vis/QORManipulator.h"

#include <atomic>
#include <unordered_map>

#include "dialog/QORCatalogueRecord.h"
#include "vis/QORRep.h"

namespace {
std::unordered_map<QORManipulator::Handle, QORManipulator*>& LiveManipulators() {
  static std::unordered_map<QORManipulator::Handle, QORManipulator*> live;
  return live;
}

QORManipulator::Handle NextHandle() {
  static std::atomic<QORManipulator::Handle> last{QORManipulator::NoHandle};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}
}  // namespace

QORManipulator::QORManipulator(QORCommand* owner, const QORString& name, QORRep* rep, void* /*mediator*/)
    : QORCommand(owner, name), rep_(rep), handle_(NextHandle()) {
  LiveManipulators().emplace(handle_, this);
  if (!rep_) return;
  rep_->AttachManipulator(this);
  // A dialog building its catalogue attaches one selector to each event line, in order.
  QORCatalogueRecord::SelectorMade(handle_);
}

QORManipulator::~QORManipulator() {
  LiveManipulators().erase(handle_);
  if (rep_) rep_->DetachManipulator(this);
}

const char* QORManipulator::GetQORActivate() { return "QORActivate"; }

void QORManipulator::Activate() {
  QORNotification activation(GetQORActivate());
  SendNotification(&activation);
}

QORManipulator* QORManipulator::Find(Handle handle) {
  const auto& live = LiveManipulators();
  const auto it = live.find(handle);
  return it == live.end() ? nullptr : it->second;
}
