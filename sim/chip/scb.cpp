#include "sim/chip/scb.h"

#include <string>

#include "sim/board.h"
#include "sim/chip/gpio.h"
#include "sim/chip/rtc.h"
#include "sim/chip/spi0.h"
#include "sim/energy.h"
#include "sim/chip/timer0.h"
#include "sim/chip/vic.h"
#include "sim/pins.h"

namespace sim {

namespace {
constexpr Pin kEint2Pin = P0(15);
constexpr unsigned kEint2Function = 2;  // PINSEL0 bits 31:30 = 10
constexpr uint32_t kEint2 = 1u << 2;
constexpr uint32_t kWakeRtc = 1u << 15;  // INTWAKE RTCWAKE
constexpr uint32_t kPcspi0 = 8;           // PCONP bit of SPI0
}  // namespace

Scb::Scb(Board &board) : Peripheral(board) {
  reset();
  board.pins().on_change(kEint2Pin, [this](bool level) { pin_changed(level); });
}

void Scb::reset() {
  pcon_ = 0;
  pconp_ = kPconpReset;
  board_.spi0().power_changed(powered(kPcspi0));
  // The boot code runs before the image's reset entry and leaves the peripheral clock at
  // the core's 60 MHz: the image starts with VPBDIV = 1.
  vpbdiv_ = 1;
  extint_ = intwake_ = extmode_ = extpolar_ = scs_ = mamcr_ = memmap_ = 0;
  mamtim_ = 7;
  // The boot code runs the core at 60 MHz from the 12 MHz crystal: PLL0 M = 5, P = 2,
  // enabled, connected and locked. PLL1 starts off.
  pll_[0] = Pll{};
  pll_[0].con = pll_[0].active_con = 3;
  pll_[0].cfg = pll_[0].active_cfg = 0x24;
  pll_[0].locked = true;
  pll_[1] = Pll{};
  sleep_ = Sleep::None;
  board_.set_slow_clock(false);
  pin_level_ = board_.pins().level(kEint2Pin);
  board_.vic().set_line(kEint2Source, false);
  current_moved();
}

void Scb::pin_changed(bool level) {
  bool old = pin_level_;
  pin_level_ = level;
  if (board_.pinsel().function(kEint2Pin) != kEint2Function) return;
  if (extmode_ & kEint2) {
    bool rising = extpolar_ & kEint2;
    if ((rising && level && !old) || (!rising && !level && old)) {
      extint_ |= kEint2;
      ++eint2_edges_;
    }
  }
  update_eint2();
}

void Scb::update_eint2() {
  // Level-sensitive: the flag follows the active level and cannot be cleared while active.
  if (!(extmode_ & kEint2) && board_.pinsel().function(kEint2Pin) == kEint2Function) {
    bool active_high = extpolar_ & kEint2;
    if (pin_level_ == active_high) extint_ |= kEint2;
  }
  board_.vic().set_line(kEint2Source, (extint_ & kEint2) != 0);
}

uint32_t Scb::read(uint32_t offset) {
  switch (offset) {
    case 0x000: return mamcr_;
    case 0x004: return mamtim_;
    case 0x040: return memmap_;
    case 0x0C0: return pcon_;
    case 0x0C4: return pconp_;
    case 0x100: return vpbdiv_;
    case 0x140: return extint_;
    case 0x144: return intwake_;
    case 0x148: return extmode_;
    case 0x14C: return extpolar_;
    case 0x180: return 0;
    case 0x1A0: return scs_;
    case 0x1C0: return usb_int_status ? usb_int_status() : 0;
    default:
      if (offset >= 0x080 && offset < 0x0B0) return pll_read((offset - 0x080) / 0x20, offset & 0x1Fu);
      return 0;
  }
}

void Scb::write(uint32_t offset, uint32_t value) {
  switch (offset) {
    case 0x000: mamcr_ = value & 3u; return;
    case 0x004: mamtim_ = value & 7u; return;
    case 0x040: memmap_ = value & 3u; return;
    case 0x0C0:
      pcon_ = value & 0x1Fu;
      if (pcon_ & 3u) {
        enter_sleep(pcon_ & 2u);
        pcon_ &= ~3u;  // the wake-up clears IDL and PD
      }
      return;
    case 0x0C4: {
      uint32_t old = pconp_;
      pconp_ = value;
      if ((old ^ pconp_) & (1u << 1)) board_.timer0().power_changed();
      board_.spi0().power_changed(powered(kPcspi0));
      current_moved();
      board_.energy().update();
      return;
    }
    case 0x100:
      vpbdiv_ = value & 3u;
      if (vpbdiv_ != 1)
        board_.diag("VPBDIV " + std::to_string(vpbdiv_) +
                    ": the simulated peripheral clock stays at 60 MHz");
      return;
    case 0x140:
      extint_ &= ~(value & 0xFu);
      update_eint2();
      return;
    case 0x144: intwake_ = value & 0xC00Fu; return;
    case 0x148: extmode_ = value & 0xFu; update_eint2(); return;
    case 0x14C: extpolar_ = value & 0xFu; update_eint2(); return;
    case 0x1A0: scs_ = value; return;
    default:
      if (offset >= 0x080 && offset < 0x0B0) pll_write((offset - 0x080) / 0x20, offset & 0x1Fu, value);
      return;
  }
}

void Scb::enter_sleep(bool power_down) {
  board_.energy().update();
  ++board_.counter(power_down ? "cpu.power_down_entries" : "cpu.idle_entries");
  sleep_ = power_down ? Sleep::PowerDown : Sleep::Idle;
  current_moved();
  if (power_down) board_.rtc().peripheral_clock(false);
  board_.energy().update();  // the currents of the sleep from now on
  board_.cpu_idle();
}

void Scb::woke() {
  const Sleep was = sleep_;
  board_.energy().update();
  sleep_ = Sleep::None;
  current_moved();
  if (was != Sleep::PowerDown) {
    board_.energy().update();
    return;
  }
  board_.rtc().peripheral_clock(true);
  board_.energy().update();
  if (board_.reset_pending()) return;
  // The oscillator restarts; PLL0 is off and bypassed until the software feeds it again.
  Pll &p0 = pll_[0];
  p0.con = p0.active_con = 0;
  p0.locked = false;
  current_moved();
  p0.half_feed = false;
  board_.cancel(p0.lock_event);
  board_.set_slow_clock(true);
}

bool Scb::power_down_wake() const {
  if ((intwake_ & kEint2) && (extint_ & kEint2)) return true;
  if ((intwake_ & kWakeRtc) && board_.vic().line(Rtc::kVicSource)) return true;
  return false;
}

// PLLxCON 0x00, PLLxCFG 0x04, PLLxSTAT 0x08, PLLxFEED 0x0C (UM10139 3.7). CON and CFG take
// effect at a feed of 0xAA then 0x55; STAT shows the active values and PLOCK (bit 10).
uint32_t Scb::pll_read(int n, uint32_t reg) const {
  const Pll &p = pll_[n];
  switch (reg) {
    case 0x00: return p.con;
    case 0x04: return p.cfg;
    case 0x08: return (p.active_cfg & 0x7Fu) | ((p.active_con & 3u) << 8) | (p.locked ? 1u << 10 : 0u);
    default: return 0;
  }
}

void Scb::pll_write(int n, uint32_t reg, uint32_t value) {
  Pll &p = pll_[n];
  switch (reg) {
    case 0x00: p.con = value & 3u; return;
    case 0x04: p.cfg = value & 0x7Fu; return;
    case 0x0C:
      if ((value & 0xFFu) == 0xAA) {
        p.half_feed = true;
        return;
      }
      if ((value & 0xFFu) == 0x55 && p.half_feed) {
        p.half_feed = false;
        const bool was_enabled = p.active_con & 1u;
        const bool cfg_changed = p.active_cfg != p.cfg;
        p.active_con = p.con;
        p.active_cfg = p.cfg;
        if (!(p.active_con & 1u)) {
          p.locked = false;
          board_.cancel(p.lock_event);
        } else if (!was_enabled || cfg_changed) {
          p.locked = false;
          board_.cancel(p.lock_event);
          p.lock_event = board_.after(us(100), [this, n] {
            pll_[n].locked = true;
            current_moved();
          }, this);
        }
        current_moved();
        if ((p.active_con & 2u) && !p.locked)
          board_.diag("PLL" + std::to_string(n) + " connected before it locked");
        if (n == 0) board_.set_slow_clock(!pll0_running());
        return;
      }
      p.half_feed = false;
      return;
    default: return;
  }
}

uint32_t Scb::usb_clock_hz() const {
  if (!usb_clock_running()) return 0;
  return 12'000'000u * ((pll_[1].active_cfg & 0x1Fu) + 1);
}

// ---------------------------------------------------------------- watchdog

void Watchdog::reset() {
  // WDTOF survives a watchdog reset: software can tell why it restarted.
  mod_ = tof_ ? 0x4u : 0u;
  tc_ = 0xFF;
  running_ = false;
  half_feed_ = false;
  event_ = 0;
}

void Watchdog::expire() {
  event_ = 0;
  running_ = false;
  if (mod_ & 2u) {
    tof_ = true;
    board_.request_reset("watchdog");
  } else {
    mod_ |= 0x4u | 0x8u;  // WDTOF, WDINT
  }
}

void Watchdog::feed() {
  if (!(mod_ & 1u)) return;
  running_ = true;
  fed_at_ = board_.now();
  if (event_) board_.cancel(event_);
  // The counter runs at PCLK / 4 from WDTC down to 0.
  event_ = board_.after(Cycles{4} * tc_, [this] { expire(); }, this);
}

uint32_t Watchdog::read(uint32_t offset) {
  half_feed_ = false;
  switch (offset) {
    case 0x00: return mod_;
    case 0x04: return tc_;
    case 0x0C: {
      if (!running_) return tc_;
      Cycles elapsed = (board_.now() - fed_at_) / 4;
      return elapsed >= tc_ ? 0 : static_cast<uint32_t>(tc_ - elapsed);
    }
    default: return 0;
  }
}

void Watchdog::write(uint32_t offset, uint32_t value) {
  if (offset == 0x08) {
    value &= 0xFFu;
    if (half_feed_ && value == 0x55) {
      half_feed_ = false;
      feed();
      return;
    }
    if (value == 0xAA) {
      half_feed_ = true;
      return;
    }
    half_feed_ = false;
    if (running_) {
      // An incorrect feed sequence while the watchdog runs: reset (or interrupt) at once.
      if (mod_ & 2u) {
        tof_ = true;
        board_.request_reset("watchdog");
      } else {
        mod_ |= 0x8u;
      }
    }
    return;
  }
  half_feed_ = false;
  switch (offset) {
    case 0x00:
      // WDEN and WDRESET can only be set by software; WDTOF is cleared by writing 0.
      mod_ = (mod_ | (value & 3u)) & ~(~value & 0x4u);
      if (!(mod_ & 0x4u)) tof_ = false;
      return;
    case 0x04: tc_ = value < 0xFF ? 0xFF : value; return;
    default: return;
  }
}

}  // namespace sim
