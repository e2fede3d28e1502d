// The simulated receiver's u-blox and MediaTek dialects: what each sends after power-up, at
// which rate, and how it takes and answers its own commands.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board/pins.h"
#include "gps_board.h"
#include "sim/devices/gps_receiver.h"

namespace {

using sim::GpsDialect;
using sim::GpsReceiver;
using Status = sim::GpsCommandStatus;
namespace msg = sim::nmea_msg;

void power_gps(sim::Board &board) {
  board.call([] {
    IODIR0 = pins::kGpsPower;
    IOSET0 = pins::kGpsPower;
  });
}

std::string id_of(const std::string &sentence) { return sentence.substr(1, sentence.find(',') - 1); }

// "$" body "*hh" CR LF.
std::string ck(const std::string &body) { return GpsReceiver::with_checksum(body); }

std::string ubx(std::vector<uint8_t> body) {
  uint8_t a = 0, b = 0;
  for (uint8_t x : body) {
    a = static_cast<uint8_t>(a + x);
    b = static_cast<uint8_t>(b + a);
  }
  std::string out = "\xB5\x62";
  out.append(body.begin(), body.end());
  return out + static_cast<char>(a) + static_cast<char>(b);
}

struct OutputCase {
  GpsDialect dialect;
  uint32_t baud;
  std::vector<std::string> start_up;  // sentence identifiers once booted
  std::vector<std::string> epoch;     // identifiers of one epoch with a fix, in order
  std::string rmc_no_fix_tail;        // how RMC ends before the fix, checksum excluded
};

const OutputCase kOutputs[] = {
    {GpsDialect::sirf, 4800, {}, {"GPGGA", "GPGSA", "GPGSV", "GPGSV", "GPRMC"}, ",V,,,,,,,010626,,"},
    {GpsDialect::ublox, 9600, {"GNTXT", "GNTXT", "GNTXT"},
     {"GNRMC", "GNVTG", "GNGGA", "GNGSA", "GNGSA", "GPGSV", "GPGSV", "GLGSV", "GNGLL"},
     ",V,,,,,,,010626,,,N,V"},
    {GpsDialect::mtk, 9600, {"PMTK011", "PMTK010"},
     {"GNRMC", "GNVTG", "GNGGA", "GNGSA", "GNGSA", "GPGSV", "GPGSV", "GLGSV", "GNGLL"},
     ",V,,,,,0.00,0.00,010626,,,N"},
};

TEST(GpsDialects, DefaultOutputAfterPowerUp) {
  for (const auto &c : kOutputs) {
    SCOPED_TRACE(static_cast<int>(c.dialect));
    sim::Board board;
    GpsReceiver rx(board, sim::GpsOptions{.dialect = c.dialect, .fix_after = sim::seconds(2)});
    EXPECT_EQ(rx.options().baud, c.baud);
    power_gps(board);
    board.run_for(sim::seconds(3.9));
    std::vector<std::string> start_up, no_fix, fix;
    std::string rmc_no_fix;
    for (const auto &s : rx.sent()) {
      EXPECT_EQ(s.text.substr(s.text.size() - 2), "\r\n");
      EXPECT_EQ(ck(s.text.substr(1, s.text.find('*') - 1)), s.text) << "every sentence with its checksum";
      if (s.epoch < 0) start_up.push_back(id_of(s.text));
      if (s.epoch == 3) fix.push_back(id_of(s.text));
      if (s.epoch == 1 && s.type == msg::kRmc) rmc_no_fix = s.text.substr(0, s.text.find('*'));
    }
    EXPECT_EQ(start_up, c.start_up);
    EXPECT_EQ(fix, c.epoch);
    EXPECT_EQ(rmc_no_fix.substr(rmc_no_fix.size() - c.rmc_no_fix_tail.size()), c.rmc_no_fix_tail);
    // Back to back at the dialect's rate: every byte a 10-bit frame.
    EXPECT_EQ(board.uart1().received_bytes(), board.counter("gps.bytes_sent"));
    uint64_t bytes = 0;
    for (const auto &s : rx.sent())
      if (s.epoch == 3) bytes += s.text.size();
    EXPECT_LT(bytes * 10, c.baud) << "one epoch's output fits its second";
  }
}

// The same epoch with a fix in each dialect's widths: u-blox 2 decimals of time and 5 of
// minutes, MediaTek 3 and 4; mode and navigational status where NMEA 2.3 and 4.10 put them.
TEST(GpsDialects, RmcForms) {
  const std::pair<GpsDialect, std::string> kRmc[] = {
      {GpsDialect::sirf, ck("GPRMC,080003.000,A,5222.5540,N,00943.9200,E,0.00,0.00,010626,,")},
      // SBAS is on after power-up: a differential fix.
      {GpsDialect::ublox, ck("GNRMC,080003.00,A,5222.55400,N,00943.92000,E,0.000,,010626,,,D,V")},
      {GpsDialect::mtk, ck("GNRMC,080003.000,A,5222.5540,N,00943.9200,E,0.00,0.00,010626,,,A")},
  };
  for (const auto &[dialect, expected] : kRmc) {
    sim::Board board;
    GpsReceiver rx(board, sim::GpsOptions{.dialect = dialect, .fix_after = 0, .home_lat = 52.3759,
                                          .home_lon = 9.732});
    power_gps(board);
    board.run_for(sim::seconds(3.5));
    std::string rmc;
    for (const auto &s : rx.sent())
      if (s.epoch == 3 && s.type == msg::kRmc) rmc = s.text;
    EXPECT_EQ(rmc, expected);
  }
}

struct CommandCase {
  const char *legend;
  GpsDialect dialect;
  std::string bytes;
  Status status;
  std::string answer;  // what the receiver sends back, "" for nothing
};

const CommandCase kCommands[] = {
    {"u-blox: PUBX,40 GGA off", GpsDialect::ublox, ck("PUBX,40,GGA,0,0,0,0,0,0"), Status::applied, ""},
    {"u-blox: the four rates of older firmware", GpsDialect::ublox, ck("PUBX,40,GGA,0,0,0,0"), Status::applied, ""},
    {"u-blox: a message it knows and the model never sends", GpsDialect::ublox, ck("PUBX,40,GST,0,0,0,0,0,0"),
     Status::applied, ""},
    {"u-blox: unknown message", GpsDialect::ublox, ck("PUBX,40,XYZ,0,0,0,0,0,0"), Status::unknown, ""},
    {"u-blox: wrong checksum", GpsDialect::ublox, "$PUBX,40,GGA,0,0,0,0,0,0*00\r\n", Status::bad_checksum, ""},
    {"u-blox: SiRF's sentence", GpsDialect::ublox, ck("PSRF103,0,00,0,01"), Status::unknown, ""},
    {"u-blox: CFG-SBAS off, acknowledged", GpsDialect::ublox,
     ubx({0x06, 0x16, 8, 0, 0, 3, 3, 0, 0, 0, 0, 0}), Status::applied, ubx({0x05, 0x01, 2, 0, 0x06, 0x16})},
    {"u-blox: another CFG message, not acknowledged", GpsDialect::ublox, ubx({0x06, 0x08, 6, 0, 0xE8, 3, 1, 0, 1, 0}),
     Status::unknown, ubx({0x05, 0x00, 2, 0, 0x06, 0x08})},
    {"u-blox: UBX frame with a wrong checksum", GpsDialect::ublox,
     ubx({0x06, 0x16, 8, 0, 0, 3, 3, 0, 0, 0, 0, 0}).substr(0, 14) + std::string(2, '\0'), Status::bad_checksum, ""},
    {"MediaTek: RMC alone", GpsDialect::mtk, ck("PMTK314,0,1,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0"), Status::applied,
     ck("PMTK001,314,3")},
    {"MediaTek: defaults back", GpsDialect::mtk, ck("PMTK314,-1"), Status::applied, ck("PMTK001,314,3")},
    {"MediaTek: 18 rates", GpsDialect::mtk, ck("PMTK314,0,1,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0"), Status::unknown,
     ck("PMTK001,314,0")},
    {"MediaTek: a rate of 6", GpsDialect::mtk, ck("PMTK314,0,6,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0"),
     Status::unknown, ck("PMTK001,314,0")},
    {"MediaTek: fix interval 2 s", GpsDialect::mtk, ck("PMTK220,2000"), Status::applied, ck("PMTK001,220,3")},
    {"MediaTek: fix interval under 100 ms", GpsDialect::mtk, ck("PMTK220,50"), Status::unknown,
     ck("PMTK001,220,0")},
    {"MediaTek: SBAS search", GpsDialect::mtk, ck("PMTK313,1"), Status::applied, ck("PMTK001,313,3")},
    {"MediaTek: DGPS from SBAS", GpsDialect::mtk, ck("PMTK301,2"), Status::applied, ck("PMTK001,301,3")},
    {"MediaTek: unknown packet", GpsDialect::mtk, ck("PMTK999,1"), Status::unknown, ck("PMTK001,999,1")},
    {"MediaTek: wrong checksum, no answer", GpsDialect::mtk, "$PMTK220,1000*00\r\n", Status::bad_checksum, ""},
    {"SiRF: MediaTek's packet", GpsDialect::sirf, ck("PMTK220,1000"), Status::unknown, ""},
};

TEST(GpsDialects, CommandsAndAnswers) {
  for (const auto &c : kCommands) {
    SCOPED_TRACE(c.legend);
    sim::Board board;
    GpsReceiver rx(board, sim::GpsOptions{.dialect = c.dialect, .fix_after = 0});
    power_gps(board);
    board.run_for(sim::ms(150));  // booted; its start-up text queued
    rx.clear_sent();
    for (char ch : c.bytes) rx.uart_receive(static_cast<uint8_t>(ch), rx.options().baud);
    ASSERT_EQ(rx.commands().size(), 1u);
    EXPECT_EQ(rx.commands()[0].status, c.status);
    std::string answer;
    for (const auto &s : rx.sent()) answer += s.text;
    EXPECT_EQ(answer, c.answer);
  }
}

TEST(GpsDialects, CommandEffects) {
  auto hear = [](GpsReceiver &rx, const std::string &bytes) {
    for (char ch : bytes) rx.uart_receive(static_cast<uint8_t>(ch), rx.options().baud);
  };
  {
    sim::Board board;
    GpsReceiver ublox(board, sim::GpsOptions{.dialect = GpsDialect::ublox, .fix_after = 0});
    power_gps(board);
    board.run_for(sim::ms(150));
    EXPECT_TRUE(ublox.sbas());
    EXPECT_EQ(ublox.rate(msg::kGll), 1);
    hear(ublox, ck("PUBX,40,GLL,0,0,0,0,0,0") + ck("PUBX,40,RMC,0,2,0,0,0,0") +
                    ubx({0x06, 0x16, 8, 0, 0, 3, 3, 0, 0, 0, 0, 0}));
    EXPECT_EQ(ublox.rate(msg::kGll), 0);
    EXPECT_EQ(ublox.rate(msg::kRmc), 2);
    EXPECT_FALSE(ublox.sbas());
  }  // one board at a time
  sim::Board board2;
  GpsReceiver mtk(board2, sim::GpsOptions{.dialect = GpsDialect::mtk, .fix_after = 0});
  power_gps(board2);
  board2.run_for(sim::ms(150));
  EXPECT_FALSE(mtk.sbas()) << "searches SBAS but has no DGPS source after power-up";
  hear(mtk, ck("PMTK301,2"));
  EXPECT_TRUE(mtk.sbas());
  hear(mtk, ck("PMTK314,0,1,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0") + ck("PMTK220,2000"));
  mtk.clear_sent();
  board2.run_for(sim::seconds(6));  // epochs 1 to 6
  std::vector<int> rmc_epochs;
  for (const auto &s : mtk.sent())
    if (s.epoch >= 0) {
      EXPECT_EQ(s.type, msg::kRmc);
      rmc_epochs.push_back(s.epoch);
    }
  EXPECT_EQ(rmc_epochs, (std::vector<int>{2, 4, 6})) << "one fix every 2 s";
}

// Commands before the receiver has booted are lost, UBX frames among them.
TEST(GpsDialects, UbxWhileBootingIsLost) {
  sim::Board board;
  GpsReceiver rx(board, sim::GpsOptions{.dialect = GpsDialect::ublox});
  power_gps(board);
  for (char ch : ubx({0x06, 0x16, 8, 0, 0, 3, 3, 0, 0, 0, 0, 0})) rx.uart_receive(static_cast<uint8_t>(ch), 9600);
  ASSERT_EQ(rx.commands().size(), 1u);
  EXPECT_EQ(rx.commands()[0].status, Status::while_booting);
  EXPECT_TRUE(rx.sbas());
}

// Another module fitted while the receiver is powered takes over at the next power-up.
TEST(GpsDialects, ChangedWhilePoweredFromTheNextPowerUp) {
  sim::Board board;
  GpsReceiver rx(board);
  power_gps(board);
  rx.set_dialect(GpsDialect::mtk);
  EXPECT_EQ(rx.dialect(), GpsDialect::sirf);
  EXPECT_EQ(rx.options().baud, 4800u);
  board.call([] { IOCLR0 = pins::kGpsPower; });
  power_gps(board);
  EXPECT_EQ(rx.dialect(), GpsDialect::mtk);
  EXPECT_EQ(rx.options().baud, 9600u);
}

}  // namespace
