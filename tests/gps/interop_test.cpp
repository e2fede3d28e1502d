// The GPS path against programs nobody here wrote: a log that gpsbabel writes, played by
// the simulated receiver into the firmware's parser; and the simulated receiver's own output
// read back by gpsdecode (gpsd) and gpsbabel.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "board/pins.h"
#include "core/nmea.h"
#include "gps_board.h"
#include "sim/devices/gps_receiver.h"

namespace {

namespace fs = std::filesystem;

bool have(const char *tool) {
  return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

std::string work_dir(const char *name) {
  std::string dir = std::string(LOGGER_BINARY_DIR) + "/gps_interop/" + name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> lines(const std::string &text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    if (!l.empty()) out.push_back(l);
  }
  return out;
}

void power_gps(sim::Board &board) {
  board.call([] {
    IODIR0 = pins::kGpsPower;
    IOSET0 = pins::kGpsPower;
  });
}

const char kGpx[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<gpx version="1.1" creator="test" xmlns="http://www.topografix.com/GPX/1/1"><trk><trkseg>
<trkpt lat="52.375900" lon="9.732000"><ele>55</ele><time>2026-06-01T08:00:00Z</time><fix>3d</fix><sat>7</sat></trkpt>
<trkpt lat="52.376000" lon="9.732200"><ele>55</ele><time>2026-06-01T08:00:01Z</time><fix>3d</fix><sat>7</sat></trkpt>
<trkpt lat="-33.868800" lon="-151.209300"><ele>55</ele><time>2026-06-01T08:00:02Z</time><fix>3d</fix><sat>7</sat></trkpt>
</trkseg></trk></gpx>
)";

// gpsbabel writes RMC and GGA (and GSA) a second apart, minutes with three decimals. The
// receiver plays the log epoch by epoch, byte for byte; parseRMC keeps its length tests
// (nine latitude characters, SiRF's ddmm.mmmm), so it takes the time from these sentences
// and rejects them at the latitude.
TEST(GpsInterop, GpsbabelLogPlayedIntoTheParser) {
  if (!have("gpsbabel")) GTEST_SKIP() << "gpsbabel not installed";
  std::string dir = work_dir("gpsbabel_log");
  std::ofstream(dir + "/track.gpx") << kGpx;
  ASSERT_EQ(std::system(("gpsbabel -i gpx -f " + dir + "/track.gpx -o nmea -F " + dir + "/track.nmea")
                            .c_str()),
            0);
  std::string log = read_file(dir + "/track.nmea");

  sim::Board board;
  // Epoch 0 a second after power-up, once the receiver has booted.
  sim::GpsReceiver rx(board, sim::GpsOptions{.trip_start = sim::seconds(1), .fix_after = 0});
  ASSERT_EQ(rx.set_track_nmea(log), 3u);
  power_gps(board);
  board.run_for(sim::seconds(4));

  std::string played, expected;
  for (const auto &s : rx.sent()) played += s.text;
  for (const auto &l : lines(log))
    if (sim::GpsReceiver::type_of(l) >= 0) expected += l + "\r\n";
  EXPECT_EQ(played, expected);

  std::vector<std::string> times;
  for (const auto &s : rx.sent()) {
    if (s.type != sim::nmea_msg::kRmc) continue;
    SCOPED_TRACE(s.text);
    std::memset(&GPS, 0, sizeof GPS);
    EXPECT_EQ(parseRMC(s.text.c_str()), 0);
    EXPECT_EQ(GPS.Fix, 'A');
    EXPECT_EQ(std::string(GPS.Latitude.position, 8), s.text.substr(20, 8));
    times.emplace_back(GPS.Time, 10);
  }
  EXPECT_EQ(times, (std::vector<std::string>{"080000.000", "080001.000", "080002.000"}));
}

// The receiver's generated output in each dialect (SiRF: GGA, GSA, GSV, RMC; u-blox and
// MediaTek: their start-up text and RMC, VTG, GGA, GSA, GSV, GLL) as a file, with positions
// in all four hemispheres' signs: gpsd's decoder and gpsbabel read the same positions and
// times back.
TEST(GpsInterop, GeneratedOutputReadByGpsdecodeAndGpsbabel) {
  bool decode = have("gpsdecode"), babel = have("gpsbabel");
  if (!decode && !babel) GTEST_SKIP() << "neither gpsdecode nor gpsbabel installed";
  for (sim::GpsDialect dialect : {sim::GpsDialect::sirf, sim::GpsDialect::ublox, sim::GpsDialect::mtk}) {
    SCOPED_TRACE(static_cast<int>(dialect));
    sim::Board board;
    sim::GpsReceiver rx(board, sim::GpsOptions{.dialect = dialect,
                                               .start_utc = sim::unix_time(2026, 6, 1, 8),
                                               .fix_after = 0});
    rx.set_waypoints({{0, -33.8688, -151.2093}, {10, -33.8788, -151.1993}});
    power_gps(board);
    board.run_for(sim::seconds(5.5));
    std::string dir = work_dir(("generated" + std::to_string(static_cast<int>(dialect))).c_str());
    std::string nmea;
    for (const auto &s : rx.sent()) nmea += s.text;
    std::ofstream(dir + "/out.nmea", std::ios::binary) << nmea;
    // Epochs 1 to 5: t = 1..5 s along the segment.
    auto lat_at = [](int k) { return -33.8688 - 0.001 * k; };
    auto lon_at = [](int k) { return -151.2093 + 0.001 * k; };

    if (decode) {
      ASSERT_EQ(std::system(("gpsdecode -j < " + dir + "/out.nmea > " + dir + "/out.json").c_str()), 0);
      int fixes = 0;
      for (const auto &l : lines(read_file(dir + "/out.json"))) {
        if (l.find("\"class\":\"TPV\"") == std::string::npos || l.find("\"lat\":") == std::string::npos)
          continue;
        SCOPED_TRACE(l);
        double lat = std::strtod(l.c_str() + l.find("\"lat\":") + 6, nullptr);
        double lon = std::strtod(l.c_str() + l.find("\"lon\":") + 6, nullptr);
        size_t t = l.find("\"time\":\"2026-06-01T08:00:0");
        ASSERT_NE(t, std::string::npos);
        int k = l[t + 26] - '0';
        EXPECT_NEAR(lat, lat_at(k), 2e-6);
        EXPECT_NEAR(lon, lon_at(k), 2e-6);
        ++fixes;
      }
      EXPECT_GE(fixes, 4);  // gpsd reports once it has seen a whole cycle
    }
    if (babel) {
      ASSERT_EQ(std::system(("gpsbabel -t -i nmea -f " + dir + "/out.nmea -o unicsv -F " + dir + "/out.csv")
                                .c_str()),
                0);
      std::vector<std::string> rows = lines(read_file(dir + "/out.csv"));
      ASSERT_GE(rows.size(), 6u) << read_file(dir + "/out.csv");  // header and one row an epoch
      for (size_t i = 1; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i]);
        double lat = 0, lon = 0;
        int n = std::sscanf(rows[i].c_str(), "%*d,%lf,%lf", &lat, &lon);
        ASSERT_EQ(n, 2);
        // SiRF: row i is epoch i. u-blox and MediaTek begin an epoch with RMC, and gpsbabel
        // stamps each point with the next epoch's time: each row is one epoch's position.
        const int k = dialect == sim::GpsDialect::sirf ? static_cast<int>(i)
                                                       : static_cast<int>(std::lround((-33.8688 - lat) / 0.001));
        EXPECT_GE(k, 1);
        EXPECT_LE(k, 5);
        EXPECT_NEAR(lat, lat_at(k), 2e-6);
        EXPECT_NEAR(lon, lon_at(k), 2e-6);
      }
    }
  }
}

}  // namespace
