// The sleep between bursts: the alarm minute, the wake by alarm or by a free fall, and what
// the wake restores.
#include <gtest/gtest.h>

#include "board/lpc214x.h"
#include "core/acquisition.h"
#include "core/bootup.h"
#include "core/handlers.h"
#include "core/records.h"
#include "core/sleep.h"
#include "core_board.h"
#include "sensors/adxl345.h"
#include "sim/chip/scb.h"
#include "sim/pins.h"
#include "sim/devices/adxl345.h"

#include <array>
#include <utility>
#include <vector>

TEST(Sleep, AlarmMinuteAndWakeTime) {
  struct Case {
    unsigned minute;
    int duration;
    unsigned almin;
  };
  const Case cases[] = {{40, 25, 5}, {34, 25, 59}, {35, 25, 0}, {17, 60, 17}, {0, 1, 1}};
  for (const Case &c : cases) {
    core_test::CardBoard b("alarm");
    unsigned almin = 99, sec_after = 99;
    sim::Cycles slept = 0;
    ASSERT_TRUE(b.board.call([&] {
      bootUp();
      CCR = 2;
      HOUR = 10;
      MIN = c.minute;
      SEC = 42;  // lost in the sleep: the alarm counts whole minutes from a zeroed second
      CCR = 1;
      sim::Cycles t0 = sim::Board::current().now();
      goToSleep(c.duration);
      slept = sim::Board::current().now() - t0;
      almin = ALMIN;
      sec_after = SEC;
    }));
    EXPECT_EQ(almin, c.almin) << c.minute << " + " << c.duration;
    EXPECT_NEAR(sim::to_seconds(slept), c.duration * 60.0, 0.1) << c.minute << " + " << c.duration;
    EXPECT_EQ(sec_after, 0u);
  }
}

TEST(Sleep, FreeFallWakesEarlyEvenAfterAnEarlierFall) {
  // A fall while logging latches the ADXL345's FREE_FALL and keeps INT1 high; unless the
  // sleep reads INT_SOURCE first, no later fall can make the rising edge that wakes it.
  core_test::CardBoard b("fall");
  sim::Adxl345 accel(b.board);
  ASSERT_TRUE(b.board.call([] {
    bootUp();
    initAccel();
    adxl345_write(kAdxlThreshFf, kFreeFallThreshold);
    adxl345_write(kAdxlTimeFf, kFreeFallTime);
  }));
  accel.free_fall(sim::ms(600));  // the fall while logging
  b.board.run_for(sim::seconds(1));
  ASSERT_TRUE(b.board.pins().level(sim::P0(15))) << "INT1 latched high";

  for (int sleep = 0; sleep < 2; ++sleep) {
    b.board.after(sim::seconds(100), [&] { accel.free_fall(sim::ms(600)); });
    sim::Cycles slept = 0;
    ASSERT_TRUE(b.board.call([&] {
      sim::Cycles t0 = sim::Board::current().now();
      goToSleep(25);
      slept = sim::Board::current().now() - t0;
      wakeUp();
    }));
    EXPECT_LT(sim::to_seconds(slept), 102.0) << "sleep " << sleep << " ends with the fall";
    EXPECT_GT(sim::to_seconds(slept), 100.0) << "sleep " << sleep;
  }
}

namespace {
// The card, the accelerometer and its free-fall detector as the logger's start-up sets them.
void start_up_accel() {
  bootUp();
  initAccel();
  adxl345_write(kAdxlThreshFf, kFreeFallThreshold);
  adxl345_write(kAdxlTimeFf, kFreeFallTime);
}

// Seconds one goToSleep(25) lasted.
double sleep_once(sim::Board &board) {
  sim::Cycles slept = 0;
  EXPECT_TRUE(board.call([&] {
    sim::Cycles t0 = sim::Board::current().now();
    goToSleep(25);
    slept = sim::Board::current().now() - t0;
    wakeUp();
  }));
  return sim::to_seconds(slept);
}
}  // namespace

