#include "sim/clock.h"

namespace sim {

void EventQueue::cancel(Id id) {
  const uint32_t slot = static_cast<uint32_t>(id);
  if (slot >= slots_.size() || slots_[slot].gen != static_cast<uint32_t>(id >> 32)) return;
  size_t i = order_.size();
  while (i > 0 && order_[i - 1].slot != slot) --i;
  if (i == 0) return;  // a free slot's next Id, which no schedule has returned yet
  order_.erase(order_.begin() + static_cast<std::ptrdiff_t>(i - 1));
  next_at_ = order_.empty() ? kNever : order_.back().at;
  Slot &s = slots_[slot];
  s.fn = nullptr;
  release(s, slot);
}

void EventQueue::cancel_owner(const void *owner) {
  size_t kept = 0;
  for (const Entry &e : order_) {
    Slot &s = slots_[e.slot];
    if (s.owner == owner) {
      s.fn = nullptr;
      release(s, e.slot);
    } else {
      order_[kept++] = e;
    }
  }
  order_.resize(kept);
  next_at_ = order_.empty() ? kNever : order_.back().at;
}

}  // namespace sim
