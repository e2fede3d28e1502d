// Simulated time: one 64-bit counter of peripheral-clock cycles at 60 MHz, and the event
// queue through which every peripheral and device schedules what happens next.
#pragma once

#include <cstdint>
#include <functional>
#include <queue>
#include <vector>

namespace sim {

using Cycles = uint64_t;

inline constexpr Cycles kPclkHz = 60'000'000;
inline constexpr Cycles kNever = ~Cycles{0};

constexpr Cycles us(double v) { return static_cast<Cycles>(v * 60.0); }
constexpr Cycles ms(double v) { return static_cast<Cycles>(v * 60'000.0); }
constexpr Cycles seconds(double v) { return static_cast<Cycles>(v * 60'000'000.0); }
constexpr double to_seconds(Cycles c) { return static_cast<double>(c) / 60'000'000.0; }
constexpr double to_ms(Cycles c) { return static_cast<double>(c) / 60'000.0; }

// Events at equal times run in the order they were scheduled, so a run is deterministic.
// Entries live in recycled slots (no allocation per event once warm); an Id names a slot
// and its generation, so cancelling an event that already ran does nothing.
class EventQueue {
 public:
  using Id = uint64_t;
  using Fn = std::function<void()>;

  // `owner` lets an on-chip peripheral drop all of its events at a chip reset.
  Id schedule(Cycles at, Fn fn, const void *owner = nullptr);
  void cancel(Id id);
  void cancel_owner(const void *owner);

  Cycles next_time() { return cache_valid_ ? cache_time_ : refresh_next(); }  // kNever when empty
  bool empty() { return next_time() == kNever; }
  // Removes the earliest event and returns it; the caller sets the clock and runs it.
  bool pop(Cycles &at, Fn &fn);
  size_t size() const { return live_; }

 private:
  struct Key {
    Cycles at;
    uint64_t seq;
    uint32_t slot;
    uint32_t gen;
    bool operator>(const Key &o) const { return at != o.at ? at > o.at : seq > o.seq; }
  };
  struct Slot {
    Fn fn;
    const void *owner = nullptr;
    uint32_t gen = 1;
    bool live = false;
  };
  bool current(const Key &k) const { return slots_[k.slot].live && slots_[k.slot].gen == k.gen; }
  void release(uint32_t slot);
  void drop_dead();
  Cycles refresh_next();
  std::priority_queue<Key, std::vector<Key>, std::greater<Key>> heap_;
  std::vector<Slot> slots_;
  std::vector<uint32_t> free_;
  size_t live_ = 0;
  uint64_t next_seq_ = 1;
  // The earliest live event, cached: the board asks after every register access.
  bool cache_valid_ = false;
  Cycles cache_time_ = kNever;
  Id cache_id_ = 0;
};

}  // namespace sim
