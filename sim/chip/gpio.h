// Legacy GPIO port registers (UM10139 ch. 8) and the pin connect block (ch. 7). IOPIN reads
// every pin's level whatever its function; a pin driven by GPIO must be selected as GPIO
// (function 00) and set as output in IODIR.
#pragma once

#include <cstdint>

#include "sim/peripheral.h"

namespace sim {

class Pins;

class Pinsel : public Peripheral {
 public:
  explicit Pinsel(Board &board) : Peripheral(board) { reset(); }
  uint32_t read(uint32_t offset) override;
  void write(uint32_t offset, uint32_t value) override;
  void reset() override;
  // The two function bits of a pin (0 = GPIO). P1.16..P1.31 follow PINSEL2's debug/trace
  // bits; they are GPIO unless those are set.
  unsigned function(Pin pin) const;
  // The pins of a port whose function is GPIO, as a mask.
  uint32_t gpio_mask(int port) const { return gpio_mask_[port]; }
  // P0.4, P0.5, P0.6 given SCK0, MISO0, MOSI0 (function 01 each); SPI0 asks at every byte.
  bool spi0_pins() const { return spi0_pins_; }

 private:
  void update_masks();
  uint32_t sel0_ = 0, sel1_ = 0, sel2_ = 0;
  uint32_t gpio_mask_[2] = {~0u, ~0u};
  bool spi0_pins_ = false;
};

class Gpio : public Peripheral {
 public:
  explicit Gpio(Board &board);
  uint32_t read(uint32_t offset) override;
  void write(uint32_t offset, uint32_t value) override;
  void reset() override;
  // IOPIN while a device's deferred drive is pending or has just taken effect (Pins::defer):
  // a loop reading it is then no polled wait, as it would not be with the device's event.
  bool time_varying(uint32_t offset) const override;
  // Re-drive the pins after a change of direction, output latch or pin function.
  void update(int port);
  uint32_t dir(int port) const { return dir_[port]; }
  uint32_t latch(int port) const { return out_[port]; }
  // IOPIN reads since power-up: how often the firmware tested its pins.
  uint64_t pin_reads(int port) const { return pin_reads_[port]; }

 private:
  // GPIO drives the pins of `want`, at their bits of `out`.
  void drive_changed(int port, uint32_t want, uint32_t out);
  [[gnu::always_inline]] void latch_changed(int port);
  [[gnu::noinline]] void update_pins(int port, uint32_t want, uint32_t out, uint32_t changed);
  Pins *pins_;
  const Pinsel *pinsel_;
  uint32_t dir_[2] = {0, 0};
  uint32_t out_[2] = {0, 0};
  uint32_t driven_mask_[2] = {0, 0};
  uint64_t pin_reads_[2] = {0, 0};
  uint32_t driven_level_[2] = {0, 0};
};

}  // namespace sim
