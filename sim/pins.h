// The board's wiring: the level of every port-0 and port-1 pin, resolved from everyone who
// drives it. The chip drives a pin through GPIO when the pin is a GPIO output; devices drive
// their own pins (open-drain ones only pull low). Any low driver wins; a pin that nobody
// drives sits at its board default (pull-up or pull-down).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "sim/board.h"
#include "sim/clock.h"
#include "sim/peripheral.h"

namespace sim {

class Pins {
 public:
  explicit Pins(Board &board) : board_(board) {}

  void drive(Pin pin, const void *who, Drive d);
  // GPIO's own drive of a pin, the same as drive(pin, &gpio, d) but held in two masks a port
  // rather than in the pin's list: every IOSET, IOCLR and IODIR write that changes a pin
  // comes here (Gpio::update), one pin at a time. Its usual path calls nothing but the pin's
  // listeners, the last in tail position; the rest (the pin of a deferred drive, a
  // contention) is out of line.
  [[gnu::always_inline]] void drive_gpio(int port, unsigned bit, Drive d) {
    const uint32_t mask = 1u << bit;
    if (deferred_mask_[port] & mask) [[unlikely]]
      return drive_deferred_pin(port, bit, d);
    set_gpio_drive(port, mask, d);
    resolve(port, bit);
  }
  void drive_gpio(Pin pin, Drive d) { drive_gpio(pin.port, pin.bit, d); }
  // The same for a pin GPIO drives already, now at its bit of `level` (its latch moved; `mask`
  // is the pin's bit, as the caller has it). When GPIO alone drives it and no deferred drive
  // waits, the level is the drive: no resolve.
  [[gnu::always_inline]] void drive_gpio_level(int port, unsigned bit, uint32_t mask, uint32_t level) {
    if ((deferred_mask_[port] | device_low_[port] | device_high_[port]) & mask) [[unlikely]]
      return drive_gpio_shared(port, bit, level != 0);
    gpio_driven_[port] |= mask;
    gpio_high_[port] = (gpio_high_[port] & ~mask) | level;
    take_level(port, bit, mask, level);
  }
  bool level(Pin pin) const {
    if ((deferred_mask_[pin.port] >> pin.bit) & 1u) [[unlikely]]
      settle_if_due();
    return (levels_[pin.port] >> pin.bit) & 1u;
  }
  // A deferred drive waits on the pin; while none does, level_held is its level without the
  // look that may settle one.
  bool deferred(Pin pin) const { return (deferred_mask_[pin.port] >> pin.bit) & 1u; }
  bool level_held(Pin pin) const { return (levels_[pin.port] >> pin.bit) & 1u; }
  // Driven high and low at once: every resolve of the pin reports it. A driver that repeats
  // its drive of an uncontested pin changes nothing and may leave the call out.
  bool contested(Pin pin) const {
    if ((deferred_mask_[pin.port] >> pin.bit) & 1u) [[unlikely]]
      settle_if_due();
    return driven_low(pin) && driven_high(pin);
  }
  // Either port's: IOPIN of each is time-varying while a deferred drive waits (Gpio), and
  // must stop being so at the first read once it is due, as it would after its event.
  uint32_t port_levels(int port) const {
    if (deferred_.at != kNever) [[unlikely]]
      return settled_port_levels(port);
    return levels_[port];
  }
  // Counts changes of any pin's level: a model caches what it derives from pin levels
  // until this moves. A deferred drive (below) counts once it has taken effect.
  uint64_t changes() const { return changes_; }

  // A device's drive of one of its pins from `at` on (a data bit set a data-valid time after
  // a clock edge), held without an event: `fn(who, true)` is called, to drive the pin then,
  // at the first look at or after `at` at the pin's level (level, port_levels, contested),
  // change of its drive, default or listeners. That gives the same levels at the same times
  // as an event at `at`, and is taken only where nothing else could tell the two apart:
  //   - the host CPU runs the firmware and has the turn: its accesses start after every
  //     event due by then has run, and the change that asks (a register write, or an event)
  //     has just ended any polled wait;
  //   - `at` is at most four accesses away, so that a loop reading IOPIN could not have been
  //     fast-forwarded to the event either (GPIO marks IOPIN time-varying meanwhile);
  //   - nobody but `who` listens to the pin, and nobody drives it high (no contention to
  //     report, whose time would show).
  // When a listener or a high drive comes to the pin before `at`, the device is told to
  // schedule its event after all: `fn(who, false)`. defer returns false when it is not taken
  // (another deferral is pending, or one of the above does not hold).
  using Settle = void (*)(void *who, bool due);
  bool defer(Pin pin, Cycles at, Settle fn, void *who);
  // The device's deferred drive, if due, takes effect; one not yet due is dropped.
  void cancel_deferred(const void *who) {
    if (deferred_.who == who) [[unlikely]]
      cancel_deferred_now(who);
  }
  // For GPIO's polled-read test: a deferred drive is pending, or took effect at this time.
  bool deferred_near(Cycles now) const { return deferred_.at != kNever || settled_at_ == now; }
  // Board wiring when no one drives the pin: true for a pull-up.
  void set_default(Pin pin, bool high);

