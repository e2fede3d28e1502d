// Timer0 (UM10139 ch. 15): prescaler, timer counter, match 0 with interrupt, reset and stop.
// The counter is computed from the clock, and the next match is one event, so an idle hour
// costs only the events of the matches in it.
#pragma once

#include <cstdint>

#include "sim/clock.h"
#include "sim/peripheral.h"

namespace sim {

class Timer0 : public Peripheral {
 public:
  static constexpr int kVicSource = 4;
  explicit Timer0(Board &board) : Peripheral(board) { reset(); }
  uint32_t read(uint32_t offset) override;
  void write(uint32_t offset, uint32_t value) override;
  void reset() override;
  bool time_varying(uint32_t offset) const override { return offset == 0x08 || offset == 0x10; }
  // PCONP bit 1 changed.
  void power_changed();
  uint64_t matches() const { return matches_; }

 private:
  bool counting() const;
  uint64_t ticks_now() const;  // prescaled ticks since base
  void sync();                 // fold elapsed time into TC/PC
  void reschedule();
  void on_match();

  uint32_t ir_ = 0, tcr_ = 0, tc_ = 0, pr_ = 0, pc_ = 0, mcr_ = 0, ctcr_ = 0;
  uint32_t mr_[4] = {};
  Cycles base_ = 0;  // time at which tc_/pc_ were last synced
  EventQueue::Id event_ = 0;
  uint64_t matches_ = 0;
};

}  // namespace sim
