#include "core/nmea.h"

constinit GPSdata GPS = {};

namespace {

constexpr int kRmcCommas = 11;  // NMEA 0183 2.2 RMC; the 2.3 form adds a mode field

// Index of the first line feed within the bound, or -1.
int line_end(const char *s) {
  for (int i = 0; i < kNmeaMaxSentence; ++i) {
    if (s[i] == '\n') return i;
  }
  return -1;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Whether a sentence arrived undamaged, as far as it can tell:
//  - NMEA 0183 sentences are printable ASCII between "$" and the line ending; any other byte
//    is line damage (and a NUL would slip through the checksum, which it leaves unchanged);
//  - with "*": the checksum, the exclusive-or of every character between "$" and "*", must
//    follow as two hex digits right before the line ending (LF, or CR LF) and match; a
//    damaged byte anywhere fails it, bar two damages that cancel out;
//  - without "*" the sentence carries no checksum and passes, unless its last field (the
//    variation's direction letter) is longer than one character: that is what a sentence
//    whose "*" was damaged or lost looks like ("...,W0A" or "...,(3C").
bool intact(const char *s, int lf) {
  int end = (lf > 0 && s[lf - 1] == '\r') ? lf - 1 : lf;
  int star = -1, last_comma = 0;
  for (int i = 1; i < end; ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c > 0x7E) return false;
    if (c == ',' && star < 0) last_comma = i;
    if (c == '*' && star < 0) star = i;
  }
  if (star < 0) return end - last_comma - 1 <= 1;
  if (end != star + 3) return false;
  int hi = hex_value(s[star + 1]);
  int lo = hex_value(s[star + 2]);
  if (hi < 0 || lo < 0) return false;
  unsigned char sum = 0;
  for (int i = 1; i < star; ++i) sum = static_cast<unsigned char>(sum ^ s[i]);
  return sum == ((hi << 4) | lo);
}

bool field_end(char c) { return c == ',' || c == '\n'; }

// Copies the field that starts at s[i] into dest, dropping what does not fit; returns the
// field's full length. `i` is left on the character that ended the field (or at `limit`).
int copy_text(const char *s, int &i, int limit, char *dest, int size) {
  int n = 0;
  for (; i < limit && !field_end(s[i]); ++i, ++n) {
    if (n < size) dest[n] = s[i];
  }
  return n;
}

// A one-character destination receives every character of its field in turn and so keeps
// the last one; an empty field leaves it as it was.
void copy_letter(const char *s, int &i, int limit, char &dest) {
  for (; i < limit && !field_end(s[i]); ++i) dest = s[i];
}

void skip_field(const char *s, int &i, int limit) {
  while (i < limit && !field_end(s[i])) ++i;
}

// Steps over the comma that ends a field; false at the line feed or the bound.
bool next_field(const char *s, int &i, int limit) {
  if (i >= limit || s[i] != ',') return false;
  ++i;
  return true;
}

}  // namespace

int parseRMC(const char *gps_string) {
  const char *s = gps_string;
  int lf = line_end(s);
  if (lf < 0) return 0;
  int commas = 0;
  for (int i = 0; i < lf; ++i) commas += s[i] == ',';
  if (commas != kRmcCommas) return 0;
  if (s[0] != '$' || s[1] != 'G' || s[2] != 'P') return 0;
  if (!intact(s, lf)) return 0;

  // Eleven commas before the line feed: fields 1 to 10 each end at a comma.
  int i = 1;
  while (s[i] != ',') ++i;
  ++i;
  if (copy_text(s, i, lf, GPS.Time, sizeof GPS.Time) != 10) return 0;
  ++i;
  copy_letter(s, i, lf, GPS.Fix);
  if (GPS.Fix != 'A') return 0;
  ++i;
  if (copy_text(s, i, lf, GPS.Latitude.position, sizeof GPS.Latitude.position) != 9) return 0;
  ++i;
  copy_letter(s, i, lf, GPS.Latitude.direction);
  ++i;
  if (copy_text(s, i, lf, GPS.Longitude.position, sizeof GPS.Longitude.position) != 10)
    return 0;
  ++i;
  copy_letter(s, i, lf, GPS.Longitude.direction);
  ++i;
  skip_field(s, i, lf);  // speed over ground
  ++i;
  skip_field(s, i, lf);  // course
  ++i;
  copy_text(s, i, lf, GPS.Date, sizeof GPS.Date);  // length not tested
  return 1;
}

void parseGGA(const char *gps_string) {
  const char *s = gps_string;
  int lf = line_end(s);
  int limit = lf < 0 ? kNmeaMaxSentence : lf;
  int i = 0;
  skip_field(s, i, limit);  // identifier
  if (!next_field(s, i, limit)) return;
  copy_text(s, i, limit, GPS.Time, sizeof GPS.Time);
  if (!next_field(s, i, limit)) return;
  copy_text(s, i, limit, GPS.Latitude.position, sizeof GPS.Latitude.position);
  if (!next_field(s, i, limit)) return;
  copy_letter(s, i, limit, GPS.Latitude.direction);
  if (!next_field(s, i, limit)) return;
  copy_text(s, i, limit, GPS.Longitude.position, sizeof GPS.Longitude.position);
  if (!next_field(s, i, limit)) return;
  copy_letter(s, i, limit, GPS.Longitude.direction);
  if (!next_field(s, i, limit)) return;
  copy_letter(s, i, limit, GPS.Fix);
  if (!next_field(s, i, limit)) return;
  skip_field(s, i, limit);  // satellites in use
  if (!next_field(s, i, limit)) return;
  skip_field(s, i, limit);  // horizontal dilution
  if (!next_field(s, i, limit)) return;
  copy_text(s, i, limit, GPS.Altitude, sizeof GPS.Altitude);
}
