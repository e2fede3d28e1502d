// Bursts and sleeps over whole trips: the burst ends at tick 3000, a free fall cuts the sleep
// short, and after a wake the rows carry no time until a sentence reloads the clock.
#include "scenario.h"

#include "core/handlers.h"
#include "sim/board.h"
#include "sim/pins.h"

using scenario::TripRun;

namespace {
const char kTrack[] = "[gps]\nwaypoints = [[0, 52.37, 9.73], [3600, 52.40, 9.80]]\nfix_after_s = 10\n";
}

TEST(Bursts, TheBurstEndsAtTick3000AndNot2999) {
  // Ticks that fall while a sample is taken (the SHT15's above all) merge into one, so the
  // 3000 handled ticks take longer than 300 s.
  TripRun r("tick3000", std::string("duration = 600\n") + kTrack);
  sim::Board &b = r.runner->board();
  double t = 290;
  r.runner->run_to(t);
  while (log_count < 2990 && t < 590) r.runner->run_to(t += 0.5);
  // Then up to 2999 in steps shorter than a tick.
  while (log_count < 2999 && t < 590) r.runner->run_to(t += 0.01);
  ASSERT_EQ(log_count, 2999) << "at " << t << " s";
  r.runner->run_to(t += 0.05);
  EXPECT_EQ(log_count, 2999);
  EXPECT_TRUE(b.pins().level(sim::P0(21))) << "still logging at 2999: the GPS receiver is powered";
  while (log_count < 3000 && t < 590) r.runner->run_to(t += 0.01);
  ASSERT_EQ(log_count, 3000);
  r.runner->run_to(t += 0.05);
  EXPECT_FALSE(b.pins().level(sim::P0(21))) << "at 3000 the loop goes to sleep: receiver off";
  r.runner->run_to(600);
  auto s = r.finish();
  EXPECT_EQ(s.bursts, 1u);
  EXPECT_GT(s.asleep_seconds, 600 - t - 1);
}

TEST(Bursts, AFreeFallDuringASleepWakesTheLoggerEarly) {
  // The first burst ends after 3000 handled ticks (about 420 s); the fall comes early in
  // the 25-minute sleep.
  TripRun r("fall_wake", std::string("duration = 560\n") + kTrack +
                             "[[events]]\nat = 540\nkind = \"free_fall\"\nduration = 0.6\n");
  r.runner->run_to(539);
  sim::Board &b = r.runner->board();
  ASSERT_FALSE(b.pins().level(sim::P0(21))) << "asleep before the fall";
  r.runner->run_to(545);
  EXPECT_TRUE(b.pins().level(sim::P0(21))) << "awake within seconds of the fall";
  auto s = r.finish();
  EXPECT_EQ(s.bursts, 2u);
  EXPECT_EQ(s.wakes, 1u);
  EXPECT_EQ(s.free_falls, 1u);
}

TEST(Bursts, AfterAWakeRowsCarryNoTimeUntilASentenceArrives) {
  TripRun r("wake_time", std::string("duration = 560\n") + kTrack +
                             "[[events]]\nat = 500\nkind = \"free_fall\"\nduration = 0.6\n");
  auto s = r.all();
  ASSERT_EQ(s.wakes, 1u);
  std::string log = r.text("Corvandelquist000.csv");
  // Split into rows; find the last row before the sleep (the gap in RTC time) by looking for
  // the first untimed row after timed rows.
  std::vector<std::string> rows;
  for (size_t p = 0, n; (n = log.find('\n', p)) != std::string::npos; p = n + 1) rows.push_back(log.substr(p, n - p));
  size_t i = 1;
  while (i < rows.size() && rows[i].rfind(",,", 0) == 0) ++i;  // start-up: no time yet
  while (i < rows.size() && rows[i].rfind(",,", 0) != 0) ++i;  // the first burst, timed
  ASSERT_LT(i, rows.size()) << "no untimed rows after the wake";
  size_t untimed = 0;
  while (i < rows.size() && rows[i].rfind(",,", 0) == 0) ++untimed, ++i;
  // The wake's set-up takes about 1.6 s with ticks masked; the receiver's first sentence
  // comes within a second after its power-up.
  EXPECT_GE(untimed, 1u);
  EXPECT_LT(untimed, 30u);
  ASSERT_LT(i, rows.size()) << "a sentence reloads the clock";
  // The first timed row after the wake is a sentence's or an RTC time loaded from one.
  EXPECT_TRUE(rows[i][0] == ',' ? rows[i].size() > 8 && rows[i][7] == ',' : rows[i][6] == ',') << rows[i];
}

// At rest the axes share 1 g; tilted, none of them reaches it, and with a free-fall
// threshold at 1 g every sleep ended at once as a "fall". Through the whole firmware, as the
// start-up sets the accelerometer up (the orientations and the falls in a table:
// tests/core/sleep_test.cpp).
TEST(Bursts, ALoggerLyingTiltedSleepsItsFull25Minutes) {
  TripRun r("tilted", std::string("duration = 2000\n") + kTrack + "[sensors]\nacceleration_g = [0, 0.5, 0.866]\n");
  auto s = r.all();
  EXPECT_EQ(s.free_falls, 0u);
  EXPECT_EQ(s.wakes, 1u);
  EXPECT_GE(s.asleep_seconds, 1499.9) << "the first sleep lasts 25 minutes";
  EXPECT_LE(s.asleep_seconds, 1501.0);
}
