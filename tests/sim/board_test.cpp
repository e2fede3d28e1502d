// The simulated board's own mechanics: the firmware's RAM across resets, running a function
// on the simulated CPU, pausing at a time limit, fast-forward of polled reads, halts.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "firmware/board/lpc214x.h"
#include "sim/board.h"
#include "sim/chip/spi0.h"
#include "sim/chip/timer0.h"
#include "sim/chip/uart.h"
#include "sim/chip/vic.h"
#include "sim/cpu.h"
#include "sim/pins.h"

extern "C" void sim_delay_units(int count);  // the host build's delay_ms

namespace {

// Stand-ins for firmware state: these live in the test program, not in the firmware
// library, so they survive resets; the test reads firmware RAM through them.
int g_boots = 0;
int g_ticks = 0;

void tick_handler() {
  ++g_ticks;
  T0IR = 0xFF;
  VICVectAddr = 0;
}

void start_timer_10hz() {
  VICVectCntl2 = 0x24;
  VICVectAddr2 = reinterpret_cast<uintptr_t>(&tick_handler);
  T0PR = 1200;
  T0TCR = 1;
  T0MCR = 3;
  T0MR0 = 5000;
  VICIntEnable = 1u << 4;
}

TEST(Board, CallRunsToTheEndAndTimePasses) {
  sim::Board board;
  sim::Cycles before = board.now();
  EXPECT_TRUE(board.call([] { IODIR0 = 1u << 7; IOSET0 = 1u << 7; }));
  EXPECT_GT(board.now(), before);
  EXPECT_EQ(IOPIN0 & (1u << 7), 1u << 7);  // the harness may read registers too
}

TEST(Board, PollingLoopWithTimerIsFastForwardedAndPausesAtTheLimit) {
  g_ticks = 0;
  sim::Board board;
  board.power_up([] {
    start_timer_10hz();
    for (;;) (void)(IOPIN0 & (1u << 23));  // the acquisition loop's shape
  });
  board.run_for(sim::seconds(10));
  EXPECT_TRUE(board.firmware_running());
  EXPECT_EQ(g_ticks, 99);  // first match after 5000 ticks, then every 5001
  EXPECT_EQ(board.now(), sim::seconds(10));
  board.run_for(sim::seconds(1));
  EXPECT_EQ(g_ticks, 109);
}

TEST(Board, WithoutFastForwardTheSameLoopGivesTheSameTicks) {
  g_ticks = 0;
  sim::BoardOptions o;
  o.fast_forward = false;
  sim::Board board(o);
  board.power_up([] {
    start_timer_10hz();
    for (;;) (void)(IOPIN0 & (1u << 23));
  });
  board.run_for(sim::ms(350));
  EXPECT_EQ(g_ticks, 3);
}

TEST(Board, WatchdogResetRestartsTheEntry) {
  g_boots = 0;
  sim::Board board;
  board.power_up([] {
    ++g_boots;
    if (g_boots < 3) {
      WDMOD = WDMOD | 3u;
      WDFEED = 0xAA;
      WDFEED = 0x55;
      WDFEED = 0xAA;
      WDFEED = 0x00;
    }
    for (;;) PCON = 1;  // nothing enabled: the CPU idles forever
  });
  board.run_for(sim::ms(10));
  EXPECT_EQ(g_boots, 3);
  EXPECT_EQ(board.counter("board.resets"), 2u);
}

TEST(Board, IdleWithNothingToWakeHaltsWhenNoLimit) {
  sim::Board board;
  EXPECT_FALSE(board.call([] { PCON = 1; }));
  EXPECT_TRUE(board.firmware_halted());
}

TEST(Board, PollingARegisterNothingCanChangeHalts) {
  sim::Board board;
  EXPECT_FALSE(board.call([] {
    while (!(S0SPSR & 0x80)) {
    }
  }));
  EXPECT_NE(board.halt_reason().find("polls"), std::string::npos);
}

// The board's delay and the host build's seam (which moves the clock itself when nothing is
// due): the same time, every tick inside taken, with the timer running or not.
TEST(Board, DelayLetsTimePassWithInterruptsInside) {
  const struct {
    const char *name;
    void (*delay)();
  } entries[] = {
      {"Board::delay_units", [] { sim::Board::current().delay_units(1000); }},
      {"sim_delay_units", [] { sim_delay_units(1000); }},
  };
  for (const auto &e : entries) {
    for (const bool timer : {true, false}) {
      SCOPED_TRACE(std::string(e.name) + (timer ? " with the timer" : " alone"));
      g_ticks = 0;
      sim::Board board;
      if (timer) board.call([] { start_timer_10hz(); });
      const sim::Cycles t0 = board.now();
      board.call(e.delay);
      EXPECT_EQ(board.now() - t0, sim::ms(1000) + 0);
      EXPECT_EQ(g_ticks, timer ? 9 : 0);
    }
  }
}

// A peripheral's quick form must follow the mapping and the clock it was taken from.
class FixedRegisters : public sim::Peripheral {
 public:
  using Peripheral::Peripheral;
  uint32_t read(uint32_t offset) override { return 0xA5000000u | offset; }
  void write(uint32_t offset, uint32_t value) override { last = offset << 16 | (value & 0xFFFFu); }
  void reset() override {}
  uint32_t last = 0;
};

TEST(Board, QuickAccessesFollowTheMappingAndTheSlowClock) {
  const struct {
    const char *name;
    void (*access)();
  } accesses[] = {
      {"IOPIN0 read", [] { (void)static_cast<uint32_t>(IOPIN0); }},
      {"IOSET0 write", [] { IOSET0 = 0; }},
      {"T0TC read", [] { (void)static_cast<uint32_t>(T0TC); }},
      {"T0PR write", [] { T0PR = 0; }},
  };
  for (const auto &a : accesses) {
    SCOPED_TRACE(a.name);
    sim::Board board;
    board.set_slow_clock(true);
    ASSERT_TRUE(board.call(a.access));
    EXPECT_EQ(board.counter("scb.slow_clock_accesses"), 1u);
    board.set_slow_clock(false);
    ASSERT_TRUE(board.call(a.access));
    EXPECT_EQ(board.counter("scb.slow_clock_accesses"), 1u);
  }
  sim::Board board;
  FixedRegisters gpio(board), timer(board);
  board.map_peripheral(0xE0028000u, &gpio);
  board.map_peripheral(0xE0004000u, &timer);
  uint32_t pin = 0, tc = 0;
  ASSERT_TRUE(board.call([&] {
    pin = IOPIN0;
    tc = T0TC;
    IOSET0 = 0x1234;
    T0PR = 0x5678;
  }));
  EXPECT_EQ(pin, 0xA5000000u);
  EXPECT_EQ(tc, 0xA5000008u);
  EXPECT_EQ(gpio.last, 0x41234u);
  EXPECT_EQ(timer.last, 0xC5678u);
}

}  // namespace

