// A trip with the simulated receiver of this program's firmware: two bursts (a free fall
// ends the first sleep early), so the receiver is configured twice from its power-up
// defaults, and a USB cable at the end, which writes out both files. Every fix the receiver
// put on the line is in the NMEA log byte for byte, and in the sensor log as one row whose
// date, time and position are the fix's, in the SiRF widths.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "receiver_board.h"
#include "scenario/scenario.h"
#include "sim/board.h"
#include "sim/pins.h"

namespace {

std::vector<std::string> split(const std::string &s, char sep) {
  std::vector<std::string> out(1);
  for (char c : s) {
    if (c == sep) out.emplace_back();
    else out.back() += c;
  }
  return out;
}

// The log's form of a coordinate field: whole degrees and minutes, 4 decimals of minutes
// rounded half up, worked out in integers (ten-thousandths of a minute).
std::string four_decimals(const std::string &field, int degree_digits) {
  const size_t point = field.find('.');
  const std::string decimals = field.substr(point + 1);
  long long scale = 1;
  for (size_t i = 0; i < decimals.size(); ++i) scale *= 10;
  const long long minutes_scaled = std::stoll(field.substr(degree_digits, 2)) * scale + std::stoll(decimals);
  const long long total = std::stoll(field.substr(0, degree_digits)) * 60 * 10000 +
                          (minutes_scaled * 10000 * 2 + scale) / (2 * scale);
  char out[32];
  std::snprintf(out, sizeof out, "%0*lld%02lld.%04lld", degree_digits, total / 600000, total / 10000 % 60,
                total % 10000);
  return out;
}

std::string ten_character_time(std::string t) {
  if (t.size() == 6) t += '.';
  while (t.size() < 10) t += '0';
  return t;
}

TEST(ReceiverTrip, TheLogsPairWithEveryFix) {
  scenario::TripRun r("receiver_trip",
                      "duration = 560\n"
                      "[gps]\nwaypoints = [[0, 52.37, 9.73], [600, 52.40, 9.80]]\nfix_after_s = 10\n"
                      "[[events]]\nat = 500\nkind = \"free_fall\"\nduration = 0.6\n"
                      "[[events]]\nat = 554.9\nkind = \"usb\"\nduration = 2\n");
  r.runner->start();
  sim::GpsReceiver &gps = r.runner->gps();
  gps.set_dialect(receiver_test::kDialect);
  sim::Board &board = r.runner->board();
  std::vector<sim::Cycles> power_offs;
  board.pins().on_change(sim::P0(21), [&](bool on) {
    if (!on) power_offs.push_back(board.now());
  });
  const sim::Cycles plugged = sim::seconds(554.9);
  r.runner->run_to(560);

  // The fixes that left the receiver whole before the cable came (late in a second: a fix
  // that waits while the loop reads the SHT15, 0.4 s, is not taken over once the loop has
  // seen the cable): the receiver's power may go in the middle of one.
  const sim::Cycles char_time = sim::kPclkHz * 10 / gps.options().baud;
  std::vector<std::string> fixes;
  for (const auto &s : gps.sent()) {
    if (s.type != sim::nmea_msg::kRmc || split(s.text, ',')[2] != "A") continue;
    const sim::Cycles end = s.at + s.text.size() * char_time;
    bool cut = end > plugged;
    for (sim::Cycles off : power_offs) cut |= s.at < off && end > off;
    if (!cut) fixes.push_back(s.text);
  }
  ASSERT_EQ(gps.options().baud, kGpsBaud);
  const sim::RunSummary summary = r.finish();
  EXPECT_EQ(summary.bursts, 3u);  // start, wake, restart after USB
  // The firmware's counters start afresh at the reset after USB (its RAM is restored).
  EXPECT_LE(summary.sentences_accepted, summary.sentences_completed);
  // About 410 s of the first burst and 50 s of the second, less 10 s to a fix in each.
  EXPECT_GT(fixes.size(), 400u);

  // The NMEA log: the header, then every fix as it came, CR LF included.
  std::vector<std::string> nmea = split(r.text("CorvandelquistNMEA000.csv"), '\n');
  ASSERT_FALSE(nmea.empty());
  EXPECT_EQ(nmea.front() + "\n", scenario::kNmeaHeader);
  nmea.erase(nmea.begin());
  EXPECT_EQ(nmea.back(), "");
  nmea.pop_back();
  EXPECT_EQ(nmea.size(), fixes.size());
  for (size_t i = 0; i < std::min(nmea.size(), fixes.size()); ++i)
    ASSERT_EQ(nmea[i] + "\n", fixes[i]) << "line " << i + 1;

  // The sensor log: one row with a position per fix, in order.
  std::vector<std::string> rows;
  for (const auto &line : split(r.text("Corvandelquist000.csv"), '\n'))
    if (split(line, ',').size() == 16 && split(line, ',')[10] == "A") rows.push_back(line);
  EXPECT_EQ(rows.size(), fixes.size());
  for (size_t i = 0; i < std::min(rows.size(), fixes.size()); ++i) {
    SCOPED_TRACE(fixes[i]);
    const std::vector<std::string> f = split(fixes[i].substr(0, fixes[i].find('*')), ',');
    const std::vector<std::string> row = split(rows[i], ',');
    EXPECT_EQ(row[0], f[9]);
    EXPECT_EQ(row[1], ten_character_time(f[1]));
    EXPECT_EQ(row[11], four_decimals(f[3], 2));
    EXPECT_EQ(row[12], f[4]);
    EXPECT_EQ(row[13], four_decimals(f[5], 3));
    EXPECT_EQ(row[14], f[6]);
  }
}

}  // namespace
