// SCP1000 barometric pressure sensor on SPI0 (chip select P1.26, data ready on P0.10,
// power-down on P1.24), SPI mode 0: the bus default, left as it is.
//
// Command byte: register address << 2, bit 1 = write, bit 0 = 0; data bytes follow, the
// most significant first.
#pragma once

// Starts continuous high-resolution measurement (OPERATION = 0x0A). Reads STATUS and
// OPERATION back without examining them and does not wait for the sensor's start-up.
void SCPinit();

// Temperature: the raw TEMPOUT pair, 0..65535, not sign-extended (14-bit two's complement,
// 1/20 degC a count). Pressure: the 19-bit raw reading, (DATARD8 & 7) << 16 | DATARD16,
// 1/4 Pa a count. Temperature first; each register in its own chip-select frame.
void readSCP(unsigned int *scp_pressure, int *scp_temperature);
