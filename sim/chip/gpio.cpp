#include "sim/chip/gpio.h"

#include "sim/board.h"
#include "sim/pins.h"

namespace sim {

void Pinsel::reset() {
  sel0_ = 0;
  sel1_ = 0;
  sel2_ = 0;  // debug and trace ports off: P1.16..P1.31 are GPIO
  update_masks();
}

void Pinsel::update_masks() {
  for (uint8_t port = 0; port < 2; ++port) {
    uint32_t m = 0;
    for (uint8_t bit = 0; bit < 32; ++bit)
      if (function(Pin{port, bit}) == 0) m |= 1u << bit;
    gpio_mask_[port] = m;
  }
  spi0_pins_ = ((sel0_ >> 8) & 0x3Fu) == 0x15u;
}

uint32_t Pinsel::read(uint32_t offset) {
  switch (offset) {
    case 0x00: return sel0_;
    case 0x04: return sel1_;
    case 0x14: return sel2_;
    default: return 0;
  }
}

void Pinsel::write(uint32_t offset, uint32_t value) {
  switch (offset) {
    case 0x00: sel0_ = value; break;
    case 0x04: sel1_ = value; break;
    case 0x14: sel2_ = value; break;
    default: return;
  }
  update_masks();
  board_.gpio().update(0);
  board_.gpio().update(1);
}

unsigned Pinsel::function(Pin pin) const {
  if (pin.port == 0) {
    uint32_t reg = pin.bit < 16 ? sel0_ : sel1_;
    return (reg >> (2 * (pin.bit % 16))) & 3u;
  }
  if (pin.bit >= 26) return (sel2_ >> 2) & 1u;           // debug port
  if (pin.bit >= 16) return ((sel2_ >> 3) & 1u) ? 1 : 0;  // trace port
  return 0;
}

// The board makes its pins and the pin connect block before GPIO.
Gpio::Gpio(Board &board) : Peripheral(board), pins_(&board.pins()), pinsel_(&board.pinsel()) { reset(); }

void Gpio::reset() {
  dir_[0] = dir_[1] = 0;
  out_[0] = out_[1] = 0;
}

uint32_t Gpio::read(uint32_t offset) {
  int port = (offset >> 4) & 1;
  if ((offset & 0xF) == 0x0) [[likely]] {  // IOPIN, the polled one
    ++pin_reads_[port];
    return pins_->port_levels(port);
  }
  switch (offset & 0xF) {
    case 0x4: return out_[port];                       // IOSET reads the output latch
    case 0x8: return dir_[port];
    default: return 0;                                 // IOCLR is write-only
  }
}

bool Gpio::time_varying(uint32_t offset) const {
  return (offset & 0xF) == 0 && pins_->deferred_near(board_.now());
}

void Gpio::write(uint32_t offset, uint32_t value) {
  if (offset >= 0x20) return;
  int port = (offset >> 4) & 1;
  // IOSET and IOCLR first: the bit-banged pins' writes.
  const uint32_t reg = offset & 0xF;
  if (reg == 0x4) [[likely]] {
    out_[port] |= value;
  } else if (reg == 0xC) [[likely]] {
    out_[port] &= ~value;
  } else if (reg == 0x8) {
    dir_[port] = value;
    return update(port);
  } else if (reg == 0x0) {
    out_[port] = value;  // IOPIN write loads the latch
  }
  latch_changed(port);
}

// Only the latch moved: the pins GPIO drives stay those of the last update, and of those only
// the ones whose latch bit differs from their level change. The usual write moves one pin:
// its drive (and its listeners) last, in tail position.
inline void Gpio::latch_changed(int port) {
  const uint32_t want = driven_mask_[port];
  const uint32_t out = out_[port];
  const uint32_t changed = want & (out ^ driven_level_[port]);
  if (changed & (changed - 1)) [[unlikely]]
    return update_pins(port, want, out, changed);
  if (!changed) return;
  driven_level_[port] ^= changed;  // out & want: driven_level_ holds no pin outside want
  return pins_->drive_gpio_level(port, static_cast<unsigned>(__builtin_ctz(changed)), changed, out & changed);
}

void Gpio::update(int port) { drive_changed(port, dir_[port] & pinsel_->gpio_mask(port), out_[port]); }

void Gpio::drive_changed(int port, uint32_t want, uint32_t out) {
  // Only pins whose drive or level changed are touched, lowest first.
  const uint32_t changed = (want ^ driven_mask_[port]) | (want & (out ^ driven_level_[port]));
  if ((changed & (changed - 1)) == 0) {
    // None or one, the usual write: the pin's drive (and its listener) last, in tail position.
    driven_mask_[port] = want;
    driven_level_[port] = out & want;
    if (!changed) return;
    return pins_->drive_gpio(port, static_cast<unsigned>(__builtin_ctz(changed)),
                             !(want & changed) ? Drive::Release : (out & changed) ? Drive::High : Drive::Low);
  }
  update_pins(port, want, out, changed);
}

// Several pins at once (IODIR, PINSEL, a reset): one at a time, lowest first.
void Gpio::update_pins(int port, uint32_t want, uint32_t out, uint32_t changed) {
  while (changed) {
    const unsigned bit = static_cast<unsigned>(__builtin_ctz(changed));
    changed &= changed - 1;
    const uint32_t mask = 1u << bit;
    pins_->drive_gpio(port, bit, !(want & mask) ? Drive::Release : (out & mask) ? Drive::High : Drive::Low);
  }
  driven_mask_[port] = want;
  driven_level_[port] = out & want;
}

}  // namespace sim
