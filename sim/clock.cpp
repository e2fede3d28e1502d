#include "sim/clock.h"

namespace sim {

EventQueue::Id EventQueue::schedule(Cycles at, Fn fn, const void *owner) {
  Id id = next_seq_++;
  heap_.push(Key{at, id});
  live_.emplace(id, Entry{std::move(fn), owner});
  return id;
}

void EventQueue::cancel(Id id) { live_.erase(id); }

void EventQueue::cancel_owner(const void *owner) {
  for (auto it = live_.begin(); it != live_.end();) {
    if (it->second.owner == owner)
      it = live_.erase(it);
    else
      ++it;
  }
}

void EventQueue::drop_dead() {
  while (!heap_.empty() && !live_.count(heap_.top().seq)) heap_.pop();
}

Cycles EventQueue::next_time() {
  drop_dead();
  return heap_.empty() ? kNever : heap_.top().at;
}

bool EventQueue::pop(Cycles &at, Fn &fn) {
  drop_dead();
  if (heap_.empty()) return false;
  Key k = heap_.top();
  heap_.pop();
  auto it = live_.find(k.seq);
  at = k.at;
  fn = std::move(it->second.fn);
  live_.erase(it);
  return true;
}

}  // namespace sim
