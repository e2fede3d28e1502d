// The SCP1000 driver against the simulated device: continuous measurement, the data-ready
// pin, power-down and start-up, the temperature's two's complement.
#include <gtest/gtest.h>

#include "sensor_board.h"
#include "sensors/scp1000.h"
#include "sim/devices/scp1000.h"

namespace {

// Counts rising edges on P0.10, the data-ready pin. The callback keeps a pointer to this object,
// so it must not be copied or moved, and it has to exist before the edges it is meant to count.
struct DrdyEdges {
  explicit DrdyEdges(sim::Board &board) {
    board.pins().on_change(sim::P0(10), [this](bool level) { count += level ? 1 : 0; });
  }
  int count = 0;
};

TEST(Scp1000Model, ContinuousHighResolutionReadingsOnDataReady) {
  struct Case {
    const char *legend;
    double pa, celsius;
    // Counts of 0.25 Pa: 101325 Pa gives 405300, and 131071.75 Pa gives 524287, all 19 bits set.
    unsigned pressure;
    // Counts of 0.05 degC: 25 degC gives 500, and -10 degC gives -200, which reads as 0x4000 - 200
    // = 16184 because bits 14 and up stay clear.
    int temperature;
  } cases[] = {
      {"sea level, 25 degC", 101325.0, 25.0, 405300, 500},
      {"largest 19-bit pressure", 131071.75, 0.0, 524287, 0},
      {"-10 degC: 14-bit two's complement, not sign-extended", 90767.0, -10.0, 363068,
       0x4000 - 200},
  };
  for (const auto &c : cases) {
    sim::Board board;
    sim::Scp1000 scp(board);
    DrdyEdges edges(board);
    scp.set_pressure_pa(c.pa);
    scp.set_temperature_c(c.celsius);
    board.call([] {
      sensors_test::bring_up_bus();
      delay_ms(100);
      SCPinit();
    });
    EXPECT_EQ(scp.operation(), 0x0A) << c.legend;
    // One period at 1.8 Hz is about 556 ms, so the first result has to fall between 540 and 570 ms
    // after SCPinit.
    board.run_for(sim::ms(540));
    EXPECT_EQ(edges.count, 0) << c.legend;
    board.run_for(sim::ms(30));
    ASSERT_EQ(edges.count, 1) << c.legend;
    unsigned pressure = 0;
    int temperature = 0;
    board.call([&] { readSCP(&pressure, &temperature); });
    EXPECT_EQ(pressure, c.pressure) << c.legend;
    EXPECT_EQ(temperature, c.temperature) << c.legend;
    EXPECT_FALSE(board.pins().level(sim::P0(10))) << "reading the pressure clears DRDY";
  }
}

TEST(Scp1000Model, DataReadyCadenceIsOnePointEightHertz) {
  sim::Board board;
  sim::Scp1000 scp(board);
  DrdyEdges edges(board);
  board.call([] {
    sensors_test::bring_up_bus();
    delay_ms(100);
    SCPinit();
  });
  // Read at every rising edge, as the loop does when it sees P0.10 high.
  for (int i = 0; i < 95; ++i) {
    board.run_for(sim::ms(100));
    // Reading lowers the pin, which lets the next result make a new edge. 95 steps of 100 ms hold
    // 9.5 x 1.8 = 17.1 periods, hence 17 edges.
    if (board.pins().level(sim::P0(10))) {
      unsigned p;
      int t;
      board.call([&] { readSCP(&p, &t); });
    }
  }
  EXPECT_EQ(edges.count, 17);  // 9.5 s at 1.8 Hz
}

TEST(Scp1000Model, PowerDownLosesTheModeAndStartUpTakesItsTime) {
  sim::Board board;
  sim::Scp1000 scp(board);
  DrdyEdges edges(board);
  board.call([] {
    sensors_test::bring_up_bus();
    delay_ms(100);
    SCPinit();
  });
  // Long enough for the first result but not the second at about 1.1 s. It is left unread, so the
  // pin is still high when power-down has to lower it.
  board.run_for(sim::seconds(1));
  ASSERT_EQ(edges.count, 1);

  board.call([] { IOSET1 = pins::kScpPowerDown; });
  EXPECT_FALSE(scp.powered());
  EXPECT_FALSE(board.pins().level(sim::P0(10)));
  uint8_t status_off = 0;
  board.call([&] {
    IOCLR1 = pins::kScpCs;
    SPI0_send(0x1C);
    status_off = static_cast<uint8_t>(SPI0_recv());
    IOSET1 = pins::kScpCs;
  });
  EXPECT_EQ(status_off, 0xFF) << "a powered-down sensor leaves MISO floating";

  uint8_t status_starting = 0, status_ready = 0;
  board.call([&] {
    IOCLR1 = pins::kScpPowerDown;
    // Short enough to catch the start-up still running, with bit 0 of the status set; the further
    // 60 units below outlast it.
    delay_ms(10);
    IOCLR1 = pins::kScpCs;
    SPI0_send(0x1C);
    status_starting = static_cast<uint8_t>(SPI0_recv());
    IOSET1 = pins::kScpCs;
    delay_ms(60);
    IOCLR1 = pins::kScpCs;
    SPI0_send(0x1C);
    status_ready = static_cast<uint8_t>(SPI0_recv());
    IOSET1 = pins::kScpCs;
  });
  EXPECT_EQ(status_starting & 0x01, 0x01);
  EXPECT_EQ(status_ready & 0x01, 0x00);
  EXPECT_EQ(scp.operation(), 0x00) << "configuration lost in power-down";
  board.run_for(sim::seconds(2));
  EXPECT_EQ(edges.count, 1) << "no measurement until SCPinit again";

  // The wake-up order: out of power-down, 10 units, SCPinit during the start-up.
  board.call([] {
    // Off and on again restarts the start-up, so SCPinit runs 10 units into it.
    IOSET1 = pins::kScpPowerDown;
    IOCLR1 = pins::kScpPowerDown;
    delay_ms(10);
    SCPinit();
  });
  // 50 ms for the rest of the start-up, then one 556 ms period: a single new edge on top of the
  // earlier one.
  board.run_for(sim::ms(50 + 560));
  EXPECT_EQ(edges.count, 2);
}

TEST(Scp1000Model, ModeThreeIsReported) {
  sim::Board board;
  sim::Scp1000 scp(board);
  board.call([] {
    sensors_test::bring_up_bus();
    delay_ms(100);
    // SCPinit uses the bus in the mode it finds, so mode 3 set here reaches the sensor; 0x20 puts
    // mode 0 back.
    S0SPCR = 0x38;
    SCPinit();
    S0SPCR = 0x20;
  });
  EXPECT_NE(scp.operation(), 0x0A);
  EXPECT_TRUE(sensors_test::has_diagnostic(board, "SCP1000: SPI mode 3"));
}

}  // namespace
