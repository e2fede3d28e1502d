// NMEA 0183 sentences from the GPS receiver into the shared record GPS.
//
// The fields are kept as the receiver's own characters: fixed-width arrays without
// terminators, which readers take by fixed counts. Nothing is converted to numbers here.
#pragma once

// One coordinate as received: latitude ddmm.mmmm (9 characters) or longitude dddmm.mmmm
// (10 characters); positions past the received length keep what they held before.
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
// sentence of the GP talker with a valid fix (status A) and GPS now holds its time, status,
// position and date; 0 otherwise. A rejected sentence may already have changed the fields
// checked before the failing test: Time (time length), Fix (status), Latitude.position
// (latitude length), Latitude and Longitude.position (longitude length). A wrong comma
// count, another talker, a damaged checksum or no line feed within kNmeaMaxSentence
// characters changes nothing.
int parseRMC(const char *gps_string);

// Copies the time, position, fix quality and altitude of a GGA sentence into GPS without
// any test. Stops at the line feed, or after kNmeaMaxSentence characters.
void parseGGA(const char *gps_string);
