// A simulated board wired as the logger's bring-up leaves it for the sensors: SPI0 pins
// selected, S0SPCCR 64, S0SPCR 0x20, chip selects high, SHT15 clock an output, the pressure
// sensor out of power-down. Plus a scripted SPI device and a pin trace for the tests.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "firmware/board/board.h"
#include "firmware/board/lpc214x.h"
#include "firmware/board/pins.h"
#include "sensors/spi0.h"
#include "sim/board.h"
#include "sim/chip/spi0.h"
#include "sim/pins.h"

namespace sensors_test {

using Frames = std::vector<std::vector<uint8_t>>;

inline void bring_up_bus() {
  SPI0_Init();
  S0SPCCR = 64;
  S0SPCR = 0x20;
  IODIR0 |= pins::kSdCs | pins::kAccelCs | pins::kShtSck;
  IOSET0 = pins::kSdCs | pins::kAccelCs;
  IOCLR0 = pins::kShtSck;
  IODIR1 |= pins::kScpCs | pins::kScpPowerDown;
  IOSET1 = pins::kScpCs;
  IOCLR1 = pins::kScpPowerDown;
}

// Records the MOSI bytes of each chip-select frame and answers from a script of bytes
// (0xFF once the script is spent).
class SpiSpy : public sim::SpiDevice {
 public:
  SpiSpy(sim::Board &board, sim::Pin cs) : board_(board) {
    board.spi0().attach(this, cs);
    board.pins().on_change(cs, [this](bool level) {
      if (!level) frames.emplace_back();
    });
  }
  ~SpiSpy() override { board_.spi0().detach(this); }
  uint8_t spi_exchange(uint8_t mosi, const sim::SpiFrame &frame) override {
    if (!frames.empty()) frames.back().push_back(mosi);
    modes.push_back(frame.mode);
    if (replies.empty()) return 0xFF;
    const uint8_t r = replies.front();
    replies.pop_front();
    return r;
  }
  Frames frames;
  std::vector<uint8_t> modes;
  std::deque<uint8_t> replies;

 private:
  sim::Board &board_;
};

inline bool has_diagnostic(const sim::Board &board, const std::string &part) {
  for (const auto &d : board.diagnostics())
    if (d.text.find(part) != std::string::npos) return true;
  return false;
}

}  // namespace sensors_test