namespace {

TEST(Board, TwoIdenticalReadsAreOrdinaryCodeNotAPoll) {
  g_ticks = 0;
  sim::Board board;
  board.call([] { start_timer_10hz(); });
  sim::Cycles t0 = board.now();
  EXPECT_TRUE(board.call([] {
    uint32_t a = S0SPCR;
    uint32_t b = S0SPCR;
    (void)a;
    (void)b;
  }));
  EXPECT_LT(board.now() - t0, sim::us(1));  // no jump to the next timer match
  EXPECT_EQ(g_ticks, 0);
}

}  // namespace

namespace {

// A reset drops every source line: that is not a source held off by its mask.
TEST(Board, AResetIsNotCountedAsAHeldOffInterrupt) {
  sim::Board board;
  board.call([] {
    PINSEL0 = PINSEL0 | (1u << 16) | (1u << 18);
    U1LCR = 0x83;
    U1DLL = 13;
    U1DLM = 3;
    U1LCR = 0x03;
    U1FCR = 1;
    U1IER = 1;  // receive interrupt on at the UART, off at the VIC
  });
  board.uart1().line_receive('$', 4800);
  board.run_for(sim::ms(100));
  board.power_up([] {
    WDMOD = WDMOD | 3u;
    WDFEED = 0xAA;
    WDFEED = 0x55;
    WDFEED = 0xAA;
    WDFEED = 0x00;
    for (;;) PCON = 1;
  });
  board.run_for(sim::ms(1));
  EXPECT_EQ(board.vic().longest_held_off(7), 0u);
}

}  // namespace

namespace {

struct CountingDevice : sim::SpiDevice {
  uint8_t reply;
  int bytes = 0;
  explicit CountingDevice(uint8_t r) : reply(r) {}
  uint8_t spi_exchange(uint8_t, const sim::SpiFrame &) override {
    ++bytes;
    return reply;
  }
};

}  // namespace

