// SPI0 as bus master for the sensors: pin set-up and the polled byte exchange.
//
// Bus rules: S0SPCR 0x20 (mode 0, master, MSB first, 8-bit) is the working default; only an
// ADXL345 transfer switches to 0x38 (mode 3) and restores the saved value afterwards.
// S0SPCCR 64 (937.5 kHz) for all sensor traffic. Each device has its own active-low chip
// select, driven by its own driver as a plain GPIO output; nothing here selects a device.
#pragma once

// P0.4, P0.5, P0.6 to SCK0, MISO0, MOSI0; every other PINSEL0 pin keeps its function.
// Leaves S0SPCR, S0SPCCR and the chip selects to the caller.
void SPI0_Init();

// Writes c to S0SPDR, waits for SPIF and returns the byte clocked in. The wait has no bound:
// a started master transfer always ends after eight clocks.
char SPI0_send_recv(char c);
// Clocks in one byte with 0xFF on MOSI.
char SPI0_recv();
// Clocks out c; the byte clocked in is dropped.
void SPI0_send(char c);
