#include "sim/clock.h"

namespace sim {

void EventQueue::add_slot() {
  slots_.emplace_back();
  order_.resize(slots_.size());
  free_ = static_cast<uint32_t>(slots_.size() - 1);
}

void EventQueue::cancel(Id id) {
  const uint32_t slot = static_cast<uint32_t>(id) - 1;  // 0 (none) wraps past every slot
  if (slot >= slots_.size() || slots_[slot].gen != static_cast<uint32_t>(id >> 32)) return;
  size_t i = count_;
  while (i > 0 && order_[i - 1].slot != slot) --i;
  if (i == 0) return;  // a free slot's next Id, which no schedule has returned yet
  for (; i < count_; ++i) order_[i - 1] = order_[i];
  --count_;
  refresh_next();
  Slot &s = slots_[slot];
  s.fn = nullptr;
  release(s, slot);
}

void EventQueue::cancel_owner(const void *owner) {
  size_t kept = 0;
  for (size_t i = 0; i < count_; ++i) {
    const Entry e = order_[i];
    Slot &s = slots_[e.slot];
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
