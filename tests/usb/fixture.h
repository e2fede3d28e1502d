// Shared fixture of the USB tests: a board with the USB device controller and a host on
// its port; the firmware runs main_msc from its reset entry.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "console/rprintf.h"
#include "console/serial.h"
#include "sim/board.h"
#include "sim/chip/uart.h"
#include "sim/chip/usb_device.h"
#include "sim/devices/sd_card.h"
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

  // What the simulator reported of the controller's use ("" when nothing), and of the rest
  // of the chip. The card model holds P0.7 up as a strong driver for its presence pull-up,
  // so a selected card reads as a pin conflict: not the controller's business.
  std::string faults() {
    std::string s;
    if (board.counter("usb.misuse") != 0) s = std::to_string(board.counter("usb.misuse")) + " misuses: ";
    for (const auto &d : board.diagnostics()) {
      if (d.text != "pin P0.7 driven high and low at once" && d.text != "CPU halted: main returned")
        s += d.text + "; ";
    }
    return s;
  }

  std::string errors() {
    std::string s;
    for (const auto &e : host.errors()) s += e + "; ";
    return s + faults();
  }

  sim::UsbHost::Control control(uint8_t type, uint8_t request, uint16_t value, uint16_t index, uint16_t length,
                                std::vector<uint8_t> out = {}) {
    return host.wait(host.control(type, request, value, index, length, out));
  }
};

// Byte i of a patterned card: differs between neighbouring bytes and between blocks.
inline uint8_t pattern(uint64_t i, uint8_t seed = 0) {
  return static_cast<uint8_t>(i * 7 + i / 512 * 13 + seed + 1);
}

inline std::string temp_path(const std::string &tag) {
  const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "_" + info->name() + tag;
  for (char &c : name)
    if (c == '/') c = '_';
  return ::testing::TempDir() + "usb_" + std::to_string(::getpid()) + "_" + name;
}

// The fixture with an SD card on SPI0 backed by a temporary image.
class UsbCardFixture : public UsbFixture {
 protected:
  ~UsbCardFixture() override {
    card.reset();
    if (!path.empty()) ::unlink(path.c_str());
  }
  void make_card(uint64_t bytes) {
    path = temp_path(".img");
    ::unlink(path.c_str());
    sim::SdCard::create_image(path, bytes);
    card = std::make_unique<sim::SdCard>(board, path);
  }
  void fill_pattern(uint8_t seed = 0) {
    std::vector<uint8_t> buf(card->capacity());
    for (size_t i = 0; i < buf.size(); i++) buf[i] = pattern(i, seed);
    card->write_image(0, buf.data(), buf.size());
  }
  std::vector<uint8_t> image(uint64_t from, size_t n) const {
    std::vector<uint8_t> buf(n);
    card->read_image(from, buf.data(), n);
    return buf;
  }
  // Enumerated and through the disk driver's first commands.
  void start_disk() {
    start_and_enumerate();
    ASSERT_TRUE(host.wait(host.scsi_init())) << errors();
  }
  // REQUEST SENSE: {key, ASC, ASCQ}; empty when no sense data came back.
  std::vector<int> sense() {
    auto r = host.wait(host.scsi({0x03, 0, 0, 0, 18, 0}, true, 18));
    if (r.data.size() < 14) return {};
    return {r.data[2] & 0x0F, r.data[12], r.data[13]};
  }

  std::string path;
  std::unique_ptr<sim::SdCard> card;
};

}  // namespace usb_test
