// NMEA 0183 framing of the configuration sentences, shared by the receivers' files
// (gps.cpp, gps_ublox.cpp, gps_mtk.cpp; one of them is compiled in, see gps/receiver.h).
#pragma once

#include "board/board.h"
#include "console/serial.h"

// "$", the body, "*", the NMEA 0183 checksum (exclusive-or of the body's characters) as two
// upper-case hex digits, CR LF, each through putc_serial1.
static inline void gps_send_sentence(const char *body) {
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

// A body put together from text and numbers in a fixed buffer, NUL-terminated. What does not
// fit is dropped; the callers' bodies are constants and small numbers and always fit.
struct GpsBody {
  static constexpr int kSize = 64;
  char text[kSize];
  int length;
};

static inline void gps_body_start(GpsBody &b) {
  b.length = 0;
  b.text[0] = 0;
}

static inline void gps_body_add(GpsBody &b, const char *s) {
  while (*s && b.length < GpsBody::kSize - 1) b.text[b.length++] = *s++;
  b.text[b.length] = 0;
}

// Decimal digits without leading zeros, as the receivers' manuals write their fields.
static inline void gps_body_add_number(GpsBody &b, unsigned v) {
  char digits[10];
  const int count = decimal_digits(v, digits);
  for (int i = 0; i < count && b.length < GpsBody::kSize - 1; ++i) b.text[b.length++] = digits[i];
  b.text[b.length] = 0;
}
