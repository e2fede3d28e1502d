// Configuration of the GPS receiver: SiRF proprietary input sentences in NMEA 0183 framing,
// sent blind on UART1 (the receiver's answer is never read).
//
//   PSRF103,<msg>,00,<rate>,01   message <msg> every <rate> seconds (0 = off), with checksum
//   PSRF151,<enable>             SBAS (WAAS) differential correction on or off
//
// Message numbers (SiRF NMEA reference): 0 GGA, 1 GLL, 2 GSA, 3 GSV, 4 RMC, 5 VTG.
// Every operation blocks until its last character is in the UART transmitter; one PSRF103
// sentence occupies the 4800-baud line for about 48 ms.
#pragma once

#include <stdint.h>

void config_gps_msgs(uint8_t type, uint8_t freq);
void configure_gps_waas(uint8_t enable);

void enable_waas();
void disable_waas();
void enable_gps_gga_msgs(uint8_t freq);
void disable_gps_gga_msgs();
void enable_gps_rmc_msgs(uint8_t freq);
void disable_gps_rmc_msgs();
// Messages 0 to 7 off, in that order, back to back.
void disable_all_gps_msgs();

// An alternative set-up as one stored block: messages 1 to 7 and 0 off, then RMC once a
// second without checksum. 225 characters and a NUL.
extern const char gps_init_string408[];
void GPS_init_strings();
