// The simulated receiver that matches the firmware of this program (gps/receiver.h), and the
// receive path set up as the bring-up leaves it, at the receiver's baud rate.
#pragma once

#include <cstdint>

#include "board/lpc214x.h"
#include "console/serial.h"
#include "core/handlers.h"
#include "gps/receiver.h"
#include "sim/devices/gps_receiver.h"

namespace receiver_test {

constexpr sim::GpsDialect kDialect = kReceiver == Receiver::ublox ? sim::GpsDialect::ublox
                                     : kReceiver == Receiver::mtk ? sim::GpsDialect::mtk
                                                                  : sim::GpsDialect::sirf;


// UART1 8N1 at the receiver's rate, receive interrupt at every character, ISR_RxData1 in
// slot 0.
inline void start_capture() {
  init_serial1(kGpsBaud);
  U1IER = 1;
  U1FCR = 0x01;
  VICIntSelect = 0;
  VICVectCntl0 = 0x27;
  VICVectAddr0 = reinterpret_cast<uintptr_t>(&ISR_RxData1);
  VICIntEnable = kVicUart1;
}

}  // namespace receiver_test
