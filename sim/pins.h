// The board's wiring: the level of every port-0 and port-1 pin, resolved from everyone who
// drives it. The chip drives a pin through GPIO when the pin is a GPIO output; devices drive
// their own pins (open-drain ones only pull low). Any low driver wins; a pin that nobody
// drives sits at its board default (pull-up or pull-down).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "sim/peripheral.h"

namespace sim {

class Pins {
 public:
  explicit Pins(Board &board) : board_(board) {}

  void drive(Pin pin, const void *who, Drive d);
  // GPIO's own drive of a pin, the same as drive(pin, &gpio, d) but held in two masks a port
  // rather than in the pin's list: every IOSET, IOCLR and IODIR write that changes a pin
  // comes here (Gpio::update), one pin at a time.
  void drive_gpio(int port, unsigned bit, Drive d) {
    const uint32_t mask = 1u << bit;
    gpio_driven_[port] = d == Drive::Release ? gpio_driven_[port] & ~mask : gpio_driven_[port] | mask;
    gpio_high_[port] = d == Drive::High ? gpio_high_[port] | mask : gpio_high_[port] & ~mask;
    resolve(port, bit);
  }
  void drive_gpio(Pin pin, Drive d) { drive_gpio(pin.port, pin.bit, d); }
  bool level(Pin pin) const { return (levels_[pin.port] >> pin.bit) & 1u; }
  // Driven high and low at once: every resolve of the pin reports it. A driver that repeats
  // its drive of an uncontested pin changes nothing and may leave the call out.
  bool contested(Pin pin) const { return driven_low(pin) && driven_high(pin); }
  uint32_t port_levels(int port) const { return levels_[port]; }
  // Counts changes of any pin's level: a model caches what it derives from pin levels
  // until this moves.
  uint64_t changes() const { return changes_; }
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
  struct Driver {
    const void *who;
    Drive drive;
  };
  struct Watch {
    Callback fn;
    void *context;
  };
  void count(Pin pin, Drive d, int by);
  // The pins someone (GPIO or a device) drives low / high, as a port's mask.
  uint32_t low_mask(int port) const {
    return device_low_[port] | (gpio_driven_[port] & ~gpio_high_[port]);
  }
  uint32_t high_mask(int port) const { return device_high_[port] | gpio_high_[port]; }
  bool driven_low(Pin pin) const { return (low_mask(pin.port) >> pin.bit) & 1u; }
  bool driven_high(Pin pin) const { return (high_mask(pin.port) >> pin.bit) & 1u; }
  // Any low driver wins, then any high one, then the board's default; all in port masks.
  void resolve(int port, unsigned bit) {
    const uint32_t mask = 1u << bit;
    const uint32_t low = low_mask(port);
    const uint32_t high = high_mask(port);
    if (low & high & mask) [[unlikely]]
      report_conflict(Pin{static_cast<uint8_t>(port), static_cast<uint8_t>(bit)});
    const uint32_t levels = ~low & (high | defaults_[port]);
    if (((levels_[port] ^ levels) & mask) == 0) return;
    levels_[port] ^= mask;
    ++changes_;
    // The listeners there were at the change; one may add listeners.
    const std::vector<Watch> &ls = listeners_[port][bit];
    const bool level = (levels & mask) != 0;
    for (size_t i = 0, n = ls.size(); i < n; ++i) {
      const Watch w = ls[i];
      w.fn(w.context, level);
    }
  }
  void resolve(Pin pin) { resolve(pin.port, pin.bit); }
  [[gnu::noinline, gnu::cold]] void report_conflict(Pin pin);
  Board &board_;
  uint32_t levels_[2] = {0, 0};
  uint32_t defaults_[2] = {0, 0};
  uint64_t changes_ = 0;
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
  // The std::function listeners the Watch contexts point to; boxed, so that one added while
  // the others run leaves them where they are.
  std::vector<std::unique_ptr<Listener>> boxed_;
};

}  // namespace sim
