// NMEA 0183 sentences from the GPS receiver into the shared record GPS.
//
// The fields are kept as characters (the receiver's own, or normalised to the same widths):
// fixed-width arrays without terminators, which readers take by fixed counts. Nothing is
// converted to numbers here.
#pragma once

// One coordinate: latitude ddmm.mmmm (9 characters) or longitude dddmm.mmmm (10 characters);
// positions past the written length keep what they held before.
struct Position {
  char position[15];
  char direction;  // N or S, E or W
};

struct GPSdata {
  Position Latitude;
  Position Longitude;
  char Time[10];     // UTC hhmmss.sss
  char Altitude[10]; // GGA only
  char Date[6];      // UTC ddmmyy
  char Speed[6];     // never written
  char Heading[6];   // never written
  char Fix;          // RMC status: A valid, V invalid (GGA: the fix-quality digit)
};

// The last parsed sentence; written and read only by the acquisition loop.
extern GPSdata GPS;

// Neither parser reads more than this many characters: the size of the loop's copy of a
// sentence.
constexpr int kNmeaMaxSentence = 80;

// Examines the text from gps_string up to its first line feed. Returns 1 when it is an RMC
// sentence with a valid fix (status A) and GPS now holds its time, status, position and
// date; 0 otherwise. No line feed within kNmeaMaxSentence characters, a damaged checksum or
// a sentence of another form changes nothing. What it accepts depends on the receiver the
// firmware is built for (gps/receiver.h):
//
// sirf: the GP talker with exactly 11 commas (NMEA 0183 2.2), the fields copied as received
// (10 characters of time, 9 of latitude, 10 of longitude). A rejected sentence may already
// have changed the fields checked before the failing test: Time (time length), Fix (status),
// Latitude.position (latitude length), Latitude and Longitude.position (longitude length).
//
// ublox, mtk: "$xxRMC," from a satellite talker (GP, GL, GA, GB, BD, GQ, GI, GN) with 11, 12
// or 13 commas (NMEA 2.2; 2.3 adds the mode indicator, 4.10 the navigational status); the
// mode, where present, A, D, F, R or P; a time of hhmmss with 0 to 3 decimals; coordinates
// with 2 to 6 decimals of minutes, N/S and E/W; a date of 6 digits. The fields are stored
// normalised to the SiRF widths, so that the log rows keep one format: Time hhmmss.sss
// (missing decimals as zeros), Latitude ddmm.mmmm and Longitude dddmm.mmmm (2 or 3 decimals
// padded with zeros, 5 or 6 rounded half up to 4); positions past those widths are not
// written. A rejected sentence may have changed only Time (a well-formed time, which the
// loop loads into the RTC) and Fix (a one-letter status).
int parseRMC(const char *gps_string);

// Copies the time, position, fix quality and altitude of a GGA sentence into GPS without
// any test. Stops at the line feed, or after kNmeaMaxSentence characters.
void parseGGA(const char *gps_string);
