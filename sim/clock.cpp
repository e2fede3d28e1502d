#include "sim/clock.h"

namespace sim {

void EventQueue::add_slots() {
  blocks_.push_back(std::make_unique<Slot[]>(kBlock));
  // Lowest first from the free list.
  for (uint32_t i = kBlock; i-- > 0;) {
    Slot &s = blocks_.back()[i];
    s.next_free = free_;
    free_ = slots_ + i;
  }
  slots_ += kBlock;
  order_.resize(slots_);
}

void EventQueue::cancel(Id id) {
  const uint32_t slot = static_cast<uint32_t>(id) - 1;  // 0 (none) wraps past every slot
  if (slot >= slots_ || slot_at(slot).gen != static_cast<uint32_t>(id >> 32)) return;
  size_t i = count_;
  while (i > 0 && order_[i - 1].slot != slot) --i;
  if (i == 0) return;  // a free slot's next Id, which no schedule has returned yet
  for (; i < count_; ++i) order_[i - 1] = order_[i];
  --count_;
  refresh_next();
  Slot &s = slot_at(slot);
  s.fn = nullptr;
  release(s, slot);
}

void EventQueue::cancel_owner(const void *owner) {
  size_t kept = 0;
  for (size_t i = 0; i < count_; ++i) {
    const Entry e = order_[i];
    Slot &s = slot_at(e.slot);
    if (s.owner == owner) {
      s.fn = nullptr;
      release(s, e.slot);
    } else {
      order_[kept++] = e;
    }
  }
  count_ = kept;
  refresh_next();
}

}  // namespace sim