// SPI0 looks its devices up again only when a chip select's level differs from the last
// look-up: an unrelated pin, an attach or a detach must each still reach the next byte.
TEST(Board, SpiBytesFollowTheChipSelectsThroughAttachAndDetach) {
  sim::Board board;
  const sim::Pin a_cs = sim::P0(20), b_cs = sim::P0(21), other = sim::P0(22);
  for (sim::Pin p : {a_cs, b_cs, other}) board.pins().set_default(p, true);
  CountingDevice a(0x0A), b(0x0B);
  board.spi0().attach(&a, a_cs);
  board.call([] {
    PINSEL0 |= 0x1500u;  // SCK0, MISO0, MOSI0
    S0SPCCR = 8;
    S0SPCR = 0x20;
  });
  auto byte = [&] {
    uint8_t miso = 0;
    board.call([&] {
      S0SPDR = 0x55;
      while (!(S0SPSR & 0x80u)) {
      }
      miso = static_cast<uint8_t>(S0SPDR);
    });
    return miso;
  };
  struct Step {
    const char *legend;
    std::function<void()> change;
    uint8_t miso;
    int to_a, to_b;  // bytes so far
    bool clash;      // two chip selects low reported
  };
  const Step steps[] = {
      {"A selected", [&] { board.pins().drive(a_cs, &a, sim::Drive::Low); }, 0x0A, 1, 0, false},
      {"another pin moved", [&] { board.pins().drive(other, &a, sim::Drive::Low); }, 0x0A, 2, 0, false},
      {"B attached with its select already low",
       [&] {
         board.pins().drive(b_cs, &b, sim::Drive::Low);
         board.spi0().attach(&b, b_cs);
       },
       0x0A, 3, 1, true},
      {"A detached", [&] { board.spi0().detach(&a); }, 0x0B, 3, 2, false},
      {"B deselected", [&] { board.pins().drive(b_cs, &b, sim::Drive::Release); }, 0xFF, 3, 2, false},
  };
  for (const Step &s : steps) {
    SCOPED_TRACE(s.legend);
    const size_t diags = board.diagnostics().size();
    s.change();
    EXPECT_EQ(byte(), s.miso);
    EXPECT_EQ(a.bytes, s.to_a);
    EXPECT_EQ(b.bytes, s.to_b);
    bool clash = false;
    for (size_t i = diags; i < board.diagnostics().size(); ++i)
      clash = clash || board.diagnostics()[i].text.find("two chip selects low") != std::string::npos;
    EXPECT_EQ(clash, s.clash);
  }
  board.spi0().detach(&b);
}

namespace {

struct FrameRecorder : sim::SpiDevice {
  sim::SpiFrame last{};
  uint8_t spi_exchange(uint8_t, const sim::SpiFrame &frame) override {
    last = frame;
    return 0;
  }
};

}  // namespace

// SPI0 keeps the setting before the last change of S0SPCR or S0SPCCR and goes back to it
// without working it out again (a driver's save and restore): every step's frame and byte
// time must still be those of the registers as written.
TEST(Board, SpiFrameAndByteTimeFollowEveryWriteOfTheControlRegisters) {
  sim::Board board;
  board.chip_reset("test");  // a second reset in a row: S0SPCR 0, S0SPCCR 0 (the clock's floor, 8)
  EXPECT_EQ(board.spi0().frame().mode, 0);
  EXPECT_EQ(board.spi0().frame().clock_hz, sim::kPclkHz / 8);
  const sim::Pin cs = sim::P0(20);
  board.pins().set_default(cs, true);
  FrameRecorder dev;
  board.spi0().attach(&dev, cs);
  board.pins().drive(cs, &dev, sim::Drive::Low);
  board.call([] { PINSEL0 |= 0x1500u; });
  struct Step {
    uint32_t cr, ccr;  // written in that order, each only if it differs from the last
    uint8_t mode;
    bool lsb_first;
  };
  const Step steps[] = {
      {0x20, 150, 0, false}, {0x38, 150, 3, false}, {0x20, 150, 0, false}, {0x38, 150, 3, false},
      {0x38, 8, 3, false},   {0x20, 8, 0, false},   {0x38, 8, 3, false},   {0x20, 12, 0, false},
      {0x68, 12, 1, true},   {0x20, 12, 0, false},  {0x68, 12, 1, true},   {0x68, 150, 1, true},
  };
  uint32_t cr = 0, ccr = 0;
  int64_t overhead = -1;  // a byte's time less 8 x S0SPCCR: the accesses around it
  for (const Step &s : steps) {
    SCOPED_TRACE(testing::Message() << "S0SPCR 0x" << std::hex << s.cr << std::dec << ", S0SPCCR " << s.ccr);
    sim::Cycles took = 0;
    board.call([&] {
      if (s.cr != cr) S0SPCR = s.cr;
      if (s.ccr != ccr) S0SPCCR = s.ccr;
      const sim::Cycles t = board.now();
      S0SPDR = 0x55;
      while (!(S0SPSR & 0x80u)) {
      }
      (void)S0SPDR;
      took = board.now() - t;
    });
    cr = s.cr;
    ccr = s.ccr;
    EXPECT_EQ(dev.last.mode, s.mode);
    EXPECT_EQ(dev.last.lsb_first, s.lsb_first);
    EXPECT_EQ(dev.last.clock_hz, sim::kPclkHz / s.ccr);
    const int64_t rest = static_cast<int64_t>(took) - 8 * static_cast<int64_t>(s.ccr);
    if (overhead < 0) overhead = rest;
    EXPECT_EQ(rest, overhead);
  }
  board.spi0().detach(&dev);
}
