// Configuration of the GPS receiver, sent blind on UART1 (the receiver's answer is never
// read). The sentences are those of the receiver the firmware is built for (gps/receiver.h):
//
//   sirf (gps.cpp)         PSRF103,<msg>,00,<rate>,01   message <msg> every <rate> seconds
//                                                       (0 = off), with checksum
//                          PSRF151,<enable>             SBAS (WAAS) on or off
//   ublox (gps_ublox.cpp)  PUBX,40 per message, UBX-CFG-SBAS
//   mtk (gps_mtk.cpp)      PMTK220 and PMTK314 per change of rates, PMTK313 and PMTK301
//
// Message numbers are SiRF's (SiRF NMEA reference): 0 GGA, 1 GLL, 2 GSA, 3 GSV, 4 RMC,
// 5 VTG; the other receivers' files list theirs. Every operation blocks until its last
// character is in the UART transmitter; one PSRF103 sentence occupies the 4800-baud line for
// about 48 ms.
#pragma once

#include <stdint.h>

// The receiver's own operations (one file per receiver): SiRF's message numbers in.
void config_gps_msgs(uint8_t type, uint8_t freq);
void configure_gps_waas(uint8_t enable);

constexpr uint8_t kMsgGga = 0;
constexpr uint8_t kMsgRmc = 4;

// The same for every receiver, over the two above (gps_messages.cpp).
void enable_waas();
void disable_waas();
void enable_gps_gga_msgs(uint8_t freq);
void disable_gps_gga_msgs();
void enable_gps_rmc_msgs(uint8_t freq);
void disable_gps_rmc_msgs();
// Every message the receiver has off (SiRF: 0 to 7, in that order, back to back).
void disable_all_gps_msgs();

// An alternative set-up as one stored block: every message off, then RMC once a second
// (SiRF: messages 1 to 7 and 0 off, then RMC without checksum; 225 characters and a NUL).
extern const char gps_init_string408[];
void GPS_init_strings();
