#include "sim/clock.h"

namespace sim {

EventQueue::Id EventQueue::schedule(Cycles at, Fn fn, const void *owner) {
  Id id = next_seq_++;
  heap_.push(Key{at, id});
  live_.emplace(id, Entry{std::move(fn), owner});
  if (cache_valid_ && at < cache_time_) {
    cache_time_ = at;
    cache_seq_ = id;
  }
  return id;
}

void EventQueue::cancel(Id id) {
  live_.erase(id);
  if (id == cache_seq_) cache_valid_ = false;
}

void EventQueue::cancel_owner(const void *owner) {
  cache_valid_ = false;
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
  if (cache_valid_) return cache_time_;
  drop_dead();
  cache_valid_ = true;
  cache_time_ = heap_.empty() ? kNever : heap_.top().at;
  cache_seq_ = heap_.empty() ? 0 : heap_.top().seq;
  return cache_time_;
}

bool EventQueue::pop(Cycles &at, Fn &fn) {
  cache_valid_ = false;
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
