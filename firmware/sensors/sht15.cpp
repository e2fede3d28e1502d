#include "sensors/sht15.h"

#include <stdint.h>

#include "board/board.h"
#include "board/lpc214x.h"
#include "board/pins.h"

namespace {

constexpr char kMeasureTemperature = 0x03;
constexpr char kMeasureHumidity = 0x05;

// SHT1x data sheet: the acknowledge is on DATA within the data-valid time (well under a
// microsecond) of the eighth falling clock edge, so a few units are plenty.
constexpr int kAckWaitUnits = 5;
// Longest measurement times of the data sheet: 320 ms at 14 bits, 80 ms at 12 bits. Twice
// that, because a delay_ms unit is only nominally a millisecond.
constexpr int kTemperatureWaitUnits = 640;
constexpr int kHumidityWaitUnits = 160;

// Set when a read failed; the next read first resets the sensor's serial interface.
constinit char sht15_lost = 0;

inline void wait() { delay_ms(1); }
inline void sck_high() { IOSET0 = pins::kShtSck; }
inline void sck_low() { IOCLR0 = pins::kShtSck; }
// DATA is open drain: the port only ever pulls it low, and a 1 is the board's pull-up. The
// sensor drives the line at its own times (the acknowledge 250 ns after the eighth falling
// clock edge, data bits after each falling edge), and a port driving it high then would
// fight the sensor's low. So the output latch stays 0, written before the direction, and
// "DATA high" is the pin made an input.
inline void data_release() { IODIR0 &= ~pins::kShtData; }
inline void data_low() {
  IOCLR0 = pins::kShtData;
  IODIR0 |= pins::kShtData;
}
inline void data_bit(bool one) {
  if (one)
    data_release();
  else
    data_low();
}
inline bool data_level() { return (IOPIN0 & pins::kShtData) != 0; }

// Polls DATA for a low level, one unit apart, `units` units at most.
bool wait_data_low(int units) {
  for (int i = 0;; ++i) {
    if (!data_level()) return true;
    if (i >= units) return false;
    wait();
  }
}

// SHT1x connection reset: with DATA left high, nine or more clocks.
void connection_reset() {
  data_release();
  for (int i = 0; i < 9; ++i) {
    sck_high();
    wait();
    sck_low();
    wait();
  }
}

// Sensirion CRC-8 over command and data bits, most significant first; the register starts
// from the status register's low nibble, which stays at its default 0 here.
uint8_t crc8_update(uint8_t crc, uint8_t byte) {
  for (int bit = 7; bit >= 0; --bit) {
    const bool in = (byte >> bit) & 1u;
    const bool top = (crc & 0x80u) != 0;
    crc = static_cast<uint8_t>(crc << 1);
    if (in != top) crc ^= 0x31u;
  }
  return crc;
}

// The sensor sends its CRC with the bit order reversed.
uint8_t reverse_bits(uint8_t b) {
  uint8_t r = 0;
  for (int i = 0; i < 8; ++i) r = static_cast<uint8_t>((r << 1) | ((b >> i) & 1u));
  return r;
}

bool measure(char command, int wait_units, unsigned *raw) {
  sht15_start();
  if (!sht15_send_byte(command)) return false;
  // The sensor releases DATA after the acknowledge clock and pulls it low when the reading
  // is ready.
  if (!wait_data_low(wait_units)) return false;
  const uint8_t high = static_cast<uint8_t>(sht15_read_byte());
  const uint8_t low = static_cast<uint8_t>(sht15_read_byte());
  const uint8_t checksum = static_cast<uint8_t>(sht15_read_byte());
  uint8_t crc = crc8_update(0, static_cast<uint8_t>(command));
  crc = crc8_update(crc, high);
  crc = crc8_update(crc, low);
  if (reverse_bits(checksum) != crc) return false;
  *raw = high * 256u + low;
  return true;
}

}  // namespace

void sht15_start() {
  data_release();
  sck_high();
  wait();
  data_low();
  wait();
  sck_low();
  wait();
  sck_high();
  wait();
  data_release();
  wait();
  sck_low();
  wait();
}

char sht15_send_byte(char sht15_command) {
  const uint8_t byte = static_cast<uint8_t>(sht15_command);
  for (int i = 7; i >= 0; --i) {
    sck_low();
    wait();
    data_bit((byte >> i) & 1u);
    sck_high();
    wait();
  }
  sck_low();
  data_release();  // already released after a 1: the acknowledge may come at once
  if (!wait_data_low(kAckWaitUnits)) return 0;
  // Ninth clock: the sensor releases DATA after its falling edge.
  sck_high();
  wait();
  sck_low();
  wait();
  return 1;
}

char sht15_read_byte() {
  sck_low();
  data_release();
  uint8_t in_byte = 0;
  for (int i = 0; i < 8; ++i) {
    sck_low();
    wait();
    sck_high();
    wait();
    in_byte = static_cast<uint8_t>((in_byte << 1) | (data_level() ? 1u : 0u));
  }
  sck_low();
  data_low();  // acknowledge
  sck_high();
  wait();
  sck_low();
  wait();
  return static_cast<char>(in_byte);
}

char sht15_read(int *temperature, int *humidity) {
  if (sht15_lost) connection_reset();
  unsigned t_raw = 0, h_raw = 0;
  if (!measure(kMeasureTemperature, kTemperatureWaitUnits, &t_raw) ||
      !measure(kMeasureHumidity, kHumidityWaitUnits, &h_raw)) {
    sht15_lost = 1;
    return 0;
  }
  sht15_lost = 0;
  *temperature = (18 * static_cast<int>(t_raw) - 39300) / 10;
  const uint32_t r = h_raw;
  const uint32_t humidity_sqr = r * 28u * r;
  *humidity = static_cast<int32_t>(r * 405u / 100u - humidity_sqr / 100000u - 400u);
  return 1;
}
