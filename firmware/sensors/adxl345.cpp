#include "sensors/adxl345.h"

#include <stdint.h>

#include "board/board.h"
#include "board/lpc214x.h"
#include "board/pins.h"
#include "sensors/spi0.h"

namespace {
constexpr uint32_t kSpcrMode3 = 0x38;  // master, CPOL 1, CPHA 1, MSB first, 8-bit

int read_pair(char high_address, char low_address) {
  const uint8_t high_byte = static_cast<uint8_t>(adxl345_read(high_address));
  const uint8_t low_byte = static_cast<uint8_t>(adxl345_read(low_address));
  return (high_byte << 8) | low_byte;
}
}  // namespace

void adxl345_write(char register_address, char register_value) {
  const uint32_t spcr_setting = S0SPCR;
  S0SPCR = kSpcrMode3;
  IOCLR0 = pins::kAccelCs;
  delay_ms(1);
  SPI0_send(static_cast<char>(register_address & 0x7F));  // bit 7 clear: write
  SPI0_send(register_value);
  delay_ms(1);
  IOSET0 = pins::kAccelCs;
  S0SPCR = spcr_setting;
}

char adxl345_read(char register_address) {
  const uint32_t spcr_setting = S0SPCR;
  S0SPCR = kSpcrMode3;
  IOCLR0 = pins::kAccelCs;
  delay_ms(1);
  SPI0_send(static_cast<char>(register_address | 0x80));  // bit 7 set: read
  const char value = SPI0_recv();
  delay_ms(1);
  IOSET0 = pins::kAccelCs;
  S0SPCR = spcr_setting;
  return value;
}

void initAccel() {
  adxl345_write(0x31, 0x02);  // DATA_FORMAT: +-8 g, 10-bit, right-justified, INT active high
  adxl345_write(0x2E, 0x04);  // INT_ENABLE: free fall only
  adxl345_write(0x2F, 0x00);  // INT_MAP: everything to INT1
  adxl345_write(0x2C, 0x0A);  // BW_RATE: 100 Hz, normal power
  adxl345_write(0x2D, 0x08);  // POWER_CTL: measurement mode
}

int accelX() { return read_pair(0x33, 0x32); }
int accelY() { return read_pair(0x35, 0x34); }
int accelZ() { return read_pair(0x37, 0x36); }

void powerdownAccel() {
  IOCLR0 = pins::kAccelCs;
  IOSET0 = pins::kAccelCs;
}
