// What an on-chip peripheral of the simulated LPC214x offers the bus, and the interfaces
// through which the board's external devices plug into the chip's pins, SPI0 and UARTs.
#pragma once

#include <cstdint>
#include <functional>

namespace sim {

class Board;

// An on-chip peripheral owns one address block. Offsets are from the block's base.
class Peripheral {
 public:
  explicit Peripheral(Board &board) : board_(board) {}
  virtual ~Peripheral() = default;
  Peripheral(const Peripheral &) = delete;
  Peripheral &operator=(const Peripheral &) = delete;

  virtual uint32_t read(uint32_t offset) = 0;
  virtual void write(uint32_t offset, uint32_t value) = 0;
  // Power-up or watchdog reset: every register to its reset value. The board has already
  // cancelled the events this peripheral scheduled as their owner.
  virtual void reset() = 0;
  // Registers whose value moves with time without an event (a free-running counter): a
  // polled read of such a register must not be fast-forwarded.
  virtual bool time_varying(uint32_t /*offset*/) const { return false; }

 protected:
  Board &board_;
};

// A pin of port 0 or port 1.
struct Pin {
  uint8_t port;
  uint8_t bit;
  constexpr bool operator==(const Pin &) const = default;
};
constexpr Pin P0(uint8_t bit) { return Pin{0, bit}; }
constexpr Pin P1(uint8_t bit) { return Pin{1, bit}; }

// How a party drives a pin. Open-drain parties use Low and Release only.
enum class Drive : uint8_t { Release, Low, High };

// A device on SPI0. While its chip-select pin is low, each byte the master clocks goes
// through spi_exchange; the device sees the master's clock mode and rate, so that a device
// addressed in the wrong mode can corrupt the exchange as it would on the board.
struct SpiFrame {
  uint8_t mode;       // CPOL << 1 | CPHA
  bool lsb_first;
  uint32_t clock_hz;  // SCK rate
};

class SpiDevice {
 public:
  virtual ~SpiDevice() = default;
  virtual uint8_t spi_exchange(uint8_t mosi, const SpiFrame &frame) = 0;
};

// A device on a UART line. The UART calls uart_receive when a byte the chip transmitted has
// fully left the line (end of its stop bit). The device sends with Uart::line_receive.
class UartDevice {
 public:
  virtual ~UartDevice() = default;
  virtual void uart_receive(uint8_t byte, uint32_t baud) = 0;
};

}  // namespace sim
