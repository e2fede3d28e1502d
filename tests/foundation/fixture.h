// Shared helpers of the foundation tests: a board with the peripheral clock at 60 MHz, and
// VIC slots installed through the registers as the firmware does.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "board/lpc214x.h"
#include "sim/board.h"
#include "sim/chip/uart.h"

namespace foundation_test {

// UART1 at 4800 baud: 16 x 781 peripheral clocks a bit, 10 bits a character.
inline constexpr sim::Cycles kChar4800 = 10ull * 16 * 781;

inline void install_slot(int slot, int source, void (*handler)()) {
  VICVectCntlN(slot) = 0x20u | static_cast<uint32_t>(source);
  VICVectAddrN(slot) = reinterpret_cast<uintptr_t>(handler);
}

// Runs `fn` on the simulated CPU and fails the test if it did not run to its end.
template <typename Fn>
void on_cpu(sim::Board &board, Fn &&fn) {
  ASSERT_TRUE(board.call(std::forward<Fn>(fn))) << board.halt_reason();
}

// Spins on a port read, as the firmware's polled waits do, until `done` or the deadline.
template <typename Pred>
bool spin_until(Pred done, sim::Cycles deadline) {
  // An event at the deadline, so that a fast-forwarded poll stops there.
  sim::Board::current().at(deadline, [] {});
  while (!done()) {
    if (sim::Board::current().now() >= deadline) return false;
    const uint32_t pins = IOPIN0;
    (void)pins;
  }
  return true;
}

// A device on a UART line that records what the chip sends, and when it arrived.
class LineRecorder : public sim::UartDevice {
 public:
  explicit LineRecorder(sim::Board &board) : board_(board) {}
  void uart_receive(uint8_t byte, uint32_t baud) override {
    bytes.push_back(static_cast<char>(byte));
    times.push_back(board_.now());
    bauds.push_back(baud);
  }
  std::string bytes;
  std::vector<sim::Cycles> times;
  std::vector<uint32_t> bauds;

 private:
  sim::Board &board_;
};

}  // namespace foundation_test
