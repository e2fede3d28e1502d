// The simulated GPS receiver: power, default output, commands, trips, fix delay, noise.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "board/pins.h"
#include "core/nmea.h"
#include "gps_board.h"
#include "sim/devices/gps_receiver.h"
#include "sim/trip/gps_setup.h"

namespace {

using sim::GpsReceiver;
namespace msg = sim::nmea_msg;

void power_gps(sim::Board &board, bool on) {
  board.call([on] {
    IODIR0 = pins::kGpsPower;
    if (on)
      IOSET0 = pins::kGpsPower;
    else
      IOCLR0 = pins::kGpsPower;
  });
}

// Feeds a command line to the receiver as the UART would, a byte at a time.
void hear(GpsReceiver &rx, const std::string &line) {
  for (char c : line) rx.uart_receive(static_cast<uint8_t>(c), 4800);
}

std::vector<std::string> sent_in_epoch(const GpsReceiver &rx, int epoch) {
  std::vector<std::string> out;
  for (const auto &s : rx.sent())
    if (s.epoch == epoch) out.push_back(s.text);
  return out;
}

bool checksum_valid(const std::string &s) {
  size_t star = s.find('*');
  if (star == std::string::npos || s.size() != star + 5) return false;
  return GpsReceiver::with_checksum(s.substr(1, star - 1)) == s;
}

TEST(GpsReceiver, DefaultOutputOnceASecondAfterPowerUp) {
  sim::Board board;
  GpsReceiver rx(board, sim::GpsOptions{.fix_after = 0});
  board.run_for(sim::seconds(3));
  EXPECT_FALSE(rx.powered());
  EXPECT_EQ(board.uart1().received_bytes(), 0u);  // unpowered: silent

  power_gps(board, true);
  board.run_for(sim::seconds(5.9));
  ASSERT_FALSE(rx.sent().empty());
  int first = rx.sent().front().epoch;
  EXPECT_EQ(first, 4);  // powered during epoch 3: the next epoch after booting
  for (int k = first; k < first + 5; ++k) {
    SCOPED_TRACE(k);
    auto epoch = sent_in_epoch(rx, k);
    ASSERT_EQ(epoch.size(), 5u);  // GGA, GSA, two GSV, RMC
    const char *ids[] = {"$GPGGA,", "$GPGSA,", "$GPGSV,", "$GPGSV,", "$GPRMC,"};
    for (size_t i = 0; i < epoch.size(); ++i) {
      EXPECT_EQ(epoch[i].rfind(ids[i], 0), 0u) << epoch[i];
      EXPECT_TRUE(checksum_valid(epoch[i])) << epoch[i];
    }
  }
  // Each epoch's sentences start at its second and fit the line well inside it.
  for (const auto &s : rx.sent())
    if (s.type == msg::kGga) {
      EXPECT_EQ(s.at % sim::seconds(1), 0u);
    }
  EXPECT_EQ(board.uart1().received_bytes(), board.counter("gps.bytes_sent"));
  EXPECT_EQ(board.counter("gps.sentences_sent"), rx.sent().size());
}

struct CommandCase {
  const char *legend;
  std::string line;
  sim::GpsCommandStatus status;
  int type, rate;
  bool checksum;
};

const CommandCase kCommands[] = {
    {"GGA off", "$PSRF103,0,00,0,01*24\r\n", sim::GpsCommandStatus::applied, msg::kGga, 0, true},
    {"RMC every 5 s without checksum", GpsReceiver::with_checksum("PSRF103,4,00,5,00"),
     sim::GpsCommandStatus::applied, msg::kRmc, 5, false},
    {"two-digit fields", "$PSRF103,04,00,01,00*20\r\n", sim::GpsCommandStatus::applied, msg::kRmc,
     1, false},
    {"wrong checksum ignored", "$PSRF103,0,00,0,01*25\r\n", sim::GpsCommandStatus::bad_checksum,
     msg::kGga, 1, true},
    {"missing checksum ignored", "$PSRF103,0,00,0,01\r\n", sim::GpsCommandStatus::bad_checksum,
     msg::kGga, 1, true},
    {"unknown command", GpsReceiver::with_checksum("PSRF199,1"), sim::GpsCommandStatus::unknown,
     msg::kGga, 1, true},
    {"rate out of range", GpsReceiver::with_checksum("PSRF103,0,00,256,01"),
     sim::GpsCommandStatus::unknown, msg::kGga, 1, true},
};

TEST(GpsReceiver, ObeysCommandsWithAValidChecksum) {
  for (const auto &c : kCommands) {
    SCOPED_TRACE(c.legend);
    sim::Board board;
    GpsReceiver rx(board);
    power_gps(board, true);
    board.run_for(sim::ms(200));
    hear(rx, "SD Init Error\r\n");  // console text on the same line is not a command
    hear(rx, c.line);
    ASSERT_EQ(rx.commands().size(), 1u);
    EXPECT_EQ(rx.commands()[0].status, c.status);
    EXPECT_EQ(rx.rate(c.type), c.rate);
    EXPECT_EQ(rx.checksum_flag(c.type), c.checksum);
  }
}

TEST(GpsReceiver, CommandsWhileBootingAreLostAndPowerUpRestoresDefaults) {
  sim::Board board;
  GpsReceiver rx(board);
  power_gps(board, true);
  hear(rx, "$PSRF103,0,00,0,01*24\r\n");
  EXPECT_EQ(rx.commands().back().status, sim::GpsCommandStatus::while_booting);
  EXPECT_EQ(rx.rate(msg::kGga), 1);
  board.run_for(sim::ms(200));
  hear(rx, "$PSRF103,0,00,0,01*24\r\n");
  hear(rx, "$PSRF151,1*3F\r\n");
  EXPECT_EQ(rx.rate(msg::kGga), 0);
  EXPECT_TRUE(rx.sbas());
  power_gps(board, false);
  power_gps(board, true);
  EXPECT_EQ(rx.rate(msg::kGga), 1);
  EXPECT_FALSE(rx.sbas());
  // A watchdog reset returns P0.21 to an input: the receiver loses its supply.
  EXPECT_FALSE(board.call([] { reset(); }));
  EXPECT_FALSE(rx.powered());
}

// A query (mode 1) gets one sentence at the next epoch; a rate of 2 every other epoch.
TEST(GpsReceiver, QueryAndSlowerRates) {
  sim::Board board;
  GpsReceiver rx(board);
  power_gps(board, true);
  board.run_for(sim::ms(200));
  for (int type : {0, 2, 3, 4}) hear(rx, GpsReceiver::with_checksum("PSRF103," + std::to_string(type) + ",00,0,01"));
  hear(rx, GpsReceiver::with_checksum("PSRF103,5,01,0,01"));
  hear(rx, GpsReceiver::with_checksum("PSRF103,4,00,2,01"));
  board.run_for(sim::seconds(6));
  std::vector<std::pair<int, int>> got;  // epoch, type
  for (const auto &s : rx.sent()) got.push_back({s.epoch, s.type});
  std::vector<std::pair<int, int>> expected = {{1, msg::kVtg}, {2, msg::kRmc}, {4, msg::kRmc},
                                               {6, msg::kRmc}};
  EXPECT_EQ(got, expected);
}

const char kLog[] =
    "$GPGGA,120000.000,5222.5540,N,00943.9200,E,1,06,1.0,55.0,M,47.0,M,,0000*5C\r\n"
    "$GPGSA,A,3,07,02,26,27,09,04,,,,,,,1.8,1.0,1.5*33\r\n"
    "$GPRMC,120000.000,A,5222.5540,N,00943.9200,E,0.00,0.00,010626,,*0D\r\n"
    "$GPGGA,120001.000,5222.5550,N,00943.9200,E,1,06,1.0,55.0,M,47.0,M,,0000*58\n"
    "$GPRMC,120001.000,A,5222.5550,N,00943.9200,E,0.00,0.00,010626,,*09\n"
    "garbage that is no sentence\n"
    "$GPGGA,120002.000,5222.5560,N,00943.9200,E,1,06,1.0,55.0,M,47.0,M,,0000*5B\r\n"
    "$GPRMC,120002.000,A,5222.5560,N,00943.9200,E,0.00,0.00,010626,,*FF\r\n";  // damaged

std::string fixed_checksums(std::string log) {
  // The table above is written by hand; recompute every checksum but the damaged one's.
  std::string out;
  size_t pos = 0;
  while (pos < log.size()) {
    size_t nl = log.find('\n', pos);
    std::string line = log.substr(pos, nl - pos);
    pos = nl + 1;
    bool cr = !line.empty() && line.back() == '\r';
    if (cr) line.pop_back();
    size_t star = line.find('*');
    if (star != std::string::npos && line.substr(star) != "*FF") {
      std::string s = GpsReceiver::with_checksum(line.substr(1, star - 1));
      line = s.substr(0, s.size() - 2);
    }
    out += line + (cr ? "\r\n" : "\n");
  }
  return out;
}

TEST(GpsReceiver, PlaysARecordedLogByteForByte) {
  const std::string log = fixed_checksums(kLog);
  sim::Board board;
  GpsReceiver rx(board, sim::GpsOptions{.trip_start = sim::seconds(10), .fix_after = 0});
  EXPECT_EQ(rx.set_track_nmea(log), 3u);
  power_gps(board, true);
  board.run_for(sim::seconds(20));
  // Epoch 0 (GGA, GSA, RMC), 1 (GGA, RMC), 2 (GGA, damaged RMC), then the log has run out.
  std::string sent;
  for (const auto &s : rx.sent()) sent += s.text;
  std::string expected;
  for (size_t pos = 0; pos < log.size();) {
    size_t nl = log.find('\n', pos);
    std::string line = log.substr(pos, nl - pos);
    pos = nl + 1;
    if (line.back() == '\r') line.pop_back();
    if (line[0] == '$') expected += line + "\r\n";
  }
  EXPECT_EQ(sent, expected);
  EXPECT_EQ(rx.sent().back().text.substr(rx.sent().back().text.size() - 5), "*FF\r\n");
  EXPECT_EQ(rx.sent().front().at, sim::seconds(10));
}

// With the checksum flag off a recorded sentence goes out without its "*hh"; epochs that
// fall while the receiver is off pass unsent.
TEST(GpsReceiver, ChecksumFlagOffAndEpochsPassingWhileOff) {
  const std::string log = fixed_checksums(kLog);
  sim::Board board;
  GpsReceiver rx(board, sim::GpsOptions{.fix_after = 0});
  rx.set_track_nmea(log);
  board.run_for(sim::seconds(1.5));  // epochs 0 and 1 pass while off
  power_gps(board, true);
  board.run_for(sim::ms(200));
  hear(rx, GpsReceiver::with_checksum("PSRF103,0,00,0,01"));
  hear(rx, GpsReceiver::with_checksum("PSRF103,2,00,0,01"));
  hear(rx, GpsReceiver::with_checksum("PSRF103,4,00,1,00"));
  board.run_for(sim::seconds(5));
  ASSERT_EQ(rx.sent().size(), 1u);
  EXPECT_EQ(rx.sent()[0].epoch, 2);
  EXPECT_EQ(rx.sent()[0].text,
            "$GPRMC,120002.000,A,5222.5560,N,00943.9200,E,0.00,0.00,010626,,\r\n");
}

// A waypoint track, read back with the firmware's own parser: status V with time and date
// for fix_after after power-up, then the interpolated position.
TEST(GpsReceiver, WaypointTrackAndFixDelay) {
  auto track = sim::parse_waypoints_csv("t_s,lat_deg,lon_deg\n0,52.0,9.0\n100,52.1,9.0\n", "track");
  ASSERT_EQ(track.size(), 2u);

  sim::Board board;
  GpsReceiver rx(board, sim::GpsOptions{.start_utc = sim::unix_time(2026, 12, 31, 23, 59, 30)});
  rx.set_waypoints(track);
  rx.set_fix_after(sim::seconds(45));
  power_gps(board, true);
  board.run_for(sim::seconds(51));
  std::vector<std::string> rmc;
  for (const auto &s : rx.sent())
    if (s.type == msg::kRmc) rmc.push_back(s.text);
  ASSERT_EQ(rmc.size(), 51u);  // epochs 1 to 51

  std::memset(&GPS, 0, sizeof GPS);
  EXPECT_EQ(parseRMC(rmc[0].c_str()), 0);  // epoch 1: no fix yet
  EXPECT_EQ(std::string(GPS.Time, 10), "235931.000");
  EXPECT_EQ(GPS.Fix, 'V');
  EXPECT_EQ(parseRMC(rmc[44].c_str()), 0);  // epoch 45, just before the fix
  EXPECT_EQ(parseRMC(rmc[49].c_str()), 1) << rmc[49];  // epoch 50
  EXPECT_EQ(std::string(GPS.Time, 10), "000020.000");
  EXPECT_EQ(std::string(GPS.Date, 6), "010127");
  EXPECT_EQ(std::string(GPS.Latitude.position, 9), "5203.0000");
  EXPECT_EQ(GPS.Latitude.direction, 'N');
  EXPECT_EQ(std::string(GPS.Longitude.position, 10), "00900.0000");
  EXPECT_EQ(GPS.Longitude.direction, 'E');
  // 0.1 degree of latitude in 100 s: 11.1 km, 216 knots, due north.
  EXPECT_NE(rmc[49].find(",216.1"), std::string::npos) << rmc[49];
  EXPECT_NE(rmc[49].find(",0.00,010127,"), std::string::npos) << rmc[49];
}

// The fix comes fix_after from the latest power-up, with the delay in force now: a change
// while powered counts, a power cycle starts the wait again, and off there is none.
TEST(GpsReceiver, TheFixDelayCountsFromTheLatestPowerUp) {
  sim::Board board;
  GpsReceiver rx(board, sim::GpsOptions{.fix_after = sim::seconds(10)});
  const sim::Cycles on = board.now();
  power_gps(board, true);
  const sim::Cycles on_done = board.now();  // the pin rose in between
  struct Step {
    const char *legend;
    sim::Cycles at;
    bool fix;
  };
  const Step first[] = {
      {"just before the delay", on + sim::seconds(10) - 1, false},
      {"once it has passed", on_done + sim::seconds(10), true},
  };
  for (const auto &st : first) {
    board.run_until(st.at);
    EXPECT_EQ(rx.has_fix(), st.fix) << st.legend;
  }
  rx.set_fix_after(sim::seconds(20));
  EXPECT_FALSE(rx.has_fix()) << "a longer delay set while powered";
  board.run_until(on_done + sim::seconds(20));
  EXPECT_TRUE(rx.has_fix()) << "the longer delay passed";

  power_gps(board, false);
  EXPECT_FALSE(rx.has_fix()) << "off";
  const sim::Cycles again = board.now();
  power_gps(board, true);
  board.run_until(again + sim::seconds(20) - 1);
  EXPECT_FALSE(rx.has_fix()) << "powered again, the wait starts afresh";
  board.run_until(board.now() + sim::seconds(1));
  EXPECT_TRUE(rx.has_fix()) << "powered again, after the delay";
}

// A trip file's [gps] table reaches the receiver: the recorded log is read and played.
TEST(GpsReceiver, ConfiguredFromATrip) {
  std::string dir = std::string(LOGGER_BINARY_DIR) + "/gps_trip_test";
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/log.nmea") << fixed_checksums(kLog);
  sim::Trip trip = sim::Trip::parse("duration = \"1m\"\n[gps]\nnmea = \"log.nmea\"\nfix_after_s = 2\n",
                                    "trip.toml", dir);
  sim::Board board;
  GpsReceiver rx(board);
  sim::configure_gps_for_trip(rx, trip);
  EXPECT_EQ(rx.recorded_epochs(), 3u);
  EXPECT_EQ(rx.options().fix_after, sim::seconds(2));

  trip.nmea_path = dir + "/missing.nmea";
  EXPECT_THROW(sim::configure_gps_for_trip(rx, trip), sim::TripError);
}

// Noise at a seeded rate: the same seed gives the same damage, and it shows in the counters.
TEST(GpsReceiver, SeededLineNoise) {
  auto run = [](uint64_t seed, std::string &bytes) {
    sim::Board board;
    GpsReceiver rx(board);
    rx.set_noise(0.02, seed);
    power_gps(board, true);
    board.call([] { init_serial1(4800); });
    board.run_for(sim::seconds(20));
    bytes = std::to_string(board.counter("gps.noise_flipped")) + "/" +
            std::to_string(board.counter("gps.noise_dropped")) + "/" +
            std::to_string(board.counter("gps.noise_inserted"));
    return board.counter("gps.bytes_sent");
  };
  std::string a, b, c;
  uint64_t na = run(7, a), nb = run(7, b);
  run(8, c);
  EXPECT_EQ(a, b);
  EXPECT_EQ(na, nb);
  EXPECT_NE(a, c);
  EXPECT_NE(a, "0/0/0");
}

}  // namespace
