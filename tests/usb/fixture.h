// Shared fixture of the USB tests: a board with the USB device controller and a host on
// its port; the firmware runs main_msc from its reset entry.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "console/rprintf.h"
#include "console/serial.h"
#include "sim/board.h"
#include "sim/chip/uart.h"
#include "sim/chip/usb_device.h"
#include "sim/devices/usb_host.h"
#include "usb/main_msc.h"

namespace usb_test {

inline int g_main_msc_result = -1;
inline bool g_main_msc_returned = false;

// The reset entry of these tests: the console as the bring-up leaves it, then main_msc.
inline void msc_entry() {
  g_main_msc_returned = false;
  g_main_msc_result = -1;
  init_serial1(4800);
  rprintf_devopen(putc_serial1);
  g_main_msc_result = main_msc();
  g_main_msc_returned = true;
}

class UsbFixture : public ::testing::Test {
 protected:
  sim::Board board;
  sim::UsbDevice usb{board};
  sim::UsbHost host{board, usb};

  // Starts the firmware and enumerates the device step by step.
  void start_and_enumerate() {
    board.power_up(msc_entry);
    host.plug_in(false);
    ASSERT_TRUE(host.wait(host.enumerate())) << errors();
  }

  std::string errors() const {
    std::string s;
    for (const auto &e : host.errors()) s += e + "; ";
    for (const auto &d : board.diagnostics()) s += "[diag] " + d.text + "; ";
    return s;
  }

  sim::UsbHost::Control control(uint8_t type, uint8_t request, uint16_t value, uint16_t index, uint16_t length,
                                std::vector<uint8_t> out = {}) {
    return host.wait(host.control(type, request, value, index, length, out));
  }
};

}  // namespace usb_test
