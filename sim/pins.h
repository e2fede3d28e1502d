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
  // comes here.
  void drive_gpio(Pin pin, Drive d) {
    const uint32_t mask = 1u << pin.bit;
    if (d == Drive::Release)
      gpio_driven_[pin.port] &= ~mask;
    else
      gpio_driven_[pin.port] |= mask;
    if (d == Drive::High)
      gpio_high_[pin.port] |= mask;
    else
      gpio_high_[pin.port] &= ~mask;
    resolve(pin);
  }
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
  // Someone (GPIO or a device) drives the pin low / high.
  bool driven_low(Pin pin) const {
    return lows_[pin.port][pin.bit] != 0 || (gpio_driven_[pin.port] & ~gpio_high_[pin.port] & (1u << pin.bit));
  }
  bool driven_high(Pin pin) const {
    return highs_[pin.port][pin.bit] != 0 || (gpio_high_[pin.port] & (1u << pin.bit));
  }
  void resolve(Pin pin) {
    const uint32_t mask = 1u << pin.bit;
    const int port = pin.port;
    const bool any_low = driven_low(pin);
    const bool any_high = driven_high(pin);
    if (any_low && any_high) [[unlikely]]
      report_conflict(pin);
    const uint32_t level = any_low ? 0u : any_high ? mask : defaults_[port] & mask;
    if (((levels_[port] ^ level) & mask) == 0) return;
    levels_[port] ^= mask;
    ++changes_;
    notify(listeners_[port][pin.bit], level != 0);
  }
  void report_conflict(Pin pin);
  static void notify(const std::vector<Watch> &listeners, bool level);
  Board &board_;
  uint32_t levels_[2] = {0, 0};
  uint32_t defaults_[2] = {0, 0};
  uint64_t changes_ = 0;
  // GPIO's drive: the pins it drives, and of those the ones it drives high.
  uint32_t gpio_driven_[2] = {0, 0};
  uint32_t gpio_high_[2] = {0, 0};
  // The devices' drives of each pin, counted: a pin resolves without a walk of its list.
  uint16_t lows_[2][32] = {};
  uint16_t highs_[2][32] = {};
  std::vector<Driver> drivers_[2][32];  // the devices' drives
  std::vector<Watch> listeners_[2][32];
  // The std::function listeners the Watch contexts point to; boxed, so that one added while
  // the others run leaves them where they are.
  std::vector<std::unique_ptr<Listener>> boxed_;
};

}  // namespace sim
