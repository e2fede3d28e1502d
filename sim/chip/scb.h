// System control block (UM10139 ch. 3/4): VPBDIV, PCON idle and power-down, PCONP power
// gating, the two PLLs (PLL0 as the boot code leaves it; PLL1, the USB clock, with its feed
// sequence and a 100 us lock time), and the external interrupt logic of EINT2 on P0.15 (EXTINT, EXTMODE, EXTPOLAR,
// INTWAKE), which sees the pin only while PINSEL0 gives it the EINT2 function.
// Power-down (PCON PD): the oscillator and every clock stop, the RTC's own 32.768 kHz one
// aside; only a source enabled in INTWAKE wakes the chip (EINT2 bit 2, the RTC bit 15), whether
// or not the VIC enables it. The wake-up timer then counts 4096 oscillator clocks before the
// core runs, and the core runs from the 12 MHz oscillator: PLL0 comes back disabled and
// disconnected, and until it is connected again an access to a peripheral other than the
// system control block and the VIC is reported (its clock would be 12 MHz, not 60). Not
// modelled: the wake-up timer's 0.34 ms, and the stop of the other peripherals' clocks (the
// firmware unpowers them through PCONP before it sleeps).
#pragma once

#include <cstdint>
#include <functional>

#include "sim/clock.h"
#include "sim/peripheral.h"

namespace sim {

class Scb : public Peripheral {
 public:
  static constexpr uint32_t kPconpReset = 0x001817BEu;
  static constexpr int kEint2Source = 16;
  explicit Scb(Board &board);
  uint32_t read(uint32_t offset) override;
  void write(uint32_t offset, uint32_t value) override;
  void reset() override;

  enum class Sleep { None, Idle, PowerDown };
  // The processor's state: running, or in Idle or Power-down until a wake-up.
  Sleep sleep_mode() const { return sleep_; }
  // In Power-down: a source enabled in INTWAKE is asserted.
  bool power_down_wake() const;
  // The CPU's Idle or Power-down ended (the CPU calls it: the ARM CPU idles at its next block).
  void woke();
  bool pll1_enabled() const { return pll_[1].active_con & 1u; }
  // PLL0 connected and locked: the core and peripheral clock at 60 MHz.
  bool pll0_running() const { return (pll_[0].active_con & 3u) == 3u && pll_[0].locked; }

  bool powered(uint32_t pconp_bit) const { return (pconp_ >> pconp_bit) & 1u; }
  uint32_t pconp() const { return pconp_; }
  uint32_t vpbdiv() const { return vpbdiv_; }
  // The USB clock PLL1 gives once connected and locked (12 MHz crystal x M), else 0.
  uint32_t usb_clock_hz() const;
  bool usb_clock_running() const { return (pll_[1].active_con & 3u) == 3u && pll_[1].locked; }
  // Read hook for USBIntSt, supplied by the USB device controller model when there is one.
  std::function<uint32_t()> usb_int_status;
  uint64_t eint2_edges() const { return eint2_edges_; }
  // Set whenever a state the processor's current depends on may have moved (PCONP, the
  // sleep mode, PLL1): the energy meter reads them again only then.
  void watch_current(bool *moved) { current_moved_ = moved; }

 private:
  void current_moved() {
    if (current_moved_) *current_moved_ = true;
  }
  bool *current_moved_ = nullptr;
  void pin_changed(bool level);
  void update_eint2();
  uint32_t pcon_ = 0, pconp_ = kPconpReset, vpbdiv_ = 0, extint_ = 0, intwake_ = 0,
           extmode_ = 0, extpolar_ = 0, scs_ = 0, mamcr_ = 0, mamtim_ = 7, memmap_ = 0;
  // PLLxCON and PLLxCFG as written, and what the last valid feed made of them.
  struct Pll {
    uint32_t con = 0, cfg = 0, active_con = 0, active_cfg = 0;
    bool half_feed = false, locked = false;
    EventQueue::Id lock_event = 0;
  };
  Pll pll_[2];
  uint32_t pll_read(int n, uint32_t reg) const;
  void pll_write(int n, uint32_t reg, uint32_t value);
  void enter_sleep(bool power_down);
  Sleep sleep_ = Sleep::None;
  bool pin_level_ = false;
  uint64_t eint2_edges_ = 0;
};

class Watchdog : public Peripheral {
 public:
  explicit Watchdog(Board &board) : Peripheral(board) { reset(); }
  uint32_t read(uint32_t offset) override;
  void write(uint32_t offset, uint32_t value) override;
  void reset() override;
  bool time_varying(uint32_t offset) const override { return offset == 0x0C; }

 private:
  void feed();
  void expire();
  uint32_t mod_ = 0, tc_ = 0xFF;
  bool running_ = false;
  bool half_feed_ = false;  // 0xAA seen, 0x55 expected next
  Cycles fed_at_ = 0;
  EventQueue::Id event_ = 0;
  bool tof_ = false;
};

}  // namespace sim
