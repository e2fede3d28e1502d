// The energy meter against charges worked out by hand from the data-sheet currents of
// sim/energy.h (docs/power.md), and the RTC's clock source in Power-down.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <functional>
#include <string>

#include "firmware/board/lpc214x.h"
#include "firmware/sensors/adxl345.h"
#include "firmware/sensors/sht15.h"
#include "firmware/sensors/spi0.h"
#include "sim/board.h"
#include "sim/chip/rtc.h"
#include "sim/devices/adxl345.h"
#include "sim/devices/battery.h"
#include "sim/devices/gps_receiver.h"
#include "sim/devices/scp1000.h"
#include "sim/devices/sd_card.h"
#include "sim/devices/sht15.h"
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

// The meter takes the devices' currents anew only when a state it packs into its keys has
// moved: each step moves one state of one part (some from the harness, without an event: the
// card pulled, the battery's voltage; the receiver's fix comes with time alone), and the
// part's current and its charge over the step must follow. A state left out of the keys
// shows as a stale current, a span integrated with the wrong current as a wrong charge.
TEST(EnergyMeter, EachDevicesCurrentAndChargeFollowEveryStateItDependsOn) {
  using sim::EnergyMeter;
  namespace ua = sim::current_ua;
  const std::string image = ::testing::TempDir() + "energy_" + std::to_string(::getpid()) + ".img";
  sim::SdCard::create_image(image, 1u << 20);
  sim::Board board;
  sim::GpsOptions go;
  go.fix_after = sim::seconds(5);
  sim::GpsReceiver gps(board, go);
  sim::SdCard card(board, image);
  sim::Adxl345 accel(board);
  sim::Scp1000 scp(board);
  sim::Sht15 sht(board);
  sim::Battery battery(board, 4000.0);
  EnergyMeter &m = board.energy();
  m.attach(gps);
  m.attach(card);
  m.attach(accel);
  m.attach(scp);
  m.attach(sht);
  m.attach(battery);
  ASSERT_TRUE(board.call([] {
    SPI0_Init();
    S0SPCCR = 64;
    IODIR0 |= (1u << 17) | (1u << 7);  // the accelerometer's and the card's chip selects
    IOSET0 = (1u << 17) | (1u << 7);
    IODIR1 |= 1u << 26;  // the pressure sensor's
    IOSET1 = 1u << 26;
  }));

  struct Step {
    const char *legend;
    std::function<void()> action;
    EnergyMeter::Part part;
    double ua;
    sim::Cycles then = sim::seconds(3);  // how long the new state lasts
  };
  auto fw = [&board](void (*f)()) { return [&board, f] { ASSERT_TRUE(board.call(f)); }; };
  const Step steps[] = {
      {"the receiver's supply on: no fix yet", fw([] {
         IODIR0 |= 1u << 21;
         IOSET0 = 1u << 21;
       }), EnergyMeter::Gps, ua::kGpsAcquisition},
      {"the fix comes with time alone", [&board] { board.run_for(sim::seconds(3)); }, EnergyMeter::Gps,
       ua::kGpsTracking},
      {"the receiver's supply off", fw([] { IOCLR0 = 1u << 21; }), EnergyMeter::Gps, 0.0},
      {"the card selected", fw([] { IOCLR0 = 1u << 7; }), EnergyMeter::Sd, ua::kSdActive},
      {"the card pulled", [&card] { card.set_present(false); }, EnergyMeter::Sd, 0.0},
      {"deselected while out", fw([] { IOSET0 = 1u << 7; }), EnergyMeter::Sd, 0.0},
      {"the card back, deselected", [&card] { card.set_present(true); }, EnergyMeter::Sd, ua::kSdIdle},
      {"the accelerometer measuring at 100 Hz", fw([] { initAccel(); }), EnergyMeter::Accel,
       ua::accel_measuring(0x0A)},
      {"the accelerometer at 25 Hz", fw([] { adxl345_write(0x2C, 0x08); }), EnergyMeter::Accel,
       ua::accel_measuring(0x08)},
      {"the accelerometer in standby", fw([] { adxl345_write(0x2D, 0x00); }), EnergyMeter::Accel,
       ua::kAccelStandby},
      {"the pressure sensor powered down", fw([] {
         IODIR1 |= 1u << 24;
         IOSET1 = 1u << 24;
       }), EnergyMeter::Pressure, ua::kPressurePowerDown},
      {"the pressure sensor starting up", fw([] { IOCLR1 = 1u << 24; }), EnergyMeter::Pressure,
       ua::kPressureMeasuring, sim::ms(30)},
      {"its start-up over", [&board] { board.run_for(sim::ms(40)); }, EnergyMeter::Pressure,
       ua::kPressureStandby},
      {"the LED lit", fw([] {
         IODIR0 |= 1u << 31;
         IOCLR0 = 1u << 31;
       }), EnergyMeter::Led, ua::kLed},
      {"the LED dark", fw([] { IOSET0 = 1u << 31; }), EnergyMeter::Led, 0.0},
      {"the battery at 3.6 V", [&battery] { battery.set_battery_mv(3600.0); }, EnergyMeter::Divider,
       3600.0 / ua::kDividerOhms * 1000.0},
  };
  m.update();
  for (const Step &s : steps) {
    SCOPED_TRACE(s.legend);
    const double old_ua = m.current_now_ua(s.part);
    const double old_uas = m.charge_uas(s.part);
    const sim::Cycles t0 = board.now();
    s.action();
    m.update();  // a state the harness or a bus access moved counts from here at the latest
    const sim::Cycles t1 = board.now();
    board.run_for(s.then);
    m.update();
    EXPECT_DOUBLE_EQ(m.current_now_ua(s.part), s.ua);
    // By hand: the old current until the state moved, somewhere in the action, the new one
    // after it.
    const double action_s = sim::to_seconds(t1 - t0), then_s = sim::to_seconds(board.now() - t1);
    EXPECT_NEAR(m.charge_uas(s.part) - old_uas, old_ua * action_s + s.ua * then_s,
                std::abs(s.ua - old_ua) * action_s + 1e-6 * (s.ua * then_s) + 1e-9);
  }
  EXPECT_TRUE(board.diagnostics().empty()) << board.diagnostics()[0].text;
  m.detach_devices();
  ::unlink(image.c_str());
}

