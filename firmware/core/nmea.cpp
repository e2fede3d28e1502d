#include "core/nmea.h"

#include "gps/receiver.h"

constinit GPSdata GPS = {};

namespace {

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

#if defined(LOGGER_RECEIVER_UBLOX) || defined(LOGGER_RECEIVER_MTK)

namespace {

// NMEA 0183 2.2 RMC has 11 commas; 2.3 adds the mode indicator (12), 4.10 the navigational
// status (13).
constexpr int kMinCommas = 11, kMaxCommas = 13;
constexpr int kFields = kMaxCommas + 1;

// Talkers of satellite receivers (NMEA 0183 4.11): GPS, GLONASS, Galileo, BeiDou (both
// spellings), QZSS, NavIC, and GN for a fix from several systems.
constexpr char kTalkers[][3] = {"GP", "GL", "GA", "GB", "BD", "GQ", "GI", "GN"};

struct Field {
  const char *text;
  int length;
};

bool digits(const char *s, int n) {
  for (int i = 0; i < n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

bool letter_in(const Field &f, const char *letters) {
  if (f.length != 1) return false;
  for (const char *p = letters; *p; ++p) {
    if (f.text[0] == *p) return true;
  }
  return false;
}

// hhmmss with 0 to 3 decimals ("hhmmss", "hhmmss.s" ... "hhmmss.sss") into hhmmss.sss, the
// missing decimals as zeros.
bool normal_time(const Field &f, char out[10]) {
  if (f.length < 6 || !digits(f.text, 6)) return false;
  int decimals = 0;
  if (f.length > 6) {
    decimals = f.length - 7;
    if (f.text[6] != '.' || decimals < 1 || decimals > 3 || !digits(f.text + 7, decimals))
      return false;
  }
  for (int i = 0; i < 6; ++i) out[i] = f.text[i];
  out[6] = '.';
  for (int i = 0; i < 3; ++i) out[7 + i] = i < decimals ? f.text[7 + i] : '0';
  return true;
}

// A coordinate of `degree_digits` degree digits, two of whole minutes and 2 to 6 decimals of
// minutes, into the SiRF form with 4 decimals: fewer are padded with zeros, more are rounded
// half up at the fifth (an error of at most 0.00005 minute, under 10 cm), the carry
// going on through the minutes (59.99995 becomes 00.0000 and a degree more) into the degrees.
// Minutes must be below 60; a carry past the first degree digit cannot arise from a
// coordinate on the Earth and rejects it.
bool normal_coordinate(const Field &f, int degree_digits, char *out) {
  const int point = degree_digits + 2;
  const int decimals = f.length - point - 1;
  if (decimals < 2 || decimals > 6 || f.text[point] != '.') return false;
  if (!digits(f.text, point) || !digits(f.text + point + 1, decimals)) return false;
  if (f.text[degree_digits] > '5') return false;  // minutes of 60 or more
  for (int i = 0; i <= point; ++i) out[i] = f.text[i];  // degrees, minutes, point
  for (int i = 0; i < 4; ++i) out[point + 1 + i] = i < decimals ? f.text[point + 1 + i] : '0';
  if (decimals > 4 && f.text[point + 5] >= '5') {
    for (int i = point + 4;; --i) {
      if (i < 0) return false;
      if (i == point) continue;
      const char top = i == degree_digits ? '5' : '9';  // tens of minutes roll over at 6
      if (out[i] < top) {
        ++out[i];
        break;
      }
      out[i] = '0';
    }
  }
  return true;
}

}  // namespace

// RMC of NMEA 0183 2.2 to 4.11 from any satellite talker, normalised into the SiRF widths.
int parseRMC(const char *gps_string) {
  const char *s = gps_string;
  int lf = line_end(s);
  if (lf < 0) return 0;
  int commas = 0;
  for (int i = 0; i < lf; ++i) commas += s[i] == ',';
  if (commas < kMinCommas || commas > kMaxCommas) return 0;
  if (s[0] != '$' || s[3] != 'R' || s[4] != 'M' || s[5] != 'C' || s[6] != ',') return 0;
  bool known = false;
  for (const auto &t : kTalkers) known |= s[1] == t[0] && s[2] == t[1];
  if (!known) return 0;
  if (!intact(s, lf)) return 0;

  // The last field ends at the "*" or, without a checksum, at the line ending.
  int end = lf > 0 && s[lf - 1] == '\r' ? lf - 1 : lf;
  for (int i = 0; i < end; ++i) {
    if (s[i] == '*') end = i;
  }
  Field f[kFields] = {};
  int n = 0;
  for (int i = 0, start = 0; i <= end; ++i) {
    if (i == end || s[i] == ',') {
      if (n == kFields) return 0;
      f[n++] = Field{s + start, i - start};
      start = i + 1;
    }
  }

  char time[10];
  if (!normal_time(f[1], time)) return 0;
  for (int i = 0; i < 10; ++i) GPS.Time[i] = time[i];
  if (f[2].length == 1) GPS.Fix = f[2].text[0];
  if (!letter_in(f[2], "A")) return 0;
  // Mode indicator (NMEA 2.3 on): autonomous, differential, float RTK, RTK, precise; N (no
  // fix), E (estimated), M (manual) and S (simulator) are no position to log.
  if (n > 12 && !letter_in(f[12], "ADFRP")) return 0;

  char lat[9], lon[10];
  if (!normal_coordinate(f[3], 2, lat) || !letter_in(f[4], "NS")) return 0;
  if (!normal_coordinate(f[5], 3, lon) || !letter_in(f[6], "EW")) return 0;
  if (f[9].length != 6 || !digits(f[9].text, 6)) return 0;
  for (int i = 0; i < 9; ++i) GPS.Latitude.position[i] = lat[i];
  GPS.Latitude.direction = f[4].text[0];
  for (int i = 0; i < 10; ++i) GPS.Longitude.position[i] = lon[i];
  GPS.Longitude.direction = f[6].text[0];
  for (int i = 0; i < 6; ++i) GPS.Date[i] = f[9].text[i];
  return 1;
}

#else

namespace {

constexpr int kRmcCommas = 11;  // NMEA 0183 2.2 RMC; the 2.3 form adds a mode field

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

#endif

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