  using Listener = std::function<void(bool level)>;
  // Called on every change of the resolved level, whoever caused it, in the order the
  // listeners were added.
  void on_change(Pin pin, Listener fn);
  // The same with a plain function and its context, called directly.
  using Callback = void (*)(void *context, bool level);
  void on_change(Pin pin, Callback fn, void *context);
  // Silences the plain listeners of `pin` with this context: a device that goes before the
  // board calls it in its destructor. The entries stay, doing nothing, so that a list being
  // notified keeps its length.
  void off_change(Pin pin, const void *context);

 private:
  struct Deferred {
    Cycles at = kNever;
    Settle settle = nullptr;
    void *who = nullptr;
  };
  // Pins are never const themselves: a look at them is a look at the board's wires now.
  void settle_if_due() const {
    if (board_.now() >= deferred_.at) const_cast<Pins *>(this)->settle();
  }
  [[gnu::noinline]] uint32_t settled_port_levels(int port) const;
  [[gnu::noinline]] void deferred_pin_driven(bool high);
  void settle();
  void materialize();
  [[gnu::noinline]] void cancel_deferred_now(const void *who);
  struct Driver {
    const void *who;
    Drive drive;
  };
  struct Watch {
    Callback fn;
    void *context;
  };
  [[gnu::always_inline]] void count(Pin pin, Drive d, int by);
  // The pins someone (GPIO or a device) drives low / high, as a port's mask.
  uint32_t low_mask(int port) const {
    return device_low_[port] | (gpio_driven_[port] & ~gpio_high_[port]);
  }
  uint32_t high_mask(int port) const { return device_high_[port] | gpio_high_[port]; }
  bool driven_low(Pin pin) const { return (low_mask(pin.port) >> pin.bit) & 1u; }
  bool driven_high(Pin pin) const { return (high_mask(pin.port) >> pin.bit) & 1u; }
  void set_gpio_drive(int port, uint32_t mask, Drive d) {
    gpio_driven_[port] = d == Drive::Release ? gpio_driven_[port] & ~mask : gpio_driven_[port] | mask;
    gpio_high_[port] = d == Drive::High ? gpio_high_[port] | mask : gpio_high_[port] & ~mask;
  }
  // Any low driver wins, then any high one, then the board's default; all in port masks.
  void resolve(int port, unsigned bit) {
    const uint32_t low = low_mask(port);
    const uint32_t high = high_mask(port);
    if ((low & high) >> bit & 1u) [[unlikely]]
      return resolve_contested(port, bit);
    take_level(port, bit, ~low & (high | defaults_[port]));
  }
  // The pin takes its bit of `levels`; on a change its listeners hear of it, in the order they
  // were added. Most pins have one, called in tail position from its own copy (the
  // accelerometer's chip select), or two (the SHT15's clock: the sensor and the energy meter),
  // the second in tail position; the rest go through notify.
  void take_level(int port, unsigned bit, uint32_t levels) { take_level(port, bit, 1u << bit, levels); }
  void take_level(int port, unsigned bit, uint32_t mask, uint32_t levels) {
    if (((levels_[port] ^ levels) & mask) == 0) return;
    levels_[port] ^= mask;
    ++changes_;
    const bool level = (levels & mask) != 0;
    const Watch &sole = sole_[port][bit];
    if (sole.fn) [[likely]]
      return sole.fn(sole.context, level);
    const std::vector<Watch> &ls = listeners_[port][bit];
    if (ls.size() == 2) {
      // As notify: each entry read when its turn comes (the first may add or silence one).
      ls[0].fn(ls[0].context, level);
      return ls[1].fn(ls[1].context, level);
    }
    return notify(ls, level);
  }
  // sole_ of the pin after a change of its list.
  void list_changed(Pin pin);
  [[gnu::noinline]] void resolve_contested(int port, unsigned bit);
  [[gnu::noinline]] void drive_deferred_pin(int port, unsigned bit, Drive d);
  [[gnu::noinline]] void drive_gpio_shared(int port, unsigned bit, bool high);
  void resolve(Pin pin) { resolve(pin.port, pin.bit); }
  [[gnu::noinline, gnu::cold]] void report_conflict(Pin pin);
  [[gnu::noinline]] static void notify(const std::vector<Watch> &listeners, bool level);
  Board &board_;
  uint32_t levels_[2] = {0, 0};
  uint32_t defaults_[2] = {0, 0};
  uint64_t changes_ = 0;
  Deferred deferred_;
  uint32_t deferred_mask_[2] = {0, 0};  // the deferred drive's pin
  Cycles settled_at_ = kNever;
  // GPIO's drive: the pins it drives, and of those the ones it drives high.
  uint32_t gpio_driven_[2] = {0, 0};
  uint32_t gpio_high_[2] = {0, 0};
  // The devices' drives of each pin, counted, and the pins with a count as a port's mask: a
  // pin resolves without a walk of its list.
  uint16_t lows_[2][32] = {};
  uint16_t highs_[2][32] = {};
  uint32_t device_low_[2] = {0, 0};
  uint32_t device_high_[2] = {0, 0};
  std::vector<Driver> drivers_[2][32];  // the devices' drives
  std::vector<Watch> listeners_[2][32];
  Watch sole_[2][32] = {};  // a pin's listener while it has exactly one, else none
  // The std::function listeners the Watch contexts point to; boxed, so that one added while
  // the others run leaves them where they are.
  std::vector<std::unique_ptr<Listener>> boxed_;
};

}  // namespace sim