// At rest the axes share 1 g, so the largest is at least 577 mg whatever way up the logger
// lies: below the free-fall threshold (500 mg) no resting orientation looks like a fall.
TEST(Sleep, ALoggerAtRestSleepsTheFull25MinutesWhateverWayUpItLies) {
  struct Case {
    const char *legend;
    double x, y, z;
  } cases[] = {
      {"level", 0, 0, 1.0},
      {"nearly level", 0.05, 0.05, 0.998},
      {"tilted 30 degrees", 0, 0.5, 0.866},
      {"tilted 45 degrees about two axes", 0.5, 0.707, 0.5},
      {"on a corner: every axis 577 mg", 0.577, 0.577, 0.577},
      {"upside down", 0, 0, -1.0},
      {"on its left side", 1.0, 0, 0},
      {"on its right side", -1.0, 0, 0},
      {"on its front", 0, 1.0, 0},
      {"on its back", 0, -1.0, 0},
  };
  for (const auto &c : cases) {
    core_test::CardBoard b("rest");
    sim::Adxl345 accel(b.board);
    accel.set_acceleration(c.x, c.y, c.z);
    ASSERT_TRUE(b.board.call(start_up_accel));
    b.board.run_for(sim::seconds(1));
    EXPECT_NEAR(sleep_once(b.board), 1500.0, 0.1) << c.legend;
    EXPECT_NEAR(sleep_once(b.board), 1500.0, 0.1) << c.legend << ": and the next sleep";
    EXPECT_EQ(accel.free_falls(), 0u) << c.legend;
  }
}

// A real fall still ends the sleep within moments: every axis near 0 g for longer than
// TIME_FF (350 ms), whether the logger drops straight or tumbles after a throw.
TEST(Sleep, DropsAndThrowsEndTheSleepEarly) {
  struct Case {
    const char *legend;
    // Accelerations (g), each held for its span (s), from 100 s into the sleep; then at rest.
    std::vector<std::pair<std::array<double, 3>, double>> steps;
  } cases[] = {
      {"dropped: 0 g for 0.4 s", {{{0, 0, 0}, 0.4}}},
      {"dropped from high: 0 g for 2 s", {{{0, 0, 0}, 2.0}}},
      {"thrown: a 2.5 g push, then 0.6 s tumbling in the air, then the catch",
       {{{0.4, 0.3, 2.5}, 0.15}, {{0.3, -0.25, 0.2}, 0.3}, {{-0.2, 0.35, -0.1}, 0.3}, {{0, 0, 3.0}, 0.05}}},
      {"lying on its side, then dropped", {{{1.0, 0, 0}, 10.0}, {{0, 0, 0}, 0.5}}},
  };
  for (const auto &c : cases) {
    core_test::CardBoard b("drop");
    sim::Adxl345 accel(b.board);
    ASSERT_TRUE(b.board.call(start_up_accel));
    sim::Cycles at = sim::seconds(100);
    double fall_starts = 0;
    for (const auto &[g, span] : c.steps) {
      if (g[0] == 0 && g[1] == 0 && g[2] == 0) fall_starts = sim::to_seconds(at);
      b.board.after(at, [&accel, g = g] { accel.set_acceleration(g[0], g[1], g[2]); });
      at += sim::ms(span * 1000);
    }
    b.board.after(at, [&accel] { accel.set_acceleration(0, 0, 1.0); });
    const double slept = sleep_once(b.board);
    EXPECT_LT(slept, sim::to_seconds(at) + 0.1) << c.legend << ": awake before it lands";
    if (fall_starts > 0) {
      EXPECT_GT(slept, fall_starts + 0.35) << c.legend << ": after TIME_FF";
    }
    EXPECT_EQ(accel.free_falls(), 1u) << c.legend;
  }
}

TEST(Sleep, WakeRestoresPowerAndStartsABurstWithoutRtcTime) {
  core_test::CardBoard b("wake");
  unsigned pconp_before = 0, pconp_after = 0, pconp_asleep = 0;
  int count_after = -1;
  char rtc_set = 9;
  b.board.after(sim::seconds(10), [&] { pconp_asleep = b.board.scb().pconp(); });
  ASSERT_TRUE(b.board.call([&] {
    bootUp();
    RTC_Set = 1;
    log_count = 3000;
    log_data_index = 0;
    pconp_before = PCONP;
    goToSleep(1);
    wakeUp();
    pconp_after = PCONP;
    count_after = log_count;
    rtc_set = RTC_Set;
  }));
  EXPECT_EQ(pconp_asleep, 0x200u) << "only the RTC powered while asleep";
  EXPECT_EQ(pconp_after, pconp_before);
  EXPECT_EQ(count_after, 0);
  EXPECT_EQ(rtc_set, 0);
  EXPECT_TRUE(b.board.pins().level(sim::P0(21))) << "GPS receiver powered again";
  EXPECT_EQ(b.card.count(24), 0u) << "an empty sensor-log buffer is neither written nor synced";
}
