// Board services on the simulated board: ADC1, the delay, the heap break and the heap, and
// the watchdog reset.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "board/board.h"
#include "board/lpc214x.h"
#include "board/syscalls.h"
#include "console/rprintf.h"
#include "console/serial.h"
#include "fixture.h"
#include "sim/chip/adc1.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

extern "C" void *fw_malloc(size_t n) noexcept;
extern "C" void fw_free(void *p) noexcept;

using foundation_test::kChar4800;
using foundation_test::on_cpu;

namespace {

void *const kSbrkFailed = reinterpret_cast<void *>(-1);

TEST(Adc1, BatteryChannelFromZeroToFullScale) {
  struct Case {
    const char *legend;
    double volts;
    int expected;
  };
  const Case cases[] = {
      {"0 V", 0.0, 0},
      {"full reference", sim::Adc1::kVref, 1023},
      {"above the reference clips", 4.0, 1023},
      {"half the reference", sim::Adc1::kVref / 2, 511},
  };
  sim::Board board;
  for (const auto &c : cases) {
    board.adc1().set_input(4, [v = c.volts] { return v; });
    int value = -1;
    const sim::Cycles t0 = board.now();
    on_cpu(board, [&] { value = get_adc_1(16); });
    EXPECT_NEAR(value, c.expected, c.expected == 511 ? 1 : 0) << c.legend;
    // 11 clocks of 4 MHz (60 MHz / 15) at the least.
    EXPECT_GE(board.now() - t0, 11u * 15u) << c.legend;
  }
  EXPECT_EQ(board.adc1().conversions(), 4u);
}

TEST(Delay, UnitsOfSimulatedTime) {
  sim::Board board;
  for (int n : {0, -3, 1, 7, 250}) {
    const sim::Cycles t0 = board.now();
    on_cpu(board, [n] { delay_ms(n); });
    const sim::Cycles expected = n > 0 ? static_cast<sim::Cycles>(n) * board.options().delay_unit_cycles : 0;
    EXPECT_EQ(board.now() - t0, expected) << "delay_ms(" << n << ")";
  }
}

TEST(Itoa, DecimalDigitsTurnedAround) {
  struct Case {
    int n;
    const char *text;
  };
  for (const Case &c : {Case{0, "0"}, Case{7, "7"}, Case{10, "10"}, Case{4711, "4711"},
                        Case{2147483647, "2147483647"}}) {
    char s[12] = "xxxxxxxxxxx";
    itoa(c.n, s);
    EXPECT_STREQ(s, c.text);
  }
  char even[] = "abcd", odd[] = "abc", none[] = "";
  reverse(even);
  reverse(odd);
  reverse(none);
  EXPECT_STREQ(even, "dcba");
  EXPECT_STREQ(odd, "cba");
  EXPECT_STREQ(none, "");
}

TEST(HeapBreak, BoundedByTheEndOfRam) {
  sim::Board board;
  on_cpu(board, [] {
    char *start = static_cast<char *>(_sbrk_r(nullptr, 0));
    ASSERT_NE(start, kSbrkFailed);
    EXPECT_EQ(_sbrk_r(nullptr, 100), start);
    EXPECT_EQ(_sbrk_r(nullptr, 0), start + 100);
    EXPECT_EQ(_sbrk_r(nullptr, -100), start + 100);
    // Below the start of the heap: refused, nothing moves.
    EXPECT_EQ(_sbrk_r(nullptr, -1), kSbrkFailed);
    EXPECT_EQ(_sbrk_r(nullptr, PTRDIFF_MIN), kSbrkFailed);
    // The whole heap, and not a byte more.
    EXPECT_EQ(_sbrk_r(nullptr, kHostHeapBytes + 1), kSbrkFailed);
    EXPECT_EQ(_sbrk_r(nullptr, PTRDIFF_MAX), kSbrkFailed);
    EXPECT_EQ(_sbrk_r(nullptr, kHostHeapBytes), start);
    EXPECT_EQ(_sbrk_r(nullptr, 1), kSbrkFailed);
    EXPECT_EQ(_sbrk_r(nullptr, 0), start + kHostHeapBytes);
  });
}

TEST(Heap, FirstFitWithCoalescingWithinTheBreak) {
  sim::Board board;
  on_cpu(board, [] {
    EXPECT_EQ(fw_malloc(kHostHeapBytes + 1), nullptr);
    EXPECT_EQ(fw_malloc(SIZE_MAX), nullptr);

    // Fill the heap with 1000-byte blocks until it refuses.
    std::vector<char *> blocks;
    while (char *p = static_cast<char *>(fw_malloc(1000))) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
      for (char *b : blocks) EXPECT_TRUE(p >= b + 1000 || p + 1000 <= b) << "blocks overlap";
      p[0] = 'a';
      p[999] = 'z';
      blocks.push_back(p);
      ASSERT_LE(blocks.size(), kHostHeapBytes / 1000);
    }
    ASSERT_GE(blocks.size(), kHostHeapBytes / 1016 - 1);
    EXPECT_EQ(_sbrk_r(nullptr, 1), kSbrkFailed) << "the allocator stops at the end of RAM";

    // First fit: a freed block is reused by a request that fits in it.
    fw_free(blocks[3]);
    char *again = static_cast<char *>(fw_malloc(900));
    EXPECT_EQ(again, blocks[3]);
    fw_free(again);

    // Neighbours freed in any order merge into one block.
    fw_free(blocks[2]);
    fw_free(blocks[4]);
    fw_free(blocks[3]);  // a second free of the same block is ignored
    char *big = static_cast<char *>(fw_malloc(3000));
    EXPECT_EQ(big, blocks[2]) << "three freed neighbours hold 3000 bytes";

    // Everything freed: one block of almost the whole heap fits again.
    fw_free(big);
    for (size_t i = 0; i < blocks.size(); ++i) {
      if (i < 2 || i > 4) fw_free(blocks[i]);
    }
    char *all = static_cast<char *>(fw_malloc(kHostHeapBytes - 64));
    EXPECT_EQ(all, blocks[0]);
    fw_free(all);
    fw_free(nullptr);
    int on_stack = 0;
    fw_free(&on_stack);  // not from this heap: ignored
    EXPECT_NE(fw_malloc(10), nullptr);
  });
}

