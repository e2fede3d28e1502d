// The UART1 driver and the console's formatted print, on the simulated board.
#include <climits>
#include <cstdint>
#include <functional>
#include <string>

#include "board/lpc214x.h"
#include "console/rprintf.h"
#include "console/serial.h"
#include "fixture.h"

using foundation_test::kChar4800;
using foundation_test::on_cpu;

namespace {

// The print call is held in a closure because it must run later, on the simulated CPU, and not
// while the table is being built.
struct FormatCase {
  const char *legend;
  std::function<void()> print;
  std::string expected;  // the bytes on the line
};

// As the rows show, a directive is %, an optional fill flag (0 or space) with one width digit, an
// optional l or L, then the conversion. A digit is a width just after a fill flag: in "%5d|%d"
// with 7, the 5 is an unknown conversion printed as itself, "d|" is plain text, and 7 goes to the
// second directive. Width leaves out the sign, so "%05d" of -42 gives six characters.
const FormatCase kFormats[] = {
    {"negative decimal", [] { rprintf("%d", -42); }, "-42"},
    {"zero fill counts digits, not the sign", [] { rprintf("%05d", -42); }, "-00042"},
    {"space fill", [] { rprintf("% 5d", 42); }, "   42"},
    {"width never cuts", [] { rprintf("%03d", 12345); }, "12345"},
    {"zero prints one digit", [] { rprintf("%d|%x|%u", 0, 0, 0); }, "0|0|0"},
    {"most negative value", [] { rprintf("%d", INT_MIN); }, "-2147483648"},
    {"i, D and I are d", [] { rprintf("%i %D %I", -1, 2, -3); }, "-1 2 -3"},
    {"unsigned maximum", [] { rprintf("%u %U", 4294967295u, 7u); }, "4294967295 7"},
    {"hex is upper case for x and X", [] { rprintf("%x %X", 255, 255); }, "FF FF"},
    {"hex all digits", [] { rprintf("%x", 0xDEADBEEFu); }, "DEADBEEF"},
    {"hex width 9 with zero fill", [] { rprintf("%09x", 0xDEADBEEFu); }, "0DEADBEEF"},
    {"text then zero-filled hex", [] { rprintf(" %02x", 5); }, " 05"},
    {"long hex, LF then CR", [] { rprintf("serial: 0x%08lx\n\r", 0xABCDul); },
     "serial: 0x0000ABCD\r\n\r"},
    {"L is long too", [] { rprintf("%Lx|%ld", 0xabul, -5l); }, "AB|-5"},
    {"a digit after % is no width: the argument goes on",
     [] { rprintf("%5d|%d", 7); }, "5d|7"},
    {"a fill flag without a digit gives width 0", [] { rprintf("% x", 10); }, "A"},
    {"a fill flag before a space: the space is the conversion",
     [] { rprintf("%0 5d", 3); }, " 5d"},
    {"doubled percent", [] { rprintf("100%%"); }, "100%"},
    {"fill flag then no conversion", [] { rprintf("%0z"); }, "z"},
    {"unknown conversion", [] { rprintf("<%q>"); }, "<q>"},
    {"characters are the low byte", [] { rprintf("%c%C", 'A', 0x142); }, "AB"},
    {"fill and width do not apply to c and s", [] { rprintf("%05c|%05s", 'x', "ab"); },
     "x|ab"},
    {"strings", [] { rprintf("%s=%S", "key", "value"); }, "key=value"},
    {"a line feed in a string gets its CR", [] { rprintf("%s", "a\nb"); }, "a\r\nb"},
    {"a line feed in the format gets its CR", [] { rprintf("one\ntwo\n"); },
     "one\r\ntwo\r\n"},
    {"a line feed as a character gets its CR", [] { rprintf("%c", '\n'); }, "\r\n"},
    {"mixed directives", [] { rprintf("t=%d,v=%04u,%s!", -7, 42u, "ok"); },
     "t=-7,v=0042,ok!"},
    {"format ends after %", [] { rprintf("ab%"); }, "ab"},
    {"format ends after the fill flag", [] { rprintf("ab%0"); }, "ab"},
    {"format ends after the width digit", [] { rprintf("ab% 7"); }, "ab"},
    {"format ends after l", [] { rprintf("ab%l"); }, "ab"},
    {"format ends after flag, width and l", [] { rprintf("ab%07l"); }, "ab"},
    {"empty format", [] { rprintf(""); }, ""},
};

// GoogleTest builds a new fixture for each TEST_F, so tests do not share a board, but repeated
// line_output calls within one test do.
class Console : public ::testing::Test {
 protected:
  void SetUp() override {
    on_cpu(board, [] {
      // Peripheral clock undivided at 60 MHz; the 781 in kChar4800 holds for this clock.
      VPBDIV = 1;
      rprintf_devopen(putc_serial1);
      init_serial1(4800);
    });
  }
  // What went out on UART1's line from `print`, once the last character has left.
  std::string line_output(const std::function<void()> &print) {
    // Drops the bytes of earlier calls on the same board, so the result holds this print's output
    // alone.
    board.uart1().clear_transcript();
    on_cpu(board, print);
    // The print can return with one character in the shift register and one in the holding
    // register, hence two character times, 2 x 124960 cycles.
    board.run_for(2 * kChar4800);
    return board.uart1().transcript();
  }
  sim::Board board;
};

TEST_F(Console, FormatsAsSpecifiedOnUart1) {
  // EXPECT rather than ASSERT, so a failing row is reported by its legend and the later rows still
  // run.
  for (const auto &c : kFormats) {
    EXPECT_EQ(line_output(c.print), c.expected) << c.legend;
  }
}

TEST_F(Console, SerialOutputRoutinesReturnTheirCharacter) {
  int r1 = 0;
  // The argument has a bit above the low byte: the return value must keep it (0x1C5), while the
  // line carries 0xC5.
  on_cpu(board, [&] { r1 = putc_serial1(0x1C5); });
  EXPECT_EQ(r1, 0x1C5);
  board.run_for(2 * kChar4800);
  EXPECT_EQ(board.uart1().transcript(), "\xC5");
}

// Capture without a UART: only the delay units of rprintf take simulated time.
std::string captured;
// Returns its character as putc_serial1 does. Line feeds arrive here with their CR already in
// front, so rprintf adds it and not the output routine.
int capture(int c) {
  captured.push_back(static_cast<char>(c));
  return c;
}

TEST(RprintfTiming, OneDelayUnitAtTheStartAndAfterEachDirective) {
  struct Case {
    const char *legend;
    std::function<void()> print;
    // One for the start plus one for each finished directive: "%d-%d" gives 1 + 2 = 3, while "a%"
    // ends inside its directive and stays at 1.
    int units;
  };
  const Case cases[] = {
      {"plain text", [] { rprintf("hello\n"); }, 1},
      {"empty", [] { rprintf(""); }, 1},
      {"two directives", [] { rprintf("%d-%d", 1, 2); }, 3},
      {"directive at the end", [] { rprintf("x=%s", "y"); }, 2},
      {"a digit after % is a directive of its own", [] { rprintf("%5d"); }, 2},
      {"an unfinished directive stops at once", [] { rprintf("a%"); }, 1},
      {"an unfinished directive after a finished one", [] { rprintf("%c%0", 'c'); }, 2},
  };
  sim::Board board;
  // Set once for the whole table; captured is not cleared between rows, so the final comparison is
  // their output joined in order.
  ASSERT_TRUE(board.call([] { rprintf_devopen(capture); }));
  for (const auto &c : cases) {
    const sim::Cycles t0 = board.now();
    ASSERT_TRUE(board.call(c.print));
    // Exact equality works because capture touches no register and polls nothing, leaving the
    // delay units as the elapsed time.
    EXPECT_EQ(board.now() - t0, static_cast<sim::Cycles>(c.units) * board.options().delay_unit_cycles)
        << c.legend;
  }
  EXPECT_EQ(captured, "hello\r\n1-2x=y5dac");
}

TEST(RprintfWithoutOutput, PrintsNothingBeforeDevopen) {
  sim::Board board;
  // The UART is fully set up here, so an empty transcript comes from the missing output routine
  // and not from a dead line.
  ASSERT_TRUE(board.call([] {
    VPBDIV = 1;
    init_serial1(4800);
    rprintf("lost %d\n", 1);
  }));
  board.run_for(2 * kChar4800);
  EXPECT_EQ(board.uart1().transcript(), "");
}

// 60000000 / (16 x 4800) is 781.25, and the fraction is dropped to give the divisor 781.
TEST(Uart1, DivisorFor4800Baud) {
  sim::Board board;
  uint32_t dlm = 0, dll = 0, lcr = 0, pinsel = 0;
  on_cpu(board, [&] {
    VPBDIV = 1;
    init_serial1(4800);
    // Must be read before the test writes U1LCR itself, or the check would see the test's own
    // value.
    lcr = U1LCR;
    pinsel = PINSEL0;
    // Bit 7 maps the divisor latches over the data and interrupt enable registers; the write of
    // 0x03 below maps those back.
    U1LCR = 0x83;  // divisor access
    dlm = U1DLM;
    dll = U1DLL;
    U1LCR = 0x03;
  });
  EXPECT_EQ(dlm, 3u);
  EXPECT_EQ(dll, 13u);  // 781 = 3 x 256 + 13
  EXPECT_EQ(lcr, 0x03u) << "8N1, divisor access off";
  // PINSEL0 has two bits per pin, so P0.8 is bits 16-17 and P0.9 bits 18-19; 01 in both reads as
  // 0x5.
  EXPECT_EQ((pinsel >> 16) & 0xF, 0x5u) << "P0.8 TxD1, P0.9 RxD1";
  EXPECT_EQ(board.uart1().baud(), 60'000'000u / (16 * 781));
  EXPECT_EQ(board.uart1().char_cycles(), kChar4800);
}

TEST(Uart1, ACharacterTakesTenBitTimes) {
  sim::Board board;
  foundation_test::LineRecorder gps(board);
  board.uart1().attach(&gps);
  sim::Cycles written = 0;
  on_cpu(board, [&] {
    VPBDIV = 1;
    init_serial1(4800);
    putc_serial1('U');
    // Taken after the first write and before the second, which may wait.
    written = sim::Board::current().now();
    putc_serial1('V');  // waits for the holding register, not for the line
    // Waits about one frame, until U has left the line and V has moved from the holding register
    // to the shift register.
    putc_serial1('W');
  });
  board.run_for(4 * kChar4800);
  ASSERT_EQ(gps.bytes, "UVW");
  // The first character leaves the line one frame after its write, the others follow
  // back to back.
  EXPECT_NEAR(static_cast<double>(gps.times[0] - written), static_cast<double>(kChar4800), 64.0);
  // Exact, unlike the first interval: the next character is already waiting when the line falls
  // free, so no CPU time enters.
  EXPECT_EQ(gps.times[1] - gps.times[0], kChar4800);
  EXPECT_EQ(gps.times[2] - gps.times[1], kChar4800);
  // The rate the divisor really gives, 60000000 / 12496 rounded down, not the nominal 4800.
  EXPECT_EQ(gps.bauds[0], 4801u);
}

}  // namespace
