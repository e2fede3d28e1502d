// The energy meter against charges worked out by hand from the data-sheet currents of
// sim/energy.h (docs/power.md), and the RTC's clock source in Power-down.
#include <gtest/gtest.h>

#include <functional>

#include "firmware/board/lpc214x.h"
#include "sim/board.h"
#include "sim/chip/rtc.h"
#include "sim/devices/gps_receiver.h"
#include "sim/energy.h"

extern "C" void sim_delay_units(int count);  // the host build's delay_ms

namespace {

constexpr unsigned kGpsPower = 1u << 21;
constexpr unsigned kVicRtcSource = 13;

void rtc_handler() {
  ILR = 3;
  VICVectAddr = 0;
}

// The RTC from 00:00:00 with a minute alarm at :25, only the RTC clocked.
void arm_alarm(unsigned ccr_clock_source) {
  VICVectCntl0 = 0x20 | kVicRtcSource;
  VICVectAddr0 = reinterpret_cast<uintptr_t>(&rtc_handler);
  CCR = 2 | ccr_clock_source;
  PREINT = 1830;
  PREFRAC = 1792;
  HOUR = 0;
  MIN = 0;
  SEC = 0;
  AMR = 0xFFu & ~(1u << 1);
  ALMIN = 25;
  ILR = 3;
  PCONP = 1u << 9;
  CCR = 1 | ccr_clock_source;
}

struct Case {
  const char *legend;
  std::function<void()> setup;  // on the simulated CPU, before the meter starts
  std::function<void()> span;   // measured
  double expected_uas;          // by hand
  bool asleep;
};

TEST(EnergyMeter, ChargesOfAFewStatesMatchTheHandComputedOnes) {
  const Case cases[] = {
      // 40 mA core at 60 MHz; PCONP's reset value clocks 3 timers/PWM (0.3 mA each), 2 UARTs
      // (0.5), 4 serial ports (SPI0/1, I2C0/1, 0.3), the RTC (0.1), 2 ADCs (1.0): 5.2 mA;
      // the receiver tracking 44 mA. 89.2 mA for 10 s.
      {"10 s awake with the receiver tracking", [] {
         IODIR0 = kGpsPower;
         IOSET0 = kGpsPower;
       },
       [] { sim_delay_units(10'000); }, 89'200.0 * 10, false},
      // 12 mA Idle at 60 MHz plus the RTC on the peripheral clock, 0.1 mA: 12.1 mA for 1500 s.
      {"25 min asleep in Idle", [] {
         arm_alarm(0);
         VICIntEnable = 1u << kVicRtcSource;
       },
       [] { PCON = 1; }, 12'100.0 * 1500, true},
      // 60 uA Power-down plus 20 uA for the RTC's own oscillator: 80 uA for 1500 s.
      {"25 min in Power-down", [] {
         arm_alarm(1u << 4);
         INTWAKE = 1u << 15;
       },
       [] { PCON = 2; }, 80.0 * 1500, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.legend);
    sim::Board board;
    sim::GpsOptions go;
    go.fix_after = 0;
    sim::GpsReceiver gps(board, go);
    board.energy().attach(gps);
    ASSERT_TRUE(board.call(c.setup));
    board.energy().clear();
    ASSERT_TRUE(board.call(c.span));
    sim::EnergyMeter &m = board.energy();
    m.update();
    // The few register accesses around the span draw the awake current for a few cycles.
    EXPECT_NEAR(m.total_uas(), c.expected_uas, c.expected_uas * 1e-4);
    EXPECT_NEAR(c.asleep ? m.asleep_uas() : m.awake_uas(), c.expected_uas, c.expected_uas * 1e-4);
    EXPECT_TRUE(board.diagnostics().empty()) << board.diagnostics()[0].text;
  }
}

// The processor's current is summed again only when one of its states moves: each step moves
// one of them (PCONP, PLL1 enabled, PLL1 connected and locked, the RTC's clock source), and
// the last one moves PLL1 back, where a stale sum would show.
TEST(EnergyMeter, TheProcessorsCurrentFollowsEachStateItDependsOn) {
  struct Step {
    const char *legend;
    void (*action)();
    double mcu_ua;
  };
  const Step steps[] = {
      {"PCONP at reset", [] {}, 45'200.0},
      {"PCONP the RTC only", [] { PCONP = 1u << 9; }, 40'100.0},
      {"PLL1 enabled, not connected", [] {
         PLL1CFG = 0x23;  // M = 4: 48 MHz
         PLL1CON = 1;
         PLL1FEED = 0xAA;
         PLL1FEED = 0x55;
       }, 42'100.0},
      {"the USB block powered, no USB clock yet", [] { PCONP = (1u << 9) | (1u << 31); }, 42'100.0},
      {"PLL1 locked and connected: the USB clock", [] {
         while (!(PLL1STAT & (1u << 10))) {
         }
         PLL1CON = 3;
         PLL1FEED = 0xAA;
         PLL1FEED = 0x55;
       }, 50'100.0},
      {"the RTC on its own oscillator", [] { CCR = 1u << 4; }, 50'120.0},
      {"PLL1 off again", [] {
         PLL1CON = 0;
         PLL1FEED = 0xAA;
         PLL1FEED = 0x55;
       }, 40'120.0},
  };
  sim::Board board;
  for (const Step &s : steps) {
    SCOPED_TRACE(s.legend);
    ASSERT_TRUE(board.call(s.action));
    board.energy().update();  // PLL1 and CCR writes are picked up at the next update
    EXPECT_DOUBLE_EQ(board.energy().current_now_ua(sim::EnergyMeter::Mcu), s.mcu_ua);
  }
  EXPECT_TRUE(board.diagnostics().empty()) << board.diagnostics()[0].text;
}

TEST(EnergyMeter, PowerDownWithTheRtcOnThePeripheralClockNeverWakesByAlarm) {
  sim::Board board;
  ASSERT_TRUE(board.call([] {
    arm_alarm(0);
    INTWAKE = 1u << 15;
  }));
  const uint32_t before = board.rtc().seconds_of_day();
  // Power-down stops the peripheral clock and the RTC with it: nothing is left to wake the chip.
  EXPECT_FALSE(board.call([] { PCON = 2; }));
  EXPECT_TRUE(board.firmware_halted());
  EXPECT_EQ(board.rtc().alarms(), 0u);
  EXPECT_EQ(board.rtc().seconds_of_day(), before);
}

TEST(EnergyMeter, PowerDownLeavesPll0OffAndAnEarlyPeripheralAccessIsReported) {
  sim::Board board;
  ASSERT_TRUE(board.call([] {
    arm_alarm(1u << 4);
    INTWAKE = 1u << 15;
  }));
  ASSERT_TRUE(board.call([] {
    PCON = 2;
    ILR = 3;  // before PLL0 is connected again
  }));
  EXPECT_EQ(board.rtc().alarms(), 1u);
  EXPECT_EQ(PLL0STAT & (3u << 8), 0u);
  ASSERT_EQ(board.diagnostics().size(), 1u);
  EXPECT_NE(board.diagnostics()[0].text.find("before PLL0 is connected"), std::string::npos);
  // Enabled, locked, connected: the clock is back and the accesses are quiet again.
  ASSERT_TRUE(board.call([] {
    PLL0CFG = 0x24;
    PLL0CON = 1;
    PLL0FEED = 0xAA;
    PLL0FEED = 0x55;
    while (!(PLL0STAT & (1u << 10))) {
    }
    PLL0CON = 3;
    PLL0FEED = 0xAA;
    PLL0FEED = 0x55;
    ILR = 3;
  }));
  EXPECT_EQ(board.diagnostics().size(), 1u);
  EXPECT_EQ(board.counter("scb.slow_clock_accesses"), 1u);
}

}  // namespace
