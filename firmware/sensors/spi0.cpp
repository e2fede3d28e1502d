#include "sensors/spi0.h"

#include <stdint.h>

#include "board/lpc214x.h"

namespace {
constexpr uint32_t kSpif = 1u << 7;  // S0SPSR: transfer complete

// PINSEL0 holds two function bits per pin: P0.n at bits 2n+1:2n.
void select_function_01(unsigned pin) {
  PINSEL0 &= ~(3u << (2 * pin));
  PINSEL0 |= 1u << (2 * pin);
}
}  // namespace

void SPI0_Init() {
  select_function_01(4);  // SCK0
  select_function_01(5);  // MISO0
  select_function_01(6);  // MOSI0
}

char SPI0_send_recv(char c) {
  S0SPDR = static_cast<uint8_t>(c);
  while (!(S0SPSR & kSpif)) {
  }
  // Reading S0SPDR after S0SPSR clears SPIF.
  return static_cast<char>(S0SPDR & 0xFFu);
}

char SPI0_recv() { return SPI0_send_recv(static_cast<char>(0xFF)); }

void SPI0_send(char c) { SPI0_send_recv(c); }
