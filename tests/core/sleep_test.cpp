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
