// Log records byte for byte, the conversions the loop applies to its readings, the log-file
// names, and the RTC load from GPS time.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "board/lpc214x.h"
#include "core/acquisition.h"
#include "core/logfiles.h"
#include "core/nmea.h"
#include "core/records.h"
#include "sim/board.h"

namespace {

void set_gps(const char *date, const char *time, const char *lat, char ns, const char *lon, char ew) {
  std::memcpy(GPS.Date, date, 6);
  std::memcpy(GPS.Time, time, 10);
  std::memcpy(GPS.Latitude.position, lat, 9);
  GPS.Latitude.direction = ns;
  std::memcpy(GPS.Longitude.position, lon, 10);
  GPS.Longitude.direction = ew;
  GPS.Fix = 'A';
}

// Runs the RTC at hh:mm:ss (stopped, so that the time stays put for the row).
void set_rtc(unsigned h, unsigned m, unsigned s) {
  CCR = 2;
  HOUR = h;
  MIN = m;
  SEC = s;
}

std::string row_text() { return std::string(log_data, static_cast<size_t>(log_data_index)); }

void set_motion() {
  new_sensor_data = 1;
  acceleration_x = 12;
  acceleration_y = 65530;
  acceleration_z = 251;
  battery_level = 3996;
}

}  // namespace

TEST(LogRecords, TheExampleRows) {
  struct Case {
    const char *legend;
    bool rtc, motion, pressure, humidity, gps;
    const char *row;
  };
  const Case cases[] = {
      {"tick, no time yet, no pressure or humidity", false, true, false, false, false,
       ",,12,65530,251,3996,,,,,,,,,,\n"},
      {"tick with RTC time, pressure and humidity", true, true, true, true, false,
       ",141503,12,65530,251,3996,101325,770,2291,4403,,,,,,\n"},
      {"accepted sentence, no tick", true, false, false, false, true,
       "190307,141503.000,,,,,,,,,A,5130.4821,N,00007.8853,W,\n"},
      {"sentence and tick in one pass: the sentence's time wins over the RTC", true, true, false, false, true,
       "190307,141503.000,12,65530,251,3996,,,,,A,5130.4821,N,00007.8853,W,\n"},
  };
  for (const Case &c : cases) {
    sim::Board board;
    std::string row;
    board.call([&] {
      set_gps("190307", "141503.000", "5130.4821", 'N', "00007.8853", 'W');
      set_rtc(14, 15, 3);
      RTC_Set = c.rtc;
      if (c.motion) set_motion();
      if (c.pressure) new_scp_data = 1, scp_pressure = 101325, scp_temp = 770;
      if (c.humidity) new_sht_data = 1, sht_temp = 2291, sht_humidity = 4403;
      new_gps_data = c.gps;
      appendLogRow();
      row = row_text();
    });
    EXPECT_EQ(row, c.row) << c.legend;
  }
}

TEST(LogRecords, EveryGroupCombinationHasFifteenCommasAndClearsWhatItWrote) {
  sim::Board board;
  board.call([] {
    set_gps("010126", "090507.250", "0000.0001", 'S', "00000.0002", 'E');
    set_rtc(9, 5, 7);
    for (int mask = 0; mask < 32; ++mask) {
      log_data_index = 0;
      RTC_Set = mask & 1;
      if (mask & 2) set_motion();
      if (mask & 4) new_scp_data = 1, scp_pressure = 131071, scp_temp = -7052;
      if (mask & 8) new_sht_data = 1, sht_temp = -3930, sht_humidity = -400;
      new_gps_data = (mask & 16) ? 1 : 0;
      appendLogRow();
      std::string row = row_text();
      int commas = 0;
      for (char ch : row) commas += ch == ',';
      EXPECT_EQ(commas, 15) << row;
      EXPECT_EQ(row.back(), '\n') << row;
      EXPECT_EQ(row.find('\r'), std::string::npos);
      if ((mask & 1) && !(mask & 16)) {
        EXPECT_EQ(row.substr(0, 8), ",090507,") << "RTC time keeps its zeros";
      }
      if (mask & 16) {
        EXPECT_NE(row.find(",S,00000.0002,E,"), std::string::npos) << "leading zeros kept";
      }
      // Written groups are cleared: the same pass again gives empty motion/pressure/humidity.
      EXPECT_EQ(new_scp_data, 0);
      EXPECT_EQ(new_sht_data, 0);
      EXPECT_EQ(acceleration_x | acceleration_y | acceleration_z | battery_level, 0);
      EXPECT_EQ(scp_pressure, 0u);
      EXPECT_EQ(sht_temp | sht_humidity, 0);
      new_sensor_data = 0;
    }
  });
}

