// parseRMC and parseGGA: what each sentence yields and exactly which fields of GPS it leaves
// changed, starting from a record whose every field holds recognisable old characters.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/nmea.h"
#include "sim/devices/gps_receiver.h"

namespace {

// The old contents every case starts from.
void fill_old(char fix = 'Z') {
  std::memcpy(GPS.Time, "999999.999", 10);
  GPS.Fix = fix;
  std::memset(GPS.Latitude.position, 'p', 15);
  GPS.Latitude.direction = 'q';
  std::memset(GPS.Longitude.position, 'r', 15);
  GPS.Longitude.direction = 's';
  std::memcpy(GPS.Date, "dddddd", 6);
  std::memcpy(GPS.Speed, "SSSSSS", 6);
  std::memcpy(GPS.Heading, "HHHHHH", 6);
  std::memset(GPS.Altitude, 'a', 10);
}

std::string text(const char *p, size_t n) { return std::string(p, n); }

// "$" body "*hh" CR LF.
std::string ck(const std::string &body) { return sim::GpsReceiver::with_checksum(body); }

const std::string kExample =
    "GPRMC,161229.487,A,3723.2475,N,12158.3416,W,0.13,309.62,120598,,";

struct RmcCase {
  const char *legend;
  std::string sentence;
  int result;
  // Expected contents after the call; the old contents are "999999.999", 'Z' (or fix_before),
  // "ppp...", 'q', "rrr...", 's', "dddddd".
  const char *time, *lat, *lat_dir, *lon, *lon_dir, *date;
  char fix;
  char fix_before = 'Z';
};

const char *kOldTime = "999999.999", *kOldLat = "ppppppppppppppp", *kOldLon = "rrrrrrrrrrrrrrr",
           *kOldDate = "dddddd";
const char *kNewLat = "3723.2475pppppp", *kNewLon = "12158.3416rrrrr";

const RmcCase kRmcCases[] = {
    {"accepted example", "$" + kExample + "*10\r\n", 1, "161229.487", kNewLat,
     "N", kNewLon, "W", "120598", 'A'},
    {"no checksum: handled as without the check", "$" + kExample + "\r\n", 1, "161229.487",
     kNewLat, "N", kNewLon, "W", "120598", 'A'},
    {"line feed without carriage return", "$" + kExample + "*10\n", 1, "161229.487", kNewLat,
     "N", kNewLon, "W", "120598", 'A'},
    {"status V: time and status only",
     ck("GPRMC,161229.487,V,3723.2475,N,12158.3416,W,0.13,309.62,120598,,"), 0, "161229.487",
     kOldLat, "q", kOldLon, "s", kOldDate, 'V'},
    {"12 commas (NMEA 2.3 mode field)", ck(kExample + ",A"), 0, kOldTime, kOldLat, "q", kOldLon,
     "s", kOldDate, 'Z'},
    {"10 commas", ck("GPRMC,161229.487,A,3723.2475,N,12158.3416,W,0.13,309.62,120598,"), 0,
     kOldTime, kOldLat, "q", kOldLon, "s", kOldDate, 'Z'},
    {"GN talker", ck("GNRMC" + kExample.substr(5)), 0, kOldTime, kOldLat, "q", kOldLon, "s",
     kOldDate, 'Z'},
    {"time of 9 characters: tenth keeps its old one",
     ck("GPRMC,161229.48,A,3723.2475,N,12158.3416,W,0.13,309.62,120598,,"), 0, "161229.489",
     kOldLat, "q", kOldLon, "s", kOldDate, 'Z'},
    {"time of 11 characters: first 10 stored, rejected",
     ck("GPRMC,161229.4871,A,3723.2475,N,12158.3416,W,0.13,309.62,120598,,"), 0, "161229.487",
     kOldLat, "q", kOldLon, "s", kOldDate, 'Z'},
    {"latitude of 8 characters",
     ck("GPRMC,161229.487,A,3723.247,N,12158.3416,W,0.13,309.62,120598,,"), 0, "161229.487",
     "3723.247ppppppp", "q", kOldLon, "s", kOldDate, 'A'},
    {"longitude of 9 characters",
     ck("GPRMC,161229.487,A,3723.2475,N,12158.341,W,0.13,309.62,120598,,"), 0, "161229.487",
     kNewLat, "N", "12158.341rrrrrr", "s", kOldDate, 'A'},
    {"longitude of 17 characters: 15 stored, nothing past the field",
     ck("GPRMC,161229.487,A,3723.2475,N,12158.34160000000,W,0.13,309.62,120598,,"), 0,
     "161229.487", kNewLat, "N", "12158.341600000", "s", kOldDate, 'A'},
    {"date of 4 characters accepted",
     ck("GPRMC,161229.487,A,3723.2475,N,12158.3416,W,0.13,309.62,1205,,"), 1, "161229.487",
     kNewLat, "N", kNewLon, "W", "1205dd", 'A'},
    {"date of 8 characters: first 6 stored",
     ck("GPRMC,161229.487,A,3723.2475,N,12158.3416,W,0.13,309.62,12059899,,"), 1, "161229.487",
     kNewLat, "N", kNewLon, "W", "120598", 'A'},
    {"empty status, Fix was not A",
     ck("GPRMC,161229.487,,3723.2475,N,12158.3416,W,0.13,309.62,120598,,"), 0, "161229.487",
     kOldLat, "q", kOldLon, "s", kOldDate, 'Z'},
    {"empty status, Fix was A from before",
     ck("GPRMC,161229.487,,3723.2475,N,12158.3416,W,0.13,309.62,120598,,"), 1, "161229.487",
     kNewLat, "N", kNewLon, "W", "120598", 'A', 'A'},
    {"two-letter hemisphere field keeps its last letter",
     ck("GPRMC,161229.487,A,3723.2475,NS,12158.3416,W,0.13,309.62,120598,,"), 1, "161229.487",
     kNewLat, "S", kNewLon, "W", "120598", 'A'},
    {"other GP sentence with 11 commas (GSV)", ck("GPGSV,2,2,06,09,23,313,42,04,19,159,41"), 0,
     "299999.999", kOldLat, "q", kOldLon, "s", kOldDate, 'Z'},
    // Damaged sentences are rejected before anything is stored.
    {"checksum that does not match",
     "$" + kExample + "*3C\r\n", 0, kOldTime, kOldLat, "q", kOldLon, "s", kOldDate, 'Z'},
    {"one damaged digit under a correct-looking checksum",
     "$GPRMC,161229.487,A,3723.2475,N,12158.3417,W,0.13,309.62,120598,,*10\r\n", 0, kOldTime,
     kOldLat, "q", kOldLon, "s", kOldDate, 'Z'},
    {"no checksum, variation direction letter E", "$" + kExample + "E\r\n", 1, "161229.487",
     kNewLat, "N", kNewLon, "W", "120598", 'A'},
    {"* damaged: the last field is more than a letter", "$" + kExample + "(10\r\n", 0, kOldTime,
     kOldLat, "q", kOldLon, "s", kOldDate, 'Z'},
    {"* lost", "$" + kExample + "10\r\n", 0, kOldTime, kOldLat, "q", kOldLon, "s", kOldDate, 'Z'},
    {"a NUL, which leaves the checksum as it was",
     std::string("$GPRMC,161229.487,A,3723.2475,N\0,12158.3416,W,0.13,309.62,120598,,*10\r\n", 71),
     0, kOldTime, kOldLat, "q", kOldLon, "s", kOldDate, 'Z'},
    {"a control byte in a sentence without checksum", "$" + kExample.substr(0, 20) + "\x01" +
     kExample.substr(20) + "\r\n", 0, kOldTime, kOldLat, "q", kOldLon, "s", kOldDate, 'Z'},
    {"* with one hex digit", "$" + kExample + "*1\r\n", 0, kOldTime, kOldLat, "q", kOldLon, "s",
     kOldDate, 'Z'},
    {"* with text after the digits", "$" + kExample + "*10X\r\n", 0, kOldTime, kOldLat, "q",
     kOldLon, "s", kOldDate, 'Z'},
    {"lower-case checksum digits",
     "$GPRMC,161229.487,A,3723.2475,N,12158.3416,W,0.13,309.68,120598,,*1a\r\n", 1, "161229.487", kNewLat, "N",
     kNewLon, "W", "120598", 'A'},
};

TEST(ParseRmc, ResultAndFieldsLeftChanged) {
  for (const auto &c : kRmcCases) {
    SCOPED_TRACE(c.legend);
    fill_old(c.fix_before);
    EXPECT_EQ(parseRMC(c.sentence.c_str()), c.result);
    EXPECT_EQ(text(GPS.Time, 10), c.time);
    EXPECT_EQ(GPS.Fix, c.fix);
    EXPECT_EQ(text(GPS.Latitude.position, 15), c.lat);
    EXPECT_EQ(GPS.Latitude.direction, c.lat_dir[0]);
    EXPECT_EQ(text(GPS.Longitude.position, 15), c.lon);
    EXPECT_EQ(GPS.Longitude.direction, c.lon_dir[0]);
    EXPECT_EQ(text(GPS.Date, 6), c.date);
    EXPECT_EQ(text(GPS.Speed, 6), "SSSSSS");
    EXPECT_EQ(text(GPS.Heading, 6), "HHHHHH");
    EXPECT_EQ(text(GPS.Altitude, 10), "aaaaaaaaaa");
  }
}

// The parsers read at most one 80-byte buffer, the size of the loop's copy: without a line
// feed in it the sentence is rejected and nothing is read past its end.
TEST(ParseRmc, NoLineFeedInTheBufferChangesNothing) {
  static char buffer[kNmeaMaxSentence];
  std::string s = "$" + kExample + "*10\r";
  ASSERT_LE(s.size(), sizeof buffer);
  std::memset(buffer, ',', sizeof buffer);
  std::memcpy(buffer, s.data(), s.size());
  fill_old();
  EXPECT_EQ(parseRMC(buffer), 0);
  EXPECT_EQ(text(GPS.Time, 10), kOldTime);
}

TEST(ParseGga, CopiesTimePositionQualityAndAltitude) {
  fill_old();
  parseGGA("$GPGGA,161229.487,3723.2475,N,12158.3416,W,1,07,1.0,9.0,M,,,,0000*18\r\n");
  EXPECT_EQ(text(GPS.Time, 10), "161229.487");
  EXPECT_EQ(text(GPS.Latitude.position, 15), kNewLat);
  EXPECT_EQ(GPS.Latitude.direction, 'N');
  EXPECT_EQ(text(GPS.Longitude.position, 15), kNewLon);
  EXPECT_EQ(GPS.Longitude.direction, 'W');
  EXPECT_EQ(GPS.Fix, '1');
  EXPECT_EQ(text(GPS.Altitude, 10), "9.0aaaaaaa");
  EXPECT_EQ(text(GPS.Date, 6), kOldDate);
}

// Fewer than ten commas: the copy stops at the line feed (or the buffer's end); the fields
// reached are stored, the rest keep their contents.
TEST(ParseGga, StopsAtTheLineFeedOrTheBufferEnd) {
  fill_old();
  parseGGA("$GPGGA,161229.487,3723.2475\r\n,9,9,9,9,9,9,9,9,9\n");
  EXPECT_EQ(text(GPS.Time, 10), "161229.487");
  EXPECT_EQ(text(GPS.Latitude.position, 15), "3723.2475\rppppp");
  EXPECT_EQ(GPS.Latitude.direction, 'q');
  EXPECT_EQ(text(GPS.Altitude, 10), "aaaaaaaaaa");

  static char buffer[kNmeaMaxSentence];
  std::memset(buffer, '7', sizeof buffer);
  std::memcpy(buffer, "$GPGGA,", 7);
  fill_old();
  parseGGA(buffer);
  EXPECT_EQ(text(GPS.Time, 10), "7777777777");
  EXPECT_EQ(text(GPS.Latitude.position, 15), kOldLat);
}

}  // namespace
