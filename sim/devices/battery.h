// Battery and its voltage divider: AD1.4 (P0.13) sees half the battery voltage.
//
// No timing of its own: the ADC samples the divider when a conversion ends. Faults: none;
// an empty battery is simply a low voltage.
#pragma once

#include <memory>

#include "sim/peripheral.h"

namespace sim {

class Board;

class Battery {
 public:
  static constexpr int kAdcChannel = 4;
  explicit Battery(Board &board, double millivolts = 4000.0);
  void set_battery_mv(double mv) { *millivolts_ = mv; }
  double battery_mv() const { return *millivolts_; }

 private:
  // Shared with the ADC input, which may outlive this object.
  std::shared_ptr<double> millivolts_;
};

}  // namespace sim
