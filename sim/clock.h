// Simulated time: one 64-bit counter of peripheral-clock cycles at 60 MHz, and the event
// queue through which every peripheral and device schedules what happens next.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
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

// What an event runs: any callable, held in place. A million events a simulated hour pass
// through the queue, so the models' lambdas (a `this`, a byte, a shared flag) are kept inline
// without allocating, and one of plain values moves as bytes; only a callable larger than
// the buffer goes to the heap. Calling an empty one throws std::bad_function_call.
class EventFn {
 public:
  static constexpr size_t kInline = 32;

  EventFn() = default;
  EventFn(std::nullptr_t) {}
  template <class F, class D = std::decay_t<F>,
            std::enable_if_t<!std::is_same_v<D, EventFn> && std::is_invocable_v<D &>, int> = 0>
  EventFn(F &&f) {  // NOLINT: converts like std::function
    init(std::forward<F>(f));
  }
  EventFn(EventFn &&o) noexcept { take(o); }
  EventFn &operator=(EventFn &&o) noexcept {  // a move to itself leaves it empty
    reset();
    take(o);
    return *this;
  }
  EventFn &operator=(std::nullptr_t) noexcept {
    reset();
    return *this;
  }
  // Holds `f` from now on, built in place (an EventFn is moved in).
  template <class F>
  void emplace(F &&f) {
    reset();
    if constexpr (std::is_same_v<std::decay_t<F>, EventFn>)
      take(f);
    else
      init(std::forward<F>(f));
  }
  EventFn(const EventFn &) = delete;
  EventFn &operator=(const EventFn &) = delete;
  ~EventFn() { reset(); }

  void operator()() { call_(buf_); }
  explicit operator bool() const { return call_ != &empty_call; }

 private:
  template <class F, class D = std::decay_t<F>>
  void init(F &&f) {
    if constexpr (sizeof(D) <= kInline && alignof(D) <= kAlign && std::is_nothrow_move_constructible_v<D>) {
      ::new (static_cast<void *>(buf_)) D(std::forward<F>(f));
      call_ = [](void *p) { (*std::launder(static_cast<D *>(p)))(); };
      if constexpr (!(std::is_trivially_copyable_v<D> && std::is_trivially_destructible_v<D>))
        manage_ = [](void *dst, void *src) {
          D *s = std::launder(static_cast<D *>(src));
          if (dst) ::new (dst) D(std::move(*s));
          s->~D();
        };
    } else {
      D *heap = new D(std::forward<F>(f));
      std::memcpy(buf_, &heap, sizeof heap);
      call_ = [](void *p) { (**static_cast<D **>(p))(); };
      manage_ = [](void *dst, void *src) {
        if (dst)
          std::memcpy(dst, src, sizeof(D *));
        else
          delete *static_cast<D **>(src);
      };
    }
  }
  static constexpr size_t kAlign = 16;
  using Call = void (*)(void *);
  // Moves the callable at src to dst (raw storage) and ends it at src; dst null: only ends it.
  using Manage = void (*)(void *dst, void *src);
  [[noreturn]] static void empty_call(void *) { throw std::bad_function_call(); }

  void take(EventFn &o) noexcept {
    if (o.manage_)
      o.manage_(buf_, o.buf_);
    else
      std::memcpy(buf_, o.buf_, kInline);
    call_ = o.call_;
    manage_ = o.manage_;
    o.call_ = &empty_call;
    o.manage_ = nullptr;
  }
  void reset() noexcept {
    if (manage_) manage_(nullptr, buf_);
    call_ = &empty_call;
    manage_ = nullptr;
  }

  alignas(kAlign) unsigned char buf_[kInline];
  Call call_ = &empty_call;
  Manage manage_ = nullptr;  // null: the bytes are the callable, nothing to end
};

// Events at equal times run in the order they were scheduled, so a run is deterministic.
// Entries live in recycled slots (no allocation per event once warm); an Id names a slot
// and its generation, so cancelling an event that already ran does nothing.
class EventQueue {
 public:
  using Id = uint64_t;
  using Fn = EventFn;

