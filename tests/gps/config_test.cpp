// The receiver configuration sentences, byte for byte as they leave UART1.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "gps/gps.h"
#include "gps_board.h"

namespace {

// One configuration call and the full sentence or sentences it must send, with checksum and line
// ending.
struct ConfigCase {
  const char *legend;
  std::function<void()> call;
  std::string bytes;
};

// The checksum is the XOR of the characters between $ and *. These bodies differ in the message
// digit alone, so going from 0 to 4 flips one bit and turns 24 into 20.
const std::string kDisableAll =
    "$PSRF103,0,00,0,01*24\r\n$PSRF103,1,00,0,01*25\r\n$PSRF103,2,00,0,01*26\r\n"
    "$PSRF103,3,00,0,01*27\r\n$PSRF103,4,00,0,01*20\r\n$PSRF103,5,00,0,01*21\r\n"
    "$PSRF103,6,00,0,01*22\r\n$PSRF103,7,00,0,01*23\r\n";

// Rates of different length check that the checksum follows the body: rate 255 instead of 0 turns
// 20 into 22, since the two 5s cancel and '0' becomes '2'.
const ConfigCase kCases[] = {
    {"disable_all_gps_msgs: messages 0 to 7 in order", disable_all_gps_msgs, kDisableAll},
    {"enable_waas: checksum digit above 9 is a letter", enable_waas, "$PSRF151,1*3F\r\n"},
    {"disable_waas", disable_waas, "$PSRF151,0*3E\r\n"},
    {"enable_gps_rmc_msgs(1)", [] { enable_gps_rmc_msgs(1); }, "$PSRF103,4,00,1,01*21\r\n"},
    {"enable_gps_rmc_msgs(0) is disable_gps_rmc_msgs", [] { enable_gps_rmc_msgs(0); },
     "$PSRF103,4,00,0,01*20\r\n"},
    {"disable_gps_rmc_msgs", disable_gps_rmc_msgs, "$PSRF103,4,00,0,01*20\r\n"},
    {"enable_gps_rmc_msgs(255): 19-character body", [] { enable_gps_rmc_msgs(255); },
     "$PSRF103,4,00,255,01*22\r\n"},
    {"enable_gps_gga_msgs(5)", [] { enable_gps_gga_msgs(5); }, "$PSRF103,0,00,5,01*21\r\n"},
    {"disable_gps_gga_msgs", disable_gps_gga_msgs, "$PSRF103,0,00,0,01*24\r\n"},
    {"longest body the arguments allow: 21 characters", [] { config_gps_msgs(255, 255); },
     "$PSRF103,255,00,255,01*24\r\n"},
    {"GPS_init_strings: the stored block up to its NUL", GPS_init_strings,
     "$PSRF103,01,00,00,01*25\r\n$PSRF103,02,00,00,01*26\r\n$PSRF103,03,00,00,01*27\r\n"
     "$PSRF103,04,00,00,01*20\r\n$PSRF103,05,00,00,01*21\r\n$PSRF103,06,00,00,01*22\r\n"
     "$PSRF103,07,00,00,01*23\r\n$PSRF103,00,00,00,01*24\r\n$PSRF103,04,00,01,00*20\r\n"},
};

TEST(GpsConfig, ExactSentences) {
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.legend);
    // A new board for each row, so no row depends on the UART state left by the one before.
    sim::Board board;
    board.call([] { init_serial1(4800); });
    // Leaves just the bytes of the call under test in the transcript.
    board.uart1().clear_transcript();
    sim::Cycles start = board.now();
    board.call(c.call);
    // Measured before the extra run below, so that it covers the call alone. The shortest sentence
    // has 15 bytes, so the subtraction of 2 in the bound cannot wrap, and that row must take at
    // least 13 character times.
    sim::Cycles took = board.now() - start;
    board.run_for(sim::ms(10));  // the last character leaves the transmitter
    EXPECT_EQ(board.uart1().transcript(), c.bytes);
    // Blocking and polled: the call returns only once all but the last character or two
    // (holding register and shift register) have gone out at the line's rate.
    EXPECT_GE(took, (c.bytes.size() - 2) * board.uart1().char_cycles());
  }
  // Nine stored sentences of 25 characters each, line endings included; the string constructor
  // stops at the first NUL, so this also checks where the block ends.
  EXPECT_EQ(std::string(gps_init_string408).size(), 225u);
}

}  // namespace
