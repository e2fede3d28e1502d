// Interrupt dispatch on the simulated board: VIC priority, nesting and hold-off, the Timer0
// tick, idle until an enabled interrupt, and a UART1 receive overrun while masked.
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "board/board.h"
#include "board/lpc214x.h"
#include "console/serial.h"
#include "fixture.h"
#include "sim/chip/uart.h"
#include "sim/chip/vic.h"

using foundation_test::install_slot;
using foundation_test::kChar4800;
using foundation_test::on_cpu;
using foundation_test::spin_until;

namespace {

constexpr int kSrcTimer0 = 4;
constexpr int kSrcUart1 = 7;
constexpr uint32_t kBit(int source) { return 1u << source; }

std::vector<std::string> g_log;

// Handlers for sources raised through VICSoftInt; each clears its source and ends service.
void isr_uart1_soft() {
  g_log.push_back("uart1");
  VICSoftIntClr = kBit(kSrcUart1);
  VICVectAddr = 0;
}
void isr_timer0_soft() {
  g_log.push_back("timer0");
  VICSoftIntClr = kBit(kSrcTimer0);
  VICVectAddr = 0;
}
// Raises the other source from inside the handler, before ending service.
void isr_timer0_raises_uart1() {
  g_log.push_back("timer0+");
  VICSoftIntClr = kBit(kSrcTimer0);
  VICSoftInt = kBit(kSrcUart1);
  const uint32_t pins = IOPIN0;
  (void)pins;
  g_log.push_back("timer0-");
  VICVectAddr = 0;
}
void isr_uart1_raises_timer0() {
  g_log.push_back("uart1+");
  VICSoftIntClr = kBit(kSrcUart1);
  VICSoftInt = kBit(kSrcTimer0);
  const uint32_t pins = IOPIN0;
  (void)pins;
  g_log.push_back("uart1-");
  VICVectAddr = 0;
}
int g_reentries;
void isr_timer0_raises_itself() {
  g_log.push_back("timer0+");
  VICSoftIntClr = kBit(kSrcTimer0);
  if (g_reentries++ == 0) VICSoftInt = kBit(kSrcTimer0);
  const uint32_t pins = IOPIN0;
  (void)pins;
  g_log.push_back("timer0-");
  VICVectAddr = 0;
}

// Raises UART1 while its slot is below this one, then gives it a slot above: it nests at
// once, not when this handler ends.
void isr_timer0_promotes_uart1() {
  g_log.push_back("timer0+");
  VICSoftIntClr = kBit(kSrcTimer0);
  VICSoftInt = kBit(kSrcUart1);
  VICVectAddrN(1) = reinterpret_cast<uintptr_t>(&isr_uart1_soft);  // the address first:
  VICVectCntlN(1) = 0x20u | kSrcUart1;                              // the IRQ comes here
  g_log.push_back("timer0-");
  VICVectAddr = 0;
}

// The default vector's one handler for both sources: Timer0 raises UART1 before ending
// service, UART1 only ends it.
void isr_default_both() {
  if (VICSoftInt & kBit(kSrcTimer0)) {
    isr_timer0_raises_uart1();
  } else {
    isr_uart1_soft();
  }
}

struct VicCase {
  const char *legend;
  int uart1_slot, timer0_slot;  // -1: not vectored, the default vector's
  void (*uart1_isr)();
  void (*timer0_isr)();
  uint32_t raise;
  std::vector<std::string> expected;
};

TEST(Vic, PriorityNestingAndHoldOff) {
  const VicCase cases[] = {
      {"both pending: the lower slot number first", 0, 2, isr_uart1_soft, isr_timer0_soft,
       kBit(kSrcUart1) | kBit(kSrcTimer0), {"uart1", "timer0"}},
      {"priority follows the slot, not the source", 2, 0, isr_uart1_soft, isr_timer0_soft,
       kBit(kSrcUart1) | kBit(kSrcTimer0), {"timer0", "uart1"}},
      {"a higher slot nests inside a running handler", 0, 2, isr_uart1_soft,
       isr_timer0_raises_uart1, kBit(kSrcTimer0), {"timer0+", "uart1", "timer0-"}},
      {"a lower slot waits until the handler writes VICVectAddr", 0, 2,
       isr_uart1_raises_timer0, isr_timer0_soft, kBit(kSrcUart1),
       {"uart1+", "uart1-", "timer0"}},
      {"the same slot waits too", 0, 2, isr_uart1_soft, isr_timer0_raises_itself,
       kBit(kSrcTimer0), {"timer0+", "timer0-", "timer0+", "timer0-"}},
      {"a held-off source given a higher slot nests at that write", 5, 2, isr_uart1_soft,
       isr_timer0_promotes_uart1, kBit(kSrcTimer0), {"timer0+", "uart1", "timer0-"}},
      {"a vectored slot nests inside the default vector's handler", 0, -1, isr_uart1_soft,
       isr_timer0_raises_uart1, kBit(kSrcTimer0), {"timer0+", "uart1", "timer0-"}},
      {"the default vector waits for its own handler", -1, -1, isr_default_both,
       isr_default_both, kBit(kSrcTimer0), {"timer0+", "timer0-", "uart1"}},
  };
  for (const auto &c : cases) {
    sim::Board board;
    g_log.clear();
    g_reentries = 0;
    std::vector<std::string> before_return;
    on_cpu(board, [&] {
      for (auto [slot, source, isr] : {std::tuple{c.uart1_slot, kSrcUart1, c.uart1_isr},
                                       std::tuple{c.timer0_slot, kSrcTimer0, c.timer0_isr}}) {
        if (slot < 0)
          VICDefVectAddr = reinterpret_cast<uintptr_t>(isr);
        else
          install_slot(slot, source, isr);
      }
      VICIntEnable = kBit(kSrcUart1) | kBit(kSrcTimer0);
      VICSoftInt = c.raise;
      const uint32_t pins = IOPIN0;  // the interrupts are taken at this boundary at the latest
      (void)pins;
      before_return = g_log;
    });
    EXPECT_EQ(before_return, c.expected) << c.legend;
    EXPECT_EQ(board.vic().in_service_depth(), 0) << c.legend;
  }
}

// ---- Timer0, as the bring-up programs it ----

std::vector<sim::Cycles> g_ticks;
void isr_timer0_tick() {
  T0IR = 1;  // clear the match 0 interrupt
  g_ticks.push_back(sim::Board::current().now());
  VICVectAddr = 0;
}

void start_timer0_tick() {
  VPBDIV = 1;
  install_slot(2, kSrcTimer0, isr_timer0_tick);
  T0PR = 1200;
  T0TCR = 1;
  T0CTCR = 0;
  T0MCR = 3;  // interrupt and reset on match 0
  T0MR0 = 5000;
  VICIntEnable = kBit(kSrcTimer0);
}

constexpr sim::Cycles kTick = (1200 + 1) * (5000 + 1);
// From the start the counter first has to climb from 0 to 5000; every later period also
// holds the count of 5000 before the reset to 0.
constexpr sim::Cycles kFirstTick = 1201 * 5000;

void isr_timer0_once() {
  T0IR = 1;
  T0TCR = 0;
  g_ticks.push_back(sim::Board::current().now());
  VICVectAddr = 0;
}

TEST(Vic, AMaskedSourceWaitsUntilEnabled) {
  sim::Board board;
  g_ticks.clear();
  uint32_t raw = 0, irq_status = 0;
  size_t while_masked = 0;
  sim::Cycles enabled_at = 0;
  on_cpu(board, [&] {
    install_slot(2, kSrcTimer0, isr_timer0_once);
    T0PR = 0;
    T0MR0 = 1000;
    T0MCR = 1;  // interrupt on match 0
    T0TCR = 1;
    delay_ms(5);
    raw = VICRawIntr;
    irq_status = VICIRQStatus;
    while_masked = g_ticks.size();
    enabled_at = sim::Board::current().now();
    VICIntEnable = kBit(kSrcTimer0);
    const uint32_t pins = IOPIN0;
    (void)pins;
  });
  EXPECT_EQ(while_masked, 0u);
  EXPECT_TRUE(raw & kBit(kSrcTimer0)) << "asserted";
  EXPECT_EQ(irq_status & kBit(kSrcTimer0), 0u) << "but not presented while disabled";
  ASSERT_EQ(g_ticks.size(), 1u);
  EXPECT_LE(g_ticks[0] - enabled_at, 16u) << "taken right after the enable";
  EXPECT_GE(board.vic().longest_held_off(kSrcTimer0), sim::ms(5) - 1100);
}


TEST(Timer0, TicksEvery1201Times5001Cycles) {
  for (bool fast_forward : {true, false}) {
    sim::BoardOptions options;
    options.fast_forward = fast_forward;
    sim::Board board(options);
    g_ticks.clear();
    sim::Cycles started = 0;
    on_cpu(board, [&] {
      start_timer0_tick();
      started = sim::Board::current().now();
      spin_until([] { return g_ticks.size() >= 3; }, 4 * kTick + started);
    });
    ASSERT_EQ(g_ticks.size(), 3u) << "fast forward " << fast_forward;
    EXPECT_NEAR(static_cast<double>(g_ticks[0] - started), static_cast<double>(kFirstTick), 64.0);
    for (size_t i = 1; i < g_ticks.size(); ++i) {
      EXPECT_NEAR(static_cast<double>(g_ticks[i] - g_ticks[i - 1]), static_cast<double>(kTick),
                  16.0)
          << "tick " << i << ", fast forward " << fast_forward;
    }
  }
}

TEST(Idle, SleepsUntilTheNextEnabledInterrupt) {
  sim::Board board;
  g_ticks.clear();
  // A byte arrives on UART1 first, but its source is not enabled in the VIC: it must not
  // wake the processor.
  board.after(sim::ms(20), [&] { board.uart1().line_receive('x', 4800); });
  sim::Cycles started = 0, woke = 0;
  on_cpu(board, [&] {
    VPBDIV = 1;
    init_serial1(4800);
    U1FCR = 1;
    U1IER = 1;
    install_slot(0, kSrcUart1, isr_uart1_soft);
    start_timer0_tick();
    started = sim::Board::current().now();
    PCON = 1;
    woke = sim::Board::current().now();
  });
  ASSERT_EQ(g_ticks.size(), 1u);
  EXPECT_GE(woke, g_ticks[0]) << "the handler runs before the idle write returns";
  EXPECT_NEAR(static_cast<double>(woke - started), static_cast<double>(kFirstTick), 64.0);
  EXPECT_TRUE(board.vic().line(kSrcUart1)) << "the UART1 byte is waiting, unserved";
}

// ---- UART1 receive FIFO ----

std::string g_rx;
uint32_t g_lsr_seen;
void isr_uart1_rx() {
  uint32_t lsr;
  while ((lsr = U1LSR) & 1u) {
    g_lsr_seen |= lsr;
    g_rx.push_back(static_cast<char>(U1RBR));
  }
  g_lsr_seen |= lsr;
  VICVectAddr = 0;
}

TEST(Uart1, ReceiveFifoOverrunsWhileItsInterruptStaysMasked) {
  struct Case {
    const char *legend;
    int masked_chars;  // how long the source stays disabled, in character times
    size_t received;
    uint64_t lost;
  };
  const Case cases[] = {
      {"never masked: every byte", 0, 20, 0},
      {"masked for 10 characters: the FIFO holds them", 10, 20, 0},
      {"masked for all 20: 16 kept, 4 lost", 24, 16, 4},
  };
  std::string sent;
  for (int i = 0; i < 20; ++i) sent.push_back(static_cast<char>('A' + i));
  for (const auto &c : cases) {
    sim::Board board;
    g_rx.clear();
    g_lsr_seen = 0;
    const sim::Cycles t0 = board.now() + sim::ms(1);
    for (int i = 0; i < 20; ++i) {
      board.at(t0 + static_cast<sim::Cycles>(i + 1) * kChar4800,
               [&board, b = sent[i]] { board.uart1().line_receive(static_cast<uint8_t>(b), 4800); });
    }
    on_cpu(board, [&] {
      VPBDIV = 1;
      init_serial1(4800);
      U1FCR = U1IIR & 0x3F;  // as the bring-up does: FIFO on, trigger at one character
      U1IER = 1;
      install_slot(0, kSrcUart1, isr_uart1_rx);
      if (c.masked_chars == 0) VICIntEnable = kBit(kSrcUart1);
      spin_until([] { return false; }, t0 + static_cast<sim::Cycles>(c.masked_chars) * kChar4800 + 100);
      VICIntEnable = kBit(kSrcUart1);
      spin_until([] { return false; }, t0 + 26 * kChar4800);
    });
    EXPECT_EQ(g_rx, sent.substr(0, c.received)) << c.legend;
    EXPECT_EQ(board.uart1().overrun_bytes(), c.lost) << c.legend;
    EXPECT_EQ((g_lsr_seen >> 1) & 1u, c.lost ? 1u : 0u) << c.legend << ": LSR overrun error bit";
    EXPECT_EQ(board.uart1().received_bytes(), 20u) << c.legend;
  }
}

}  // namespace
