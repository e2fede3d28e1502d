// Sentence capture by the UART1 receive handler, bytes arriving on the simulated line at
// 4800 baud and each taken through the VIC; and the other three handlers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board/pins.h"
#include "gps_board.h"
#include "sim/chip/vic.h"
#include "sim/pins.h"

namespace {

using gps_test::feed;
using gps_test::start_capture;

struct CaptureCase {
  const char *legend;
  std::string bytes;
  bool complete;
  std::string sentence;  // gps_message[0, gps_message_size) when complete
};

const std::string k79(79, 'x');  // with its line feed, the longest line handed over

const CaptureCase kCases[] = {
    {"CR LF: both line-ending bytes counted", "$GPRMC,1\r\n", true, "$GPRMC,1\r\n"},
    {"line without $ handed over from the previous line feed", "MC,1\r\n", true, "MC,1\r\n"},
    {"$ mid-line discards what came before", "$GPGGA,12$GPRMC,1\r\n", true, "$GPRMC,1\r\n"},
    {"LF after LF: a sentence of size 1", "$GPRMC,1\r\n\n", true, "\n"},
    {"a byte after the line feed clears complete", "$GPRMC,1\r\n$", false, ""},
    {"80 bytes with the line feed fit", k79 + "\n", true, k79 + "\n"},
    {"81 bytes: the over-long line is not handed over", k79 + "y\n", false, ""},
    {"over-long line discarded up to the next $", k79 + "yyyy$GPRMC,2\r\n", true,
     "$GPRMC,2\r\n"},
    {"discarding ends at the line feed", k79 + "yy\nabc\n", true, "abc\n"},
    {"$ restarts a sentence that just completed", "$GPRMC,1\r\n$GPRMC,2\r\n", true,
     "$GPRMC,2\r\n"},
};

TEST(Capture, SentencesHandedOver) {
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.legend);
    sim::Board board;
    board.call(start_capture);
    feed(board, c.bytes);
    EXPECT_EQ(board.uart1().overrun_bytes(), 0u);
    ASSERT_EQ(gps_message_complete, c.complete ? 1 : 0);
    ASSERT_GE(gps_message_index, 0);
    ASSERT_LE(gps_message_index, kGpsMessageSize);
    if (c.complete) {
      EXPECT_EQ(gps_message_index, 0);
      ASSERT_EQ(gps_message_size, static_cast<int>(c.sentence.size()));
      EXPECT_EQ(std::string(gps_message, gps_message_size), c.sentence);
    }
  }
}

// A long run of bytes without a line feed never writes past the buffer (AddressSanitizer
// watches the global) and leaves the capture ready for the next sentence.
TEST(Capture, EndlessLineStaysInsideTheBuffer) {
  sim::Board board;
  board.call(start_capture);
  feed(board, std::string(300, 'z') + "$GPRMC,3\r\n");
  ASSERT_EQ(gps_message_complete, 1);
  EXPECT_EQ(std::string(gps_message, gps_message_size), "$GPRMC,3\r\n");
}

// P0.31 over the first 23 ticks of the real Timer0 (prescale 1200, match 5000, interrupt and
// reset on match): high from the first tick, low at the 11th and the 22nd for one tick.
TEST(Timer0Tick, LedPatternAndTickCount) {
  sim::Board board;
  std::vector<std::pair<sim::Cycles, bool>> changes;
  board.pins().on_change(sim::P0(31), [&](bool level) { changes.push_back({board.now(), level}); });
  const sim::Cycles tick = 1201 * 5001;
  board.call([] {
    IODIR0 = pins::kLed;
    VICIntSelect = 0;
    VICVectCntl2 = 0x24;
    VICVectAddr2 = reinterpret_cast<uintptr_t>(&ISR_Timer0);
    T0PR = 1200;
    T0TCR = 1;
    T0CTCR = 0;
    T0MCR = 3;
    T0MR0 = 5000;
    VICIntEnable = kVicTimer0;
  });
  sim::Cycles start = board.now();
  board.call([] { delay_ms(2350); });  // 23.5 ticks
  ASSERT_GE(board.now() - start, 23 * tick);
  ASSERT_LT(board.now() - start, 24 * tick);

  const std::vector<std::pair<int, bool>> expected = {
      {1, true}, {11, false}, {12, true}, {22, false}, {23, true}};
  ASSERT_EQ(changes.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(changes[i].second, expected[i].second);
    double ticks = static_cast<double>(changes[i].first - start) / tick;
    EXPECT_NEAR(ticks, expected[i].first, 0.01);
  }
  EXPECT_EQ(log_count, 23);
  EXPECT_EQ(read_sensors, 1);
  EXPECT_EQ(led_blink, 1);
}

// RTC and EINT2 only acknowledge their source: afterwards the VIC line is down (a handler
// that left it up would be entered again at once), and EINT2 is enabled again.
TEST(WakeHandlers, AcknowledgeTheirSource) {
  sim::Board board;
  board.call([] {
    VICIntSelect = 0;
    VICVectCntl1 = 0x2D;
    VICVectAddr1 = reinterpret_cast<uintptr_t>(&ISR_RTC);
    VICVectCntl3 = 0x30;
    VICVectAddr3 = reinterpret_cast<uintptr_t>(&ISR_EINT2);
    // RTC: a counter-increment interrupt every second.
    PREINT = 1830;
    PREFRAC = 1792;
    CIIR = 1;
    CCR = 1;
    // EINT2 on P0.15, rising edge.
    PINSEL0 = (PINSEL0 & ~(3u << 30)) | (2u << 30);
    EXTMODE = 4;
    EXTPOLAR = 4;
    EXTINT = 4;
    VICIntEnable = (1u << 13) | (1u << 16);
  });
  int dummy = 0;
  board.after(sim::ms(500), [&] { board.pins().drive(sim::P0(15), &dummy, sim::Drive::High); });
  board.call([] { delay_ms(2500); });
  EXPECT_FALSE(board.vic().line(13));
  EXPECT_FALSE(board.vic().line(16));
  EXPECT_TRUE(board.vic().enabled() & (1u << 16));
  uint32_t ilr = 0, extint = 0;
  board.call([&] {
    ilr = ILR;
    extint = EXTINT;
  });
  EXPECT_EQ(ilr & 3u, 0u);
  EXPECT_EQ(extint & 4u, 0u);
}

}  // namespace
