#include "sim/clock.h"

namespace sim {

EventQueue::Id EventQueue::schedule(Cycles at, Fn fn, const void *owner) {
  uint32_t slot;
  if (!free_.empty()) {
    slot = free_.back();
    free_.pop_back();
  } else {
    slot = static_cast<uint32_t>(slots_.size());
    slots_.emplace_back();
  }
  Slot &s = slots_[slot];
  s.fn = std::move(fn);
  s.owner = owner;
  s.live = true;
  ++live_;
  heap_.push(Key{at, next_seq_++, slot, s.gen});
  Id id = (Id{s.gen} << 32) | slot;
  if (cache_valid_ && at < cache_time_) {
    cache_time_ = at;
    cache_id_ = id;
  }
  return id;
}

void EventQueue::release(uint32_t slot) {
  Slot &s = slots_[slot];
  s.fn = nullptr;
  s.owner = nullptr;
  s.live = false;
  ++s.gen;
  --live_;
  free_.push_back(slot);
}

void EventQueue::cancel(Id id) {
  uint32_t slot = static_cast<uint32_t>(id);
  uint32_t gen = static_cast<uint32_t>(id >> 32);
  if (slot >= slots_.size() || !slots_[slot].live || slots_[slot].gen != gen) return;
  release(slot);
  if (id == cache_id_) cache_valid_ = false;
}

void EventQueue::cancel_owner(const void *owner) {
  cache_valid_ = false;
  for (uint32_t i = 0; i < slots_.size(); ++i)
    if (slots_[i].live && slots_[i].owner == owner) release(i);
}

void EventQueue::drop_dead() {
  while (!heap_.empty() && !current(heap_.top())) heap_.pop();
}

Cycles EventQueue::refresh_next() {
  drop_dead();
  cache_valid_ = true;
  if (heap_.empty()) {
    cache_time_ = kNever;
    cache_id_ = 0;
  } else {
    const Key &k = heap_.top();
    cache_time_ = k.at;
    cache_id_ = (Id{k.gen} << 32) | k.slot;
  }
  return cache_time_;
}

bool EventQueue::pop(Cycles &at, Fn &fn) {
  cache_valid_ = false;
  drop_dead();
  if (heap_.empty()) return false;
  Key k = heap_.top();
  heap_.pop();
  at = k.at;
  fn = std::move(slots_[k.slot].fn);
  release(k.slot);
  return true;
}

}  // namespace sim
