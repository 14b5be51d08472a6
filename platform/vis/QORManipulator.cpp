#include "vis/QORManipulator.h"

#include <vector>

#include "dialog/QORCatalogueRecord.h"
#include "vis/QORRep.h"

namespace {
// The live manipulators by handle: a slot each, reused once its manipulator is gone. A
// handle is the slot's place and the slot's generation, so that one whose manipulator has
// gone never finds the one made in its slot later. Sixteen bytes a manipulator, where a hash
// map's node took three times that for a catalogue's hundred thousand selectors.
class HandleTable {
 public:
  QORManipulator::Handle Add(QORManipulator* manipulator) {
    std::uint32_t index;
    if (free_ != NoSlot) {
      index = free_;
      free_ = slots_[index].nextFree;
    } else {
      index = static_cast<std::uint32_t>(slots_.size());
      slots_.push_back({});
    }
    Slot& slot = slots_[index];
    slot.live = manipulator;
    ++slot.generation;
    return (static_cast<QORManipulator::Handle>(slot.generation) << 32) | (index + std::uint64_t{1});
  }
  void Remove(QORManipulator::Handle handle) {
    Slot* slot = SlotOf(handle);
    if (!slot) return;
    slot->live = nullptr;
    slot->nextFree = free_;
    free_ = static_cast<std::uint32_t>(slot - slots_.data());
  }
  QORManipulator* Find(QORManipulator::Handle handle) {
    Slot* slot = SlotOf(handle);
    return slot ? slot->live : nullptr;
  }

 private:
  static constexpr std::uint32_t NoSlot = ~std::uint32_t{0};
  struct Slot {
    QORManipulator* live = nullptr;
    std::uint32_t generation = 0;
    std::uint32_t nextFree = NoSlot;
  };
  Slot* SlotOf(QORManipulator::Handle handle) {
    const std::uint64_t place = handle & 0xFFFFFFFFu;
    if (place == 0 || place > slots_.size()) return nullptr;
    Slot& slot = slots_[place - 1];
    return slot.live && slot.generation == (handle >> 32) ? &slot : nullptr;
  }
  std::vector<Slot> slots_;
  std::uint32_t free_ = NoSlot;
};

HandleTable& LiveManipulators() {
  // Never freed: a manipulator ended during the process's exit still leaves it.
  static auto* live = new HandleTable;
  return *live;
}
}  // namespace

QORManipulator::QORManipulator(QORCommand* owner, const QORString& name, QORRep* rep, void* /*mediator*/)
    : QORCommand(owner, name), rep_(rep), handle_(LiveManipulators().Add(this)) {
  if (!rep_) return;
  rep_->AttachManipulator(this);
  // A dialog building its catalogue attaches one selector to each event line, in order.
  QORCatalogueRecord::SelectorMade(handle_);
}

QORManipulator::~QORManipulator() {
  LiveManipulators().Remove(handle_);
  if (rep_) rep_->DetachManipulator(this);
}

const char* QORManipulator::GetQORActivate() { return "QORActivate"; }

void QORManipulator::Activate() {
  QORNotification activation(GetQORActivate());
  SendNotification(&activation);
}

QORManipulator* QORManipulator::Find(Handle handle) {
  return LiveManipulators().Find(handle);
}
