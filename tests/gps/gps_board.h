// Shared set-up for the GPS tests on the simulated board: UART1 at 4800 baud with its receive
// interrupt in VIC slot 0, as the bring-up leaves it, and bytes put on the receive line at
// the line's own pace.
#pragma once

#include <cstdint>
#include <string>

#include "board/board.h"
#include "board/lpc214x.h"
#include "console/serial.h"
#include "core/bootup.h"
#include "core/handlers.h"
#include "gps/receiver.h"
#include "sim/board.h"
#include "sim/chip/uart.h"

namespace gps_test {

constexpr sim::Cycles kCharTime = sim::kPclkHz * 10 / 4800;  // 10-bit frame at 4800 baud

// Firmware side: UART1 8N1 at 4800 baud, receive interrupt at every character (FIFO trigger
// level 1), ISR_RxData1 in slot 0.
inline void start_capture() {
  init_serial1(kGpsBaud);  // as bootUp sets the receiver's path up
  setupInterruptSlots();
  enableGpsReceive();
  VICIntEnable = kVicUart1;
}

// Puts `bytes` on UART1's receive line back to back, the first one a frame time from now,
// and lets the firmware idle until the last has been handled. Returns when that is.
inline void feed(sim::Board &board, const std::string &bytes) {
  sim::Cycles t = board.now();
  for (char c : bytes) {
    t += kCharTime;
    board.at(t, [&board, c] { board.uart1().line_receive(static_cast<uint8_t>(c), 4800); });
  }
  int units = static_cast<int>((t - board.now()) / board.options().delay_unit_cycles) + 2;
  board.call([units] { delay_ms(units); });
}

}  // namespace gps_test
