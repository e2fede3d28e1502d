#include "sim/devices/battery.h"

#include "sim/board.h"
#include "sim/chip/adc1.h"

namespace sim {

Battery::Battery(Board &board, double millivolts)
    : millivolts_(std::make_shared<double>(millivolts)) {
  // Two equal resistors: the input is half the battery voltage.
  board.adc1().set_input(kAdcChannel, [mv = millivolts_] { return *mv / 2000.0; });
}

}  // namespace sim
