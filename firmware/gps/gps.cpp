// SiRF configuration (the default receiver). gps_ublox.cpp and gps_mtk.cpp hold the other
// receivers' forms of the same operations; the build compiles one of the three.
#include "gps/receiver.h"

#if !defined(LOGGER_RECEIVER_UBLOX) && !defined(LOGGER_RECEIVER_MTK)

#include "console/serial.h"
#include "gps/gps.h"
#include "gps/gps_sentence.h"

namespace {

constexpr uint8_t kMsgLast = 7;

// Longest body the arguments allow: "PSRF103,255,00,255,01", 21 characters.
constexpr int kBodySize = 21 + 1;

// Formats `format` into `out` (size bytes, NUL-terminated), each "%d" taking the next of the
// two values as decimal digits without leading zeros. A small formatter of its own keeps the
// C library's printf machinery, and the heap it reaches for, out of the image.
void format_body(char *out, int size, const char *format, unsigned a, unsigned b = 0) {
  const unsigned values[2] = {a, b};
  int used = 0, n = 0;
  for (const char *p = format; *p && n < size - 1; ++p) {
    if (p[0] == '%' && p[1] == 'd') {
      ++p;
      char digits[10];
      const int count = decimal_digits(used < 2 ? values[used++] : 0, digits);
      for (int i = 0; i < count && n < size - 1; ++i) out[n++] = digits[i];
    } else {
      out[n++] = *p;
    }
  }
  out[n] = 0;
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
  format_body(gps_init_string, sizeof gps_init_string, "PSRF103,%d,00,%d,01", type, freq);
  gps_send_sentence(gps_init_string);
}

void configure_gps_waas(uint8_t enable) {
  char gps_string[kBodySize];
  format_body(gps_string, sizeof gps_string, "PSRF151,%d", enable);
  gps_send_sentence(gps_string);
}

void disable_all_gps_msgs() {
  for (int type = 0; type <= kMsgLast; ++type) config_gps_msgs(static_cast<uint8_t>(type), 0);
}

void GPS_init_strings() {
  for (const char *p = gps_init_string408; *p; ++p) putc_serial1(*p);
}

#endif