  // `owner` lets an on-chip peripheral drop all of its events at a chip reset. The callable
  // is built in its slot.
  template <class F>
  Id schedule(Cycles at, F &&fn, const void *owner = nullptr) {
    if (free_ == kNoSlot) [[unlikely]] add_slots();
    const uint32_t slot = free_;
    Slot &s = slot_at(slot);
    free_ = s.next_free;
    s.fn.emplace(std::forward<F>(fn));
    s.owner = owner;
    // In front of every event due at or before `at`: those run first.
    Entry *q = order_.data();
    size_t i = count_++;
    while (i > 0 && q[i - 1].at <= at) {
      q[i] = q[i - 1];
      --i;
    }
    q[i] = Entry{at, slot};
    next_at_ = q[count_ - 1].at;
    return (Id{s.gen} << 32) | (slot + 1);  // never 0: the models' "none"
  }
  void cancel(Id id);
  void cancel_owner(const void *owner);

  Cycles next_time() const { return next_at_; }  // kNever when empty
  bool empty() const { return count_ == 0; }
  // Removes the earliest event and returns it; the caller sets the clock and runs it.
  bool pop(Cycles &at, Fn &fn) {
    if (count_ == 0) return false;
    const Entry e = order_[--count_];
    refresh_next();
    at = e.at;
    Slot &s = slot_at(e.slot);
    fn = std::move(s.fn);
    release(s, e.slot);
    return true;
  }
  // The same without moving the callable out: if the earliest event is due at or before
  // `when`, it leaves the queue, `start(at)` runs (the caller sets its clock), then the
  // callable runs in its slot. The slot stays taken until the call ends, however it ends
  // (its Id names no pending event meanwhile); slots never move, so the callable may
  // schedule as many events as it likes.
  template <class Start>
  bool run_next(Cycles when, Start &&start) {
    if (count_ == 0 || next_at_ > when) return false;
    const Entry e = order_[--count_];
    refresh_next();
    start(e.at);
    Slot &s = slot_at(e.slot);
    struct Done {
      EventQueue &q;
      Slot &s;
      uint32_t slot;
      ~Done() {
        s.fn = nullptr;
        q.release(s, slot);
      }
    } done{*this, s, e.slot};
    s.fn();
    return true;
  }
  size_t size() const { return count_; }

 private:
  static constexpr uint32_t kNoSlot = ~uint32_t{0};
  // A slot holds a pending event, or is free: its generation then already names the next
  // event it will hold, so an Id of one that ran or was cancelled matches nothing.
  struct Slot {
    Fn fn;
    const void *owner = nullptr;
    uint32_t gen = 1;
    uint32_t next_free = kNoSlot;
  };
  // The pending events, latest first: the next one is at the back, and an event goes in
  // in front of every one due at or before its time. The queue holds a few events (one or
  // two a model), and most are scheduled to come before all the others, so a new one
  // usually goes in at the back after one comparison. A cancelled event leaves at once.
  struct Entry {
    Cycles at;
    uint32_t slot;
  };
  // Slots come in blocks that never move (an event runs in its slot).
  static constexpr uint32_t kBlockBits = 4;
  static constexpr uint32_t kBlock = 1u << kBlockBits;
  Slot &slot_at(uint32_t slot) { return blocks_[slot >> kBlockBits][slot & (kBlock - 1)]; }
  void add_slots();  // a block of free slots, and room for their entries
  void release(Slot &s, uint32_t slot) {
    s.owner = nullptr;
    ++s.gen;
    s.next_free = free_;
    free_ = slot;
  }
  void refresh_next() { next_at_ = count_ ? order_[count_ - 1].at : kNever; }
  std::vector<std::unique_ptr<Slot[]>> blocks_;
  uint32_t slots_ = 0;
  std::vector<Entry> order_;  // one entry a slot, the first count_ pending
  size_t count_ = 0;
  uint32_t free_ = kNoSlot;  // the free slots, as a list through next_free
  Cycles next_at_ = kNever;  // the back entry's time, asked after every access that ends a quiet span
};

}  // namespace sim