// The humidity sensor moves in and out of a measurement at clock edges that no event follows
// (a bare board has none pending): the meter must take its current there, unasked.
TEST(EnergyMeter, TheHumiditySensorsCurrentMovesAtTheClockEdgeThatMovesIt) {
  namespace ua = sim::current_ua;
  struct Step {
    const char *legend;
    void (*firmware)();
    double ua;
  };
  const Step steps[] = {
      {"the command's ninth clock starts a measurement", [] {
         IODIR0 |= 1u << 2;
         sht15_start();
         sht15_send_byte(0x03);
       }, ua::kHumidityMeasuring},
      {"nine clocks with DATA high reset it", [] {
         IODIR0 &= ~(1u << 3);
         for (int i = 0; i < 9; ++i) {
           IOSET0 = 1u << 2;
           sim_delay_units(1);
           IOCLR0 = 1u << 2;
           sim_delay_units(1);
         }
       }, ua::kHumiditySleep},
  };
  sim::Board board;
  sim::Sht15 sht(board);
  sim::EnergyMeter &m = board.energy();
  m.attach(sht);
  board.run_for(sim::Sht15::kPowerUp);
  for (const Step &s : steps) {
    SCOPED_TRACE(s.legend);
    ASSERT_TRUE(board.call(s.firmware));
    EXPECT_DOUBLE_EQ(m.current_now_ua(sim::EnergyMeter::Humidity), s.ua);  // no update() asked
  }
  EXPECT_EQ(sht.connection_resets(), 1u);
  m.detach_devices();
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