#if defined(__SANITIZE_ADDRESS__)
TEST(Heap, OverrunsArePoisonedUnderAsan) {
  sim::Board board;
  on_cpu(board, [] {
    char *p = static_cast<char *>(fw_malloc(24));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(__asan_region_is_poisoned(p, 24), nullptr);
    EXPECT_TRUE(__asan_address_is_poisoned(p + 24));
    EXPECT_TRUE(__asan_address_is_poisoned(p - 1)) << "its header";
    char *q = static_cast<char *>(fw_malloc(32));
    char *r = static_cast<char *>(fw_malloc(32));
    ASSERT_EQ(r, q + 48);
    EXPECT_TRUE(__asan_address_is_poisoned(q + 32)) << "the next block's header";
    fw_free(p);
    EXPECT_TRUE(__asan_address_is_poisoned(p)) << "freed";
  });
}
#endif

// ---- reset() through the watchdog ----

// A device on UART1 that counts every byte the chip sends and answers "?" with its count.
class CountingDevice : public sim::UartDevice {
 public:
  explicit CountingDevice(sim::Board &board) : board_(board) {}
  void uart_receive(uint8_t byte, uint32_t /*baud*/) override {
    ++count;
    if (byte == '?') {
      const uint8_t reply = static_cast<uint8_t>('0' + count);
      board_.after(sim::ms(1), [this, reply] { board_.uart1().line_receive(reply, 4800); });
    }
  }
  int count = 0;

 private:
  sim::Board &board_;
};

struct AfterReset {
  uint32_t pinsel0, t0pr, t0mr0, u1lcr, u1dll, vpbdiv, wdmod, vic_enable;
  void *brk;
  void *first_block;
  int reply;
};

CountingDevice *g_device;
int g_boots;
void *g_first_block_before;
AfterReset g_after;

void reset_entry() {
  ++g_boots;
  if (g_boots == 1) {
    VPBDIV = 1;
    rprintf_devopen(putc_serial1);
    init_serial1(4800);
    T0PR = 1200;
    T0MR0 = 5000;
    VICIntEnable = 1u << 4;
    g_first_block_before = fw_malloc(100);
    fw_malloc(200);
    rprintf("AB");
    // Let both bytes reach the device before the chip resets.
    foundation_test::spin_until([] { return g_device->count >= 2; }, sim::seconds(1));
    reset();
    for (;;) {
      const uint32_t pins = IOPIN0;
      (void)pins;
    }
  }
  g_after.pinsel0 = PINSEL0;
  g_after.t0pr = T0PR;
  g_after.t0mr0 = T0MR0;
  g_after.u1lcr = U1LCR;
  U1LCR = 0x80;
  g_after.u1dll = U1DLL;
  U1LCR = 0;
  g_after.vpbdiv = VPBDIV;
  g_after.wdmod = WDMOD;
  g_after.vic_enable = VICIntEnable;
  g_after.brk = _sbrk_r(nullptr, 0);
  g_after.first_block = fw_malloc(100);
  // The console's output routine was firmware RAM: after the reset it is empty again.
  rprintf("lost");
  VPBDIV = 1;
  init_serial1(4800);
  putc_serial1('?');
  g_after.reply = getc1();
  for (;;) PCON = 1;  // idle; nothing is enabled
}

TEST(Reset, RestartsWithFreshRamAndRegistersWhileDevicesKeepTheirState) {
  sim::Board board;
  CountingDevice device(board);
  board.uart1().attach(&device);
  g_device = &device;
  g_boots = 0;
  g_after = {};

  void *heap_start = nullptr;
  ASSERT_TRUE(board.call([&] { heap_start = _sbrk_r(nullptr, 0); }));

  board.power_up(reset_entry);
  board.run_for(sim::ms(100));

  ASSERT_EQ(g_boots, 2) << board.halt_reason();
  EXPECT_EQ(board.counter("board.resets.watchdog"), 1u);
  EXPECT_FALSE(board.firmware_halted()) << board.halt_reason();
  // On-chip registers at their reset values.
  EXPECT_EQ(g_after.pinsel0, 0u);
  EXPECT_EQ(g_after.t0pr, 0u);
  EXPECT_EQ(g_after.t0mr0, 0u);
  EXPECT_EQ(g_after.u1lcr, 0u);
  EXPECT_EQ(g_after.u1dll, 1u);
  EXPECT_EQ(g_after.vpbdiv, 1u) << "as the boot code leaves it";
  EXPECT_EQ(g_after.wdmod & 1u, 0u) << "the watchdog is off after its reset";
  EXPECT_EQ(g_after.vic_enable, 0u);
  // Firmware RAM fresh: the heap starts again where it first began.
  EXPECT_EQ(g_after.brk, heap_start);
  EXPECT_EQ(g_after.first_block, g_first_block_before);
  EXPECT_EQ(board.uart1().transcript(), "AB?") << "no output through the lost console routine";
  // The device kept counting across the chip's reset: A, B and ? make 3.
  EXPECT_EQ(device.count, 3);
  EXPECT_EQ(g_after.reply, '3');
}

}  // namespace
