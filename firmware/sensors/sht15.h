// SHT15 humidity and temperature sensor on two GPIO pins: SCK P0.2 (output) and DATA P0.3
// (open drain with the board's pull-up). The driver never drives DATA high: its latch stays
// 0 and IODIR0 bit 3 alone makes the line low (output) or lets the pull-up make it high
// (input), so the sensor can pull it low at any time without a fight. The sensor's own
// two-wire protocol, bit by bit, every clock phase one delay_ms unit.
//
// Interface change from the plain "measure and store" driver: sht15_read reports whether it
// got a reading. The acknowledge wait and the measurement wait are bounded, and the
// checksum byte is verified (Sensirion CRC-8, x^8 + x^5 + x^4 + 1). When a wait expires or
// the checksum disagrees, sht15_read returns 0 and leaves both outputs untouched, so that the
// log shows no SHT15 values rather than made-up ones; the next call then starts with the
// connection-reset sequence (nine clocks with DATA released), so a sensor that comes back is
// read again.
#pragma once

// Measures temperature (command 0x03, 14-bit) and then humidity (0x05, 12-bit). On success
// returns 1 and stores hundredths of a degree Fahrenheit, (18 * raw - 39300) / 10, and
// hundredths of a percent RH, raw * 405 / 100 - raw * 28 * raw / 100000 - 400 (unsigned
// 32-bit terms, signed difference). Returns 0 when the sensor gave no valid reading.
char sht15_read(int *temperature, int *humidity);

// Transmission start: DATA falls while SCK is high, SCK pulses low, DATA rises while SCK is
// high.
void sht15_start();
// Sends one byte, most significant bit first, each bit set while SCK is low, and takes the
// sensor's acknowledge. Returns 1 when acknowledged, 0 when DATA stayed high (then the ninth
// clock is not given).
char sht15_send_byte(char sht15_command);
// Reads one byte, most significant bit first, and acknowledges it by pulling DATA low for
// the ninth clock. DATA stays an output driven low until the next start.
char sht15_read_byte();
