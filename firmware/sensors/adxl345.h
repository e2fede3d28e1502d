// ADXL345 accelerometer on SPI0 (chip select P0.17, INT1 on P0.15 / EINT2).
//
// One register access is one two-byte frame with the chip select low: the command byte
// (bit 7 = read, bit 6 = 0 single byte, bits 5:0 the address), then the data byte, in SPI
// mode 3. Each access saves S0SPCR, switches to mode 3 and restores the saved value.
#pragma once

void adxl345_write(char register_address, char register_value);
char adxl345_read(char register_address);

// DATA_FORMAT 0x02 (+-8 g, 10-bit, active-high interrupt), INT_ENABLE 0x04 (free fall),
// INT_MAP 0x00 (all to INT1), BW_RATE 0x0A (100 Hz), POWER_CTL 0x08 (measure), in this order.
void initAccel();

// One axis: (DATAx1 << 8) | DATAx0 from two single-byte reads, high byte first. The
// two's-complement pair is returned unsigned, 0..65535 (-1 count is 65535); 1/64 g a count.
int accelX();
int accelY();
int accelZ();

// Pulses the chip select low and high with no transfer.
void powerdownAccel();
