#include "sim/pins.h"

#include <string>

#include "sim/board.h"

namespace sim {

void Pins::count(Pin pin, Drive d, int by) {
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

void Pins::drive(Pin pin, const void *who, Drive d) {
  auto &list = drivers_[pin.port][pin.bit];
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (it->who == who) {
      count(pin, it->drive, -1);
      count(pin, d, +1);
      if (d == Drive::Release)
        list.erase(it);
      else
        it->drive = d;
      resolve(pin);
      return;
    }
  }
  if (d != Drive::Release) {
    list.push_back(Driver{who, d});
    count(pin, d, +1);
  }
  resolve(pin);
}

void Pins::set_default(Pin pin, bool high) {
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
  listeners_[pin.port][pin.bit].push_back(Watch{fn, context});
}

void Pins::off_change(Pin pin, const void *context) {
  for (Watch &w : listeners_[pin.port][pin.bit])
    if (w.context == context) w.fn = [](void *, bool) {};
}

void Pins::report_conflict(Pin pin) {
  board_.diag("pin P" + std::to_string(pin.port) + "." + std::to_string(pin.bit) +
              " driven high and low at once");
}

}  // namespace sim