TEST(LogRecords, ARowNeverRunsPastTheBuffer) {
  sim::Board board;
  board.call([] {
    log_data_index = kLogDataSize - 20;
    RTC_Set = 0;
    new_sensor_data = 1;
    acceleration_x = acceleration_y = acceleration_z = battery_level = -2147483647 - 1;
    new_gps_data = 0;
    appendLogRow();
    EXPECT_EQ(log_data_index, kLogDataSize);
  });
}

TEST(LogRecords, NmeaLineIsTheSentenceByteForByte) {
  sim::Board board;
  board.call([] {
    const char s[] = "$GPRMC,161229.487,A,3723.2475,N,12158.3416,W,0.13,309.62,120598,,*10\r\n";
    nmea_data_index = 300;
    std::memcpy(final_message, s, sizeof s - 1);
    final_gps_message_size = sizeof s - 1;
    appendNmeaSentence();
    EXPECT_EQ(nmea_data_index, 300 + static_cast<int>(sizeof s - 1));
    EXPECT_EQ(std::string(nmea_data + 300, sizeof s - 1), s);
  });
}

TEST(Conversions, ScpTemperatureBatteryAndFileNames) {
  struct Temp {
    int raw;
    int tenths_f;
  };
  // 1/20 degC counts; 14-bit two's complement below 0 degC.
  const Temp temps[] = {{500, 770}, {0, 0}, {1, 320}, {16384 - 100, 230}, {16383, 320}, {16384 - 800, -400}};
  for (const Temp &t : temps) EXPECT_EQ(scpTempToTenthsF(t.raw), t.tenths_f) << t.raw;
  EXPECT_EQ(batteryMillivolts(620), 3996);
  EXPECT_EQ(batteryMillivolts(0), 0);
  EXPECT_EQ(batteryMillivolts(1023), 6592);

  char name[kFileNameSize];
  const struct {
    const char *prefix;
    int number;
    const char *name;
  } names[] = {{"Corvandelquist", 0, "Corvandelquist000.csv"},
               {"CorvandelquistNMEA", 7, "CorvandelquistNMEA007.csv"},
               {"Corvandelquist", 999, "Corvandelquist999.csv"},
               {"Corvandelquist", 1000, "Corvandelquist1000.csv"},
               {"CorvandelquistNMEA", 123456, "CorvandelquistNMEA123456.csv"}};
  for (const auto &n : names) {
    formatLogFileName(name, n.prefix, n.number);
    EXPECT_STREQ(name, n.name);
  }
}

TEST(RtcLoad, OnlySixDigitsThatFormATimeOfDay) {
  struct Case {
    const char *time;
    bool loaded;
    unsigned h, m, s;
  };
  const Case cases[] = {
      {"141503.000", true, 14, 15, 3},  {"000000.000", true, 0, 0, 0},   {"235959.999", true, 23, 59, 59},
      {"240000.000", false, 0, 0, 0},   {"126000.000", false, 0, 0, 0},  {"120060.000", false, 0, 0, 0},
      {"\0\0\0\0\0\0\0\0\0\0", false, 0, 0, 0}, {"12:15:03.0", false, 0, 0, 0}, {"14150", false, 0, 0, 0},
  };
  for (const Case &c : cases) {
    sim::Board board;
    unsigned h = 99, m = 99, s = 99, ccr = 99;
    char set = 0;
    board.call([&] {
      CCR = 2;
      HOUR = 7;
      MIN = 7;
      SEC = 7;
      std::memset(GPS.Time, 0, sizeof GPS.Time);
      std::memcpy(GPS.Time, c.time, std::strlen(c.time) < 10 ? std::strlen(c.time) : 10);
      RTC_Set = 0;
      loadRtcFromGps();
      h = HOUR, m = MIN, s = SEC, ccr = CCR, set = RTC_Set;
    });
    if (c.loaded) {
      EXPECT_EQ(set, 1) << c.time;
      EXPECT_EQ(ccr & 1u, 1u) << c.time << ": the RTC runs after a load";
      EXPECT_EQ(h, c.h) << c.time;
      EXPECT_EQ(m, c.m) << c.time;
      EXPECT_EQ(s, c.s) << c.time;
    } else {
      EXPECT_EQ(set, 0) << c.time;
      EXPECT_EQ(h * 10000 + m * 100 + s, 70707u) << c.time << ": registers untouched";
    }
  }
}
