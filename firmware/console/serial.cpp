// Polled UART drivers. With the peripheral clock at 60 MHz the 16x clock divisor is
// 3750000 / baud (UM10139, UART baud rate: PCLK / (16 x (256 x DLM + DLL))).
#include "console/serial.h"

#include <stdint.h>

#include "board/lpc214x.h"

namespace {
constexpr unsigned long kDivisorClock = 3750000;  // PCLK / 16
constexpr uint32_t kLcrDivisorAccess = 0x83;      // DLAB, 8 data bits, no parity, 1 stop bit
constexpr uint32_t kLcr8N1 = 0x03;
constexpr uint32_t kLsrRdr = 1u << 0;   // receive data ready
constexpr uint32_t kLsrThre = 1u << 5;  // transmit holding register empty

// A rate of 0 would divide by zero; it leaves the divisor as it was.
void load_divisor(unsigned long baudrate, bool uart1) {
  if (baudrate == 0) return;
  const unsigned long fdiv = kDivisorClock / baudrate;
  if (uart1) {
    U1LCR = kLcrDivisorAccess;
    U1DLM = static_cast<uint32_t>(fdiv / 256);
    U1DLL = static_cast<uint32_t>(fdiv % 256);
    U1LCR = kLcr8N1;
  } else {
    U0LCR = kLcrDivisorAccess;
    U0DLM = static_cast<uint32_t>(fdiv / 256);
    U0DLL = static_cast<uint32_t>(fdiv % 256);
    U0LCR = kLcr8N1;
  }
}
}  // namespace

void init_serial1(unsigned long baudrate) {
  PINSEL0 |= (1u << 16) | (1u << 18);  // P0.8 TxD1, P0.9 RxD1 (function 01)
  load_divisor(baudrate, true);
}

void init_serial0(unsigned long baudrate) {
  PINSEL0 |= (1u << 0) | (1u << 2);  // P0.0 TxD0, P0.1 RxD0 (function 01)
  load_divisor(baudrate, false);
}

int putc_serial1(int ch) {
  while (!(U1LSR & kLsrThre)) {
  }
  U1THR = static_cast<uint8_t>(ch);
  return ch;
}

int putc_serial0(int ch) {
  while (!(U0LSR & kLsrThre)) {
  }
  U0THR = static_cast<uint8_t>(ch);
  return ch;
}

int putchar_serial0(int ch) {
  if (ch == '\n') putc_serial0('\r');
  return putc_serial0(ch);
}

void putstring_serial0(const char *string) {
  while (*string != '\0') putchar_serial0(*string++);
}

int getc1() {
  while (!(U1LSR & kLsrRdr)) {
  }
  return static_cast<int>(U1RBR & 0xFF);
}

int getc0() {
  while (!(U0LSR & kLsrRdr)) {
  }
  return static_cast<int>(U0RBR & 0xFF);
}

int getkey_serial0() {
  if (U0LSR & kLsrRdr) return static_cast<int>(U0RBR & 0xFF);
  return 0;
}
