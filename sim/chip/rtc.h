// Real-time clock (UM10139 ch. 19) clocked from the peripheral clock through the reference
// clock divider: each second lasts (PREINT + 1) x 32768 + PREFRAC... as the manual's
// prescaler gives: 32768 ticks of PREINT+1 cycles, PREFRAC of them one cycle longer. The
// counters are computed from the clock; only alarms and counter-increment interrupts are
// events. CCR bit 0 runs it, bit 1 holds the clock-tick counter in reset.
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
  bool time_varying(uint32_t offset) const override;
  // Cycles one RTC second lasts with the current prescaler.
  Cycles second_cycles() const;
  // Time of day now, seconds since midnight (hour*3600+min*60+sec), for tests.
  uint32_t seconds_of_day();
  uint64_t alarms() const { return alarms_; }

 private:
  void sync();
  void reschedule();
  void on_second_boundary();
  void check_alarm();
  void update_line();

  uint32_t ilr_ = 0, ccr_ = 0, ciir_ = 0, amr_ = 0, preint_ = 0, prefrac_ = 0;
  uint32_t sec_ = 0, min_ = 0, hour_ = 0, dom_ = 1, dow_ = 0, doy_ = 1, month_ = 1, year_ = 0;
  uint32_t al_[8] = {};  // ALSEC .. ALYEAR
  Cycles second_start_ = 0;  // time the current second began (valid while running)
  Cycles ctc_offset_ = 0;    // cycles into the current second when stopped
  EventQueue::Id event_ = 0;
  uint64_t alarms_ = 0;
};

}  // namespace sim
