/*
 * Works out each pin's level from the devices' counted drives, GPIO's masks and the board default,
 * and calls the listeners when it changes. At most one deferred drive waits at a time. It ends in
 * settle once due, or in materialize, which hands it back to its device to schedule as an event.
 * drive, set_default and on_change look at it before they change its pin, so that levels move in
 * time order.
 */
#include "sim/pins.h"

#include <string>

#include "sim/board.h"

namespace sim {

// The mask bit stays set while the count is nonzero: with two devices pulling low, the first
// release takes n from 2 to 1 and the pin stays low. A drive must be counted out as it was counted
// in, or n wraps.
inline void Pins::count(Pin pin, Drive d, int by) {
  const uint32_t mask = 1u << pin.bit;
  if (d == Drive::Low) {
    uint16_t &n = lows_[pin.port][pin.bit];
    n = static_cast<uint16_t>(n + by);
    device_low_[pin.port] = n ? device_low_[pin.port] | mask : device_low_[pin.port] & ~mask;
  } else if (d == Drive::High) {
    uint16_t &n = highs_[pin.port][pin.bit];
    n = static_cast<uint16_t>(n + by);
    device_high_[pin.port] = n ? device_high_[pin.port] | mask : device_high_[pin.port] & ~mask;
  }
}

// A driver that lets go keeps its entry, released: devices drive and release their pins
// again and again.
void Pins::drive(Pin pin, const void *who, Drive d) {
  if ((deferred_mask_[pin.port] >> pin.bit) & 1u) deferred_pin_driven(d == Drive::High);
  auto &list = drivers_[pin.port][pin.bit];
  Driver *entry = nullptr;
  for (Driver &e : list) {
    if (e.who == who) {
      entry = &e;
      break;
    }
  }
  if (!entry) {
    if (d == Drive::Release) return resolve(pin);
    // Entered as released, so the step below counts the new drive in and takes nothing out.
    list.push_back(Driver{who, Drive::Release});
    entry = &list.back();
  }
  if (entry->drive != d) {
    count(pin, entry->drive, -1);
    count(pin, d, +1);
    entry->drive = d;
  }
  resolve(pin);
}

void Pins::set_default(Pin pin, bool high) {
  if ((deferred_mask_[pin.port] >> pin.bit) & 1u) settle_if_due();
  if (high)
    defaults_[pin.port] |= 1u << pin.bit;
  else
    defaults_[pin.port] &= ~(1u << pin.bit);
  resolve(pin);
}

void Pins::on_change(Pin pin, Listener fn) {
  boxed_.push_back(std::make_unique<Listener>(std::move(fn)));
  on_change(pin, [](void *f, bool level) { (*static_cast<Listener *>(f))(level); }, boxed_.back().get());
}

void Pins::on_change(Pin pin, Callback fn, void *context) {
  // defer relies on its device being the only listener, so a drive not yet due becomes an event
  // before a second one joins.
  if ((deferred_mask_[pin.port] >> pin.bit) & 1u) {
    settle_if_due();
    if (deferred_.at != kNever) materialize();
  }
  listeners_[pin.port][pin.bit].push_back(Watch{fn, context});
  list_changed(pin);
}

void Pins::off_change(Pin pin, const void *context) {
  for (Watch &w : listeners_[pin.port][pin.bit])
    if (w.context == context) w.fn = [](void *, bool) {};
  // sole_ holds a copy of the entry, which would still call the old function if it were not
  // refreshed.
  list_changed(pin);
}

void Pins::list_changed(Pin pin) {
  const auto &ls = listeners_[pin.port][pin.bit];
  sole_[pin.port][pin.bit] = ls.size() == 1 ? ls[0] : Watch{};
}

bool Pins::defer(Pin pin, Cycles at, Settle fn, void *who) {
  const uint32_t mask = 1u << pin.bit;
  const auto &ls = listeners_[pin.port][pin.bit];
  // With 10 cycles an access and the clock at 1000, `at` may be 1040 at the latest.
  if (deferred_.at != kNever || !board_.cpu().firmware_turn() ||
      at > board_.now() + 4 * board_.options().access_cycles || ls.size() != 1 || ls[0].context != who ||
      (high_mask(pin.port) & mask))
    return false;
  deferred_ = Deferred{at, fn, who};
  deferred_mask_[pin.port] = mask;
  return true;
}

void Pins::cancel_deferred_now(const void *who) {
  settle_if_due();
  if (deferred_.who != who) return;
  deferred_ = Deferred{};
  deferred_mask_[0] = deferred_mask_[1] = 0;
}

uint32_t Pins::settled_port_levels(int port) const {
  settle_if_due();
  return levels_[port];
}

// Before any change of the deferred drive's pin: the drive first if it is due; a high drive
// against it before then would be a contention to report at its time, so it becomes an event.
void Pins::deferred_pin_driven(bool high) {
  settle_if_due();
  if (high && deferred_.at != kNever) materialize();
}

// deferred_ is cleared before the callback, which drives this same pin: drive would otherwise find
// the drive still due and settle it again.
void Pins::settle() {
  const Deferred d = deferred_;
  deferred_ = Deferred{};
  deferred_mask_[0] = deferred_mask_[1] = 0;
  settled_at_ = board_.now();
  d.settle(d.who, true);
}

void Pins::materialize() {
  const Deferred d = deferred_;
  deferred_ = Deferred{};
  deferred_mask_[0] = deferred_mask_[1] = 0;
  d.settle(d.who, false);
}

void Pins::resolve_contested(int port, unsigned bit) {
  report_conflict(Pin{static_cast<uint8_t>(port), static_cast<uint8_t>(bit)});
  take_level(port, bit, ~low_mask(port) & (high_mask(port) | defaults_[port]));
}

void Pins::drive_deferred_pin(int port, unsigned bit, Drive d) {
  deferred_pin_driven(d == Drive::High);
  set_gpio_drive(port, 1u << bit, d);
  resolve(port, bit);
}

void Pins::drive_gpio_shared(int port, unsigned bit, bool high) {
  drive_gpio(port, bit, high ? Drive::High : Drive::Low);
}

void Pins::report_conflict(Pin pin) {
  board_.diag("pin P" + std::to_string(pin.port) + "." + std::to_string(pin.bit) +
              " driven high and low at once");
}

void Pins::notify(const std::vector<Watch> &ls, bool level) {
  // The listeners there were at the change; one may add listeners or silence the next.
  const size_t n = ls.size();
  // An empty list must stop here, as n - 1 below would wrap.
  if (n == 0) return;
  for (size_t i = 0; i + 1 < n; ++i) {
    // Copied before the call, since a listener that adds another may move the vector's storage.
    const Watch w = ls[i];
    w.fn(w.context, level);
  }
  const Watch last = ls[n - 1];
  return last.fn(last.context, level);
}

}  // namespace sim
