#include "gps/gps.h"

#include <stdio.h>

#include "console/serial.h"

namespace {

constexpr uint8_t kMsgGga = 0;
constexpr uint8_t kMsgRmc = 4;
constexpr uint8_t kMsgLast = 7;

// Longest body the arguments allow: "PSRF103,255,00,255,01", 21 characters.
constexpr int kBodySize = 21 + 1;

// "$", the body, "*", the NMEA 0183 checksum (exclusive-or of the body's characters) as two
// upper-case hex digits, CR LF.
void send_sentence(const char *body) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  unsigned char cksum = 0;
  for (const char *p = body; *p; ++p) cksum = static_cast<unsigned char>(cksum ^ *p);
  putc_serial1('$');
  for (const char *p = body; *p; ++p) putc_serial1(*p);
  putc_serial1('*');
  putc_serial1(kHex[cksum >> 4]);
  putc_serial1(kHex[cksum & 15]);
  putc_serial1('\r');
  putc_serial1('\n');
}

}  // namespace

constinit const char gps_init_string408[] =
    "$PSRF103,01,00,00,01*25\r\n"
    "$PSRF103,02,00,00,01*26\r\n"
    "$PSRF103,03,00,00,01*27\r\n"
    "$PSRF103,04,00,00,01*20\r\n"
    "$PSRF103,05,00,00,01*21\r\n"
    "$PSRF103,06,00,00,01*22\r\n"
    "$PSRF103,07,00,00,01*23\r\n"
    "$PSRF103,00,00,00,01*24\r\n"
    "$PSRF103,04,00,01,00*20\r\n";
static_assert(sizeof gps_init_string408 == 225 + 1);

void config_gps_msgs(uint8_t type, uint8_t freq) {
  char gps_init_string[kBodySize];
  snprintf(gps_init_string, sizeof gps_init_string, "PSRF103,%d,00,%d,01", type, freq);
  send_sentence(gps_init_string);
}

void configure_gps_waas(uint8_t enable) {
  char gps_string[kBodySize];
  snprintf(gps_string, sizeof gps_string, "PSRF151,%d", enable);
  send_sentence(gps_string);
}

void enable_waas() { configure_gps_waas(1); }
void disable_waas() { configure_gps_waas(0); }
void enable_gps_gga_msgs(uint8_t freq) { config_gps_msgs(kMsgGga, freq); }
void disable_gps_gga_msgs() { config_gps_msgs(kMsgGga, 0); }
void enable_gps_rmc_msgs(uint8_t freq) { config_gps_msgs(kMsgRmc, freq); }
void disable_gps_rmc_msgs() { config_gps_msgs(kMsgRmc, 0); }

void disable_all_gps_msgs() {
  for (int type = 0; type <= kMsgLast; ++type) config_gps_msgs(static_cast<uint8_t>(type), 0);
}

void GPS_init_strings() {
  for (const char *p = gps_init_string408; *p; ++p) putc_serial1(*p);
}
