// parseRMC of the receiver this program's firmware is built for, over one table of RMC
// sentences as SiRF, u-blox and MediaTek receivers send them: the sirf build accepts only the
// NMEA 2.2 GP form, the ublox and mtk builds every talker and form, normalised into the
// SiRF widths that the log columns take.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/handlers.h"
#include "core/nmea.h"
#include "gps/receiver.h"
#include "sim/devices/gps_receiver.h"

namespace {

constexpr bool kSirf = kReceiver == Receiver::sirf;

// "$" body "*hh" CR LF.
std::string ck(const std::string &body) { return sim::GpsReceiver::with_checksum(body); }

void fill_old() {
  std::memcpy(GPS.Time, "999999.999", 10);
  GPS.Fix = 'Z';
  std::memset(GPS.Latitude.position, 'p', 15);
  GPS.Latitude.direction = 'q';
  std::memset(GPS.Longitude.position, 'r', 15);
  GPS.Longitude.direction = 's';
  std::memcpy(GPS.Date, "dddddd", 6);
}

// What GPS holds after the call: the first 9 characters of the latitude, 10 of the longitude.
struct Fields {
  const char *time;
  char fix;
  const char *lat;
  char lat_dir;
  const char *lon;
  char lon_dir;
  const char *date;
};

constexpr Fields kUnchanged = {"999999.999", 'Z', "ppppppppp", 'q', "rrrrrrrrrr", 's', "dddddd"};

struct Case {
  const char *legend;
  std::string sentence;
  int sirf;    // result of the sirf build
  int modern;  // result of the ublox and mtk builds
  Fields after;  // GPS after the ublox and mtk builds' call
};

// A u-blox 6 RMC (NMEA 2.3) with its fields one by one, for variations.
std::string ublox6(const char *talker = "GP", const char *time = "083559.00", const char *status = "A",
                   const char *lat = "4717.11437", const char *ns = "N", const char *lon = "00833.91522",
                   const char *ew = "E", const char *date = "091202", const char *tail = ",,,A") {
  return ck(std::string(talker) + "RMC," + time + "," + status + "," + lat + "," + ns + "," + lon + "," + ew +
            ",0.004,77.52," + date + tail);
}

const Fields kUblox6 = {"083559.000", 'A', "4717.1144", 'N', "00833.9152", 'E', "091202"};

Fields with_time(Fields f, const char *time) { return f.time = time, f; }
Fields with_lat(Fields f, const char *lat) { return f.lat = lat, f; }
Fields with_lon(Fields f, const char *lon) { return f.lon = lon, f; }
// A rejection after the time and status were stored.
Fields only_time(const char *time, char fix) {
  Fields f = kUnchanged;
  f.time = time;
  f.fix = fix;
  return f;
}

const Case kCases[] = {
    // Each receiver's own form.
    {"SiRF III, NMEA 2.2: 11 commas", "$GPRMC,161229.487,A,3723.2475,N,12158.3416,W,0.13,309.62,120598,,*10\r\n",
     1, 1, {"161229.487", 'A', "3723.2475", 'N', "12158.3416", 'W', "120598"}},
    {"u-blox 6, NMEA 2.3: 12 commas, mode A", ublox6(), 0, 1, kUblox6},
    {"u-blox M8, NMEA 4.10: 13 commas, navigational status V",
     ck("GNRMC,083559.00,A,4717.11437,N,00833.91522,E,0.004,,091202,,,D,V"), 0, 1, kUblox6},
    {"MediaTek MT3333, NMEA 3.01: GN, 3 decimals of time, 4 of minutes",
     ck("GNRMC,013732.000,A,3150.7238,N,11711.7278,E,0.00,0.00,220413,,,A"), 0, 1,
     {"013732.000", 'A', "3150.7238", 'N', "11711.7278", 'E', "220413"}},
    {"MediaTek without a checksum", "$GNRMC,013732.000,A,3150.7238,N,11711.7278,E,0.00,0.00,220413,,,A\r\n", 0, 1,
     {"013732.000", 'A', "3150.7238", 'N', "11711.7278", 'E', "220413"}},
    {"line feed without carriage return", ublox6().substr(0, ublox6().size() - 2) + "\n", 0, 1, kUblox6},
    {"NMEA 2.2 form from a GN talker", ck("GNRMC,161229.487,A,3723.2475,N,12158.3416,W,0.13,309.62,120598,,"),
     0, 1, {"161229.487", 'A', "3723.2475", 'N', "12158.3416", 'W', "120598"}},

    // Talkers.
    {"talker GL (GLONASS)", ublox6("GL"), 0, 1, kUblox6},
    {"talker GA (Galileo)", ublox6("GA"), 0, 1, kUblox6},
    {"talker GB (BeiDou, NMEA 4.10)", ublox6("GB"), 0, 1, kUblox6},
    {"talker BD (BeiDou, older spelling)", ublox6("BD"), 0, 1, kUblox6},
    {"talker GQ (QZSS, NMEA 4.11)", ublox6("GQ"), 0, 1, kUblox6},
    {"talker GI (NavIC, NMEA 4.11)", ublox6("GI"), 0, 1, kUblox6},
    {"talker II (integrated instrumentation): no satellite receiver", ublox6("II"), 0, 0, kUnchanged},
    {"proprietary sentence with RMC's commas",
     ck("PUBX,00,083559.00,4717.11437,N,00833.91522,E,499.6,G3,2.1,2.0,0.007,77.52"), 0, 0, kUnchanged},

    // Mode indicator.
    {"mode D (differential)", ublox6("GP", "083559.00", "A", "4717.11437", "N", "00833.91522", "E", "091202", ",,,D"),
     0, 1, kUblox6},
    {"mode F (float RTK)", ublox6("GN", "083559.00", "A", "4717.11437", "N", "00833.91522", "E", "091202", ",,,F,S"),
     0, 1, kUblox6},
    {"mode R (RTK)", ublox6("GN", "083559.00", "A", "4717.11437", "N", "00833.91522", "E", "091202", ",,,R,S"),
     0, 1, kUblox6},
    {"mode P (precise)", ublox6("GP", "083559.00", "A", "4717.11437", "N", "00833.91522", "E", "091202", ",,,P"),
     0, 1, kUblox6},
    {"mode E (estimated, dead reckoning) is no fix",
     ublox6("GP", "083559.00", "A", "4717.11437", "N", "00833.91522", "E", "091202", ",,,E"), 0, 0,
     only_time("083559.000", 'A')},
    {"mode N with status A is no fix",
     ublox6("GN", "083559.00", "A", "4717.11437", "N", "00833.91522", "E", "091202", ",,,N,V"), 0, 0,
     only_time("083559.000", 'A')},
    {"mode M (manual input) is no fix",
     ublox6("GP", "083559.00", "A", "4717.11437", "N", "00833.91522", "E", "091202", ",,,M"), 0, 0,
     only_time("083559.000", 'A')},
    {"mode S (simulator) is no fix",
     ublox6("GP", "083559.00", "A", "4717.11437", "N", "00833.91522", "E", "091202", ",,,S"), 0, 0,
     only_time("083559.000", 'A')},
    {"empty mode field", ublox6("GP", "083559.00", "A", "4717.11437", "N", "00833.91522", "E", "091202", ",,,"),
     0, 0, only_time("083559.000", 'A')},
    {"u-blox before its fix: status V, mode N, time only (the RTC is set from it)",
     ck("GNRMC,083559.00,V,,,,,,,091202,,,N,V"), 0, 0, only_time("083559.000", 'V')},
    {"empty status", ublox6("GP", "083559.00", ""), 0, 0, only_time("083559.000", 'Z')},

    // Time precisions.
    {"time without decimals", ublox6("GP", "083559"), 0, 1, kUblox6},
    {"time with 1 decimal", ublox6("GP", "083559.5"), 0, 1, with_time(kUblox6, "083559.500")},
    {"time with 3 decimals", ublox6("GP", "083559.125"), 0, 1, with_time(kUblox6, "083559.125")},
    {"time with 4 decimals", ublox6("GP", "083559.1250"), 0, 0, kUnchanged},
    {"time with a point and no decimals", ublox6("GP", "083559."), 0, 0, kUnchanged},
    {"time of 5 digits", ublox6("GP", "08359.00"), 0, 0, kUnchanged},
    {"time with a letter", ublox6("GP", "0835x9.00"), 0, 0, kUnchanged},

    // Minute precisions and rounding.
    {"minutes with 2 decimals", ublox6("GP", "083559.00", "A", "4717.11", "N", "00833.91"), 0, 1,
     with_lon(with_lat(kUblox6, "4717.1100"), "00833.9100")},
    {"minutes with 3 decimals", ublox6("GP", "083559.00", "A", "4717.114", "N", "00833.915"), 0, 1,
     with_lon(with_lat(kUblox6, "4717.1140"), "00833.9150")},
    {"minutes with 5 decimals: the fifth below 5 rounds down",
     ublox6("GP", "083559.00", "A", "4717.11434", "N", "00833.91524"), 0, 1,
     with_lon(with_lat(kUblox6, "4717.1143"), "00833.9152")},
    {"minutes with 5 decimals: 5 rounds up", ublox6("GP", "083559.00", "A", "4717.11435", "N", "00833.91525"),
     0, 1, with_lon(with_lat(kUblox6, "4717.1144"), "00833.9153")},
    {"minutes with 6 decimals: only the fifth decides",
     ublox6("GP", "083559.00", "A", "4717.114349", "N", "00833.915250"), 0, 1,
     with_lon(with_lat(kUblox6, "4717.1143"), "00833.9153")},
    {"rounding carries through the minutes into the degrees",
     ublox6("GP", "083559.00", "A", "4759.99995", "S", "00959.999996", "W"), 0, 1,
     {"083559.000", 'A', "4800.0000", 'S', "01000.0000", 'W', "091202"}},
    {"rounding carries through every digit", ublox6("GP", "083559.00", "A", "0959.99999", "N", "09959.99999"),
     0, 1, with_lon(with_lat(kUblox6, "1000.0000"), "10000.0000")},
    {"rounding up to the pole and the antimeridian",
     ublox6("GP", "083559.00", "A", "8959.99999", "N", "17959.99999", "W"), 0, 1,
     {"083559.000", 'A', "9000.0000", 'N', "18000.0000", 'W', "091202"}},
    {"leading zeros kept", ublox6("GP", "083559.00", "A", "0007.88530", "N", "00007.88530", "W"), 0, 1,
     {"083559.000", 'A', "0007.8853", 'N', "00007.8853", 'W', "091202"}},
    {"minutes with 1 decimal", ublox6("GP", "083559.00", "A", "4717.1"), 0, 0, only_time("083559.000", 'A')},
    {"minutes with 7 decimals (u-blox high precision)", ublox6("GP", "083559.00", "A", "4717.1143721"), 0, 0,
     only_time("083559.000", 'A')},
    {"minutes of 60", ublox6("GP", "083559.00", "A", "4760.11437"), 0, 0, only_time("083559.000", 'A')},
    {"latitude with three degree digits", ublox6("GP", "083559.00", "A", "04717.11437"), 0, 0,
     only_time("083559.000", 'A')},
    {"longitude with two degree digits", ublox6("GP", "083559.00", "A", "4717.11437", "N", "0833.91522"), 0, 0,
     only_time("083559.000", 'A')},
    {"empty latitude with status A", ublox6("GP", "083559.00", "A", ""), 0, 0, only_time("083559.000", 'A')},
    {"hemisphere letter other than N or S", ublox6("GP", "083559.00", "A", "4717.11437", "X"), 0, 0,
     only_time("083559.000", 'A')},
    {"hemisphere letter other than E or W",
     ublox6("GP", "083559.00", "A", "4717.11437", "N", "00833.91522", "N"), 0, 0, only_time("083559.000", 'A')},
    {"date of 4 digits", ublox6("GP", "083559.00", "A", "4717.11437", "N", "00833.91522", "E", "0912"), 0, 0,
     only_time("083559.000", 'A')},

    // Form.
    {"10 commas", ck("GPRMC,083559.00,A,4717.11437,N,00833.91522,E,0.004,77.52,091202,"), 0, 0, kUnchanged},
    {"14 commas", ublox6("GN", "083559.00", "A", "4717.11437", "N", "00833.91522", "E", "091202", ",,,A,V,"), 0,
     0, kUnchanged},
    {"GNS with 12 commas is not RMC", ck("GNGNS,083559.00,4717.11437,N,00833.91522,E,AN,08,1.0,499.6,48.0,,"),
     0, 0, kUnchanged},
    {"a damaged checksum changes nothing", ublox6().replace(ublox6().size() - 4, 2, "00"), 0, 0, kUnchanged},
};

TEST(ReceiverParse, Table) {
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.legend);
    SCOPED_TRACE(c.sentence);
    fill_old();
    char buffer[kNmeaMaxSentence] = {};
    ASSERT_LE(c.sentence.size(), sizeof buffer);
    std::memcpy(buffer, c.sentence.data(), c.sentence.size());
    const int result = parseRMC(buffer);
    if (kSirf) {
      EXPECT_EQ(result, c.sirf);
      continue;
    }
    EXPECT_EQ(result, c.modern);
    EXPECT_EQ(std::string(GPS.Time, 10), c.after.time);
    EXPECT_EQ(GPS.Fix, c.after.fix);
    EXPECT_EQ(std::string(GPS.Latitude.position, 9), c.after.lat);
    EXPECT_EQ(GPS.Latitude.direction, c.after.lat_dir);
    EXPECT_EQ(std::string(GPS.Longitude.position, 10), c.after.lon);
    EXPECT_EQ(GPS.Longitude.direction, c.after.lon_dir);
    EXPECT_EQ(std::string(GPS.Date, 6), c.after.date);
    // Only the SiRF widths are written.
    EXPECT_EQ(std::string(GPS.Latitude.position + 9, 6), "pppppp");
    EXPECT_EQ(std::string(GPS.Longitude.position + 10, 5), "rrrrr");
  }
}

// The longest RMC these receivers send at 5 or 6 decimals, moving fast, fits the capture's 80
// bytes with its CR LF (NMEA's own limit is 82); one with a magnetic variation added would
// not, and the capture discards it whole (docs/gps.md).
TEST(ReceiverParse, LongestModernFormsFitTheCapture) {
  const std::string longest[] = {
      ck("GNRMC,235959.00,A,8959.99999,S,17959.99999,W,999.999,359.99,311299,,,D,V"),
      ck("GNRMC,235959.000,A,8959.999999,S,17959.999999,W,999.99,359.99,311299,,,D"),
  };
  for (const auto &s : longest) {
    SCOPED_TRACE(s);
    EXPECT_LE(s.size(), static_cast<size_t>(kGpsMessageSize));
    char buffer[kNmeaMaxSentence] = {};
    std::memcpy(buffer, s.data(), s.size());
    EXPECT_EQ(parseRMC(buffer), kSirf ? 0 : 1);
  }
  EXPECT_GT(ck("GNRMC,235959.00,A,8959.99999,S,17959.99999,W,999.999,359.99,311299,12.3,E,D,V").size(),
            static_cast<size_t>(kGpsMessageSize));
}

}  // namespace
