// Real-time clock (UM10139 ch. 19) clocked from the peripheral clock through the reference
// clock divider: a second is 32768 reference ticks of PREINT + 1 cycles, PREFRAC of them one
// cycle longer, so PREINT 1830 / PREFRAC 1792 give exactly 60 000 000 cycles. The counters
// are computed from the clock; only the boundaries that an alarm or a counter-increment
// interrupt needs are events. CCR bit 0 runs it, bit 1 holds the clock-tick counter in reset.
// The RTC has its own power domain: a chip reset leaves its registers and its counting alone;
// only a loss of board power clears it. The alarm fires when the unmasked fields come to
// match at a counter increment (not when a register write makes them equal).
// CCR bit 4 (CLKSRC) runs it from its own 32.768 kHz oscillator instead, the prescaler
// bypassed: then it counts on through Power-down, which stops the peripheral clock and with it
// an RTC on the prescaler.
#pragma once

#include <cstdint>

#include "sim/clock.h"
#include "sim/peripheral.h"

namespace sim {

class Rtc : public Peripheral {
 public:
  static constexpr int kVicSource = 13;
  explicit Rtc(Board &board) : Peripheral(board) { reset(); }
  uint32_t read(uint32_t offset) override;
  void write(uint32_t offset, uint32_t value) override;
  void reset() override;
  void power_lost() { cleared_ = true; }
  bool time_varying(uint32_t offset) const override;
  // Cycles one RTC second lasts with the current prescaler.
  Cycles second_cycles() const;
  // Time of day now, seconds since midnight (hour*3600+min*60+sec), for tests.
  uint32_t seconds_of_day();
  uint64_t alarms() const { return alarms_; }
  bool on_own_oscillator() const { return ccr_ & kClkSrc; }
  // The peripheral clock stops (Power-down) or runs again.
  void peripheral_clock(bool running);
  // Set whenever CCR (its clock source: the processor's current) may have moved.
  void watch_current(bool *moved) { current_moved_ = moved; }

 private:
  static constexpr uint32_t kClkSrc = 1u << 4;
  bool running() const { return (ccr_ & 3u) == 1u && (!pclk_stopped_ || on_own_oscillator()); }
  void sync();
  void add_seconds(uint64_t n);
  void step_second();
  void step_day();
  bool alarm_matches() const;
  void reschedule();
  void on_boundary();
  void update_line();

  uint32_t ilr_ = 0, ccr_ = 0, ciir_ = 0, amr_ = 0, preint_ = 0, prefrac_ = 0;
  uint32_t sec_ = 0, min_ = 0, hour_ = 0, dom_ = 1, dow_ = 0, doy_ = 1, month_ = 1, year_ = 0;
  uint32_t al_[8] = {};  // ALSEC .. ALYEAR
  Cycles second_start_ = 0;  // time the current second began (valid while running)
  Cycles ctc_offset_ = 0;    // cycles into the current second when stopped
  EventQueue::Id event_ = 0;
  uint64_t alarms_ = 0;
  bool cleared_ = true;
  bool pclk_stopped_ = false;
  bool match_ = false;            // alarm comparison at the last evaluation
  uint32_t seen_[3] = {0, 0, 0};  // sec, min, hour at the last evaluation
  bool *current_moved_ = nullptr;
};

}  // namespace sim
