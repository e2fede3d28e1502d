// The simulated card's protocol as the command-level routines see it, its power cut and its
// counters.
#include <cstring>

#include "card_fixture.h"
#include "sim/chip/spi0.h"
#include "firmware/board/lpc214x.h"

namespace {

using sdtest::CardTest;
using sdtest::pattern;

class ModelTest : public CardTest {
 protected:
  ModelTest() { EXPECT_EQ(init(), 1); }
  uint8_t command(uint8_t index, uint32_t arg) {
    uint8_t r1 = 0;
    fw([&] {
      sd_raw_select();
      r1 = sd_raw_send_command(index, arg);
      sd_raw_deselect();
    });
    return r1;
  }
  // A raw six-byte frame, then up to 10 bytes for the answer.
  uint8_t frame(std::initializer_list<uint8_t> bytes) {
    uint8_t r1 = 0xFF;
    fw([&] {
      sd_raw_select();
      sd_raw_exchange(0xFF);
      for (uint8_t b : bytes) sd_raw_exchange(b);
      for (int i = 0; i < 10 && r1 == 0xFF; ++i) r1 = sd_raw_exchange(0xFF);
      sd_raw_deselect();
    });
    return r1;
  }
};

TEST_F(ModelTest, AnswersEachCommandAsACardWould) {
  const uint32_t cap = card_->capacity();
  struct Case {
    const char *legend;
    uint8_t index;
    uint32_t arg;
    uint8_t r1;
  };
  const Case ready[] = {
      {"read, aligned", 17, 1024, 0x00},
      {"read, misaligned: address error", 17, 100, 0x20},
      {"read past the end: parameter error", 17, cap, 0x40},
      {"write of the last block", 24, cap - 512, 0x00},
      {"write past the end", 24, cap, 0x40},
      {"block length 512", 16, 512, 0x00},
      {"block length 1024: parameter error", 16, 1024, 0x40},
      {"CMD8 unknown to this card", 8, 0x1AA, 0x04},
      {"CMD55 unknown to this card", 55, 0, 0x04},
      {"CMD0 back to idle", 0, 0, 0x01},
      {"idle: reads refused", 17, 0, 0x05},
      {"idle: CMD1 still idle", 1, 0, 0x01},
  };
  for (const auto &tc : ready) {
    SCOPED_TRACE(tc.legend);
    EXPECT_EQ(command(tc.index, tc.arg), tc.r1);
  }
  // CRC checked on CMD0 only.
  EXPECT_EQ(frame({0x40, 0, 0, 0, 0, 0x01}), 0x09);
  EXPECT_EQ(frame({0x41, 0, 0, 0, 0, 0x01}), 0x01) << "CMD1 with a wrong CRC is taken";
  EXPECT_EQ(command(1, 0), 0x00) << "ready after its two idle answers";

  // A card just powered is in SD mode: nothing answers on MISO until a good CMD0.
  card_->power_cycle();
  EXPECT_EQ(command(17, 0), 0xFF);
  EXPECT_EQ(frame({0x40, 0, 0, 0, 0, 0x01}), 0xFF);
  EXPECT_EQ(command(0, 0), 0x01);
}

TEST_F(ModelTest, ResponseDelaysWithinTheSpecificationAreServed) {
  for (int ncr : {1, 8}) {
    SCOPED_TRACE(ncr);
    card_->timing().ncr_bytes = ncr;
    card_->timing().read_access = sim::ms(50);
    card_->power_cycle();
    EXPECT_EQ(init(), 1);
    uint8_t b[2];
    uint8_t ok = 0;
    fw([&] { ok = sd_raw_read(70000, b, 2); });
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(b[0], 0);  // a blank image reads zeros
  }
}

TEST_F(ModelTest, BlockRoutinesBypassTheCache) {
  uint8_t data[512], back[512];
  for (size_t i = 0; i < sizeof data; ++i) data[i] = static_cast<uint8_t>(i ^ 0x5C);
  uint8_t ok = 0;
  card_->clear_log();
  fw([&] { ok = sd_raw_write_block(8192, data); });
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(image(8192, 512), std::vector<uint8_t>(data, data + 512));
  fw([&] { ok = sd_raw_read_block(8192, back); });
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(std::memcmp(back, data, 512), 0);
  EXPECT_EQ(card_->count(24), 1u);
  EXPECT_EQ(card_->count(17), 1u);

  card_->fail_writes(1);
  fw([&] { ok = sd_raw_write_block(8704, data); });
  EXPECT_EQ(ok, 0) << "a write error in the data response";
  EXPECT_EQ(image(8704, 1)[0], 0);
  fw([&] { ok = sd_raw_read_block(100, back); });
  EXPECT_EQ(ok, 0) << "misaligned";
  EXPECT_FALSE(card_selected());
}

TEST_F(ModelTest, DeselectingMidBlockStoresNothing) {
  uint8_t r1 = 0xFF, next = 0xFF;
  fw([&] {
    sd_raw_select();
    r1 = sd_raw_send_command(24, 4096);
    sd_raw_exchange(0xFE);
    for (int i = 0; i < 100; ++i) sd_raw_exchange(0xAB);
    sd_raw_deselect();
    sd_raw_select();
    next = sd_raw_send_command(16, 512);
    sd_raw_deselect();
  });
  EXPECT_EQ(r1, 0);
  EXPECT_EQ(next, 0) << "the card takes the next command";
  EXPECT_EQ(image(4096, 1)[0], 0);
  EXPECT_EQ(card_->writes_accepted(), 0u);
}

// Mid-block, on the byte's quick path: a change of PINSEL0 or of the frame reaches the very
// next byte (no byte for the card, MISO high, the fault reported), and the block goes on
// where it stopped once the setting is back.
TEST_F(ModelTest, APinselOrFrameChangeMidBlockReachesTheNextByte) {
  struct Case {
    const char *legend;
    bool pinsel;       // take SCK0/MISO0/MOSI0 away; else write S0SPCR
    uint32_t spcr;     // the frame while it lasts
    const char *diag;  // what the board reports
  };
  const Case cases[] = {
      {"SPI0's pins given to GPIO", true, 0, "not selected in PINSEL0"},
      {"mode 1", false, 0x28, "SPI mode 1"},
      {"least significant bit first", false, 0x78, "LSB first"},
  };
  fill_pattern(8192, 512);
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.legend);
    const size_t diags = board_.diagnostics().size();
    uint64_t bytes_before = 0, bytes_during = 0;
    uint8_t before[4] = {}, during = 0, after[4] = {};
    uint8_t token = 0;
    fw([&] {
      sd_raw_select();
      sd_raw_send_command(17, 8192);
      for (int i = 0; i < 2000 && token != 0xFE; ++i) token = sd_raw_exchange(0xFF);
      for (uint8_t &b : before) b = sd_raw_exchange(0xFF);
      const uint32_t sel = PINSEL0, spcr = S0SPCR;
      if (tc.pinsel)
        PINSEL0 = sel & ~(0x3Fu << 8);
      else
        S0SPCR = tc.spcr;
      bytes_before = board_.counter("sd.bytes");
      during = sd_raw_exchange(0xFF);
      bytes_during = board_.counter("sd.bytes");
      PINSEL0 = sel;
      S0SPCR = spcr;
      for (uint8_t &b : after) b = sd_raw_exchange(0xFF);
      sd_raw_deselect();
    });
    ASSERT_EQ(token, 0xFE);
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(before[i], pattern(8192 + i));
      EXPECT_EQ(after[i], pattern(8196 + i)) << "the card missed no byte and took none extra";
    }
    EXPECT_EQ(during, 0xFF);
    EXPECT_EQ(bytes_during, bytes_before) << "the card saw no byte";
    ASSERT_GT(board_.diagnostics().size(), diags);
    EXPECT_NE(board_.diagnostics()[diags].text.find(tc.diag), std::string::npos) << board_.diagnostics()[diags].text;
  }
}

// Between two firmware calls, mid-block (the byte's quick forms carry the block from one
// byte to the next): what the harness changes on the board reaches the very next byte.
TEST_F(ModelTest, AHarnessChangeBetweenCallsMidBlockReachesTheNextByte) {
  // A second device on SPI0, chip select P0.20, selected only while the harness drives it.
  struct Other : sim::SpiDevice {
    int bytes = 0;
    uint8_t spi_exchange(uint8_t, const sim::SpiFrame &) override {
      ++bytes;
      return 0x0F;
    }
  } other;
  const sim::Pin other_cs = sim::P0(20);
  board_.pins().set_default(other_cs, true);
  board_.spi0().attach(&other, other_cs);
  enum class Change { None, CardOut, OtherSelected };
  struct Case {
    const char *legend;
    Change change;
    uint8_t expected;  // the next byte
    uint64_t to_card;  // bytes the card counts for it
    const char *diag;  // what the board reports, if anything
  };
  const Case cases[] = {
      {"nothing", Change::None, pattern(8196), 1, nullptr},
      {"the card taken out", Change::CardOut, 0xFF, 0, nullptr},
      {"another device selected too", Change::OtherSelected, static_cast<uint8_t>(pattern(8196) & 0x0F), 1,
       "two chip selects low"},
  };
  fill_pattern(8192, 512);
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.legend);
    ASSERT_EQ(init(), 1);
    uint8_t token = 0, before[4] = {};
    fw([&] {
      sd_raw_select();
      sd_raw_send_command(17, 8192);
      for (int i = 0; i < 2000 && token != 0xFE; ++i) token = sd_raw_exchange(0xFF);
      for (uint8_t &b : before) b = sd_raw_exchange(0xFF);
    });
    ASSERT_EQ(token, 0xFE);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(before[i], pattern(8192 + i));
    if (tc.change == Change::CardOut) card_->set_present(false);
    if (tc.change == Change::OtherSelected) board_.pins().drive(other_cs, &other, sim::Drive::Low);
    const size_t diags = board_.diagnostics().size();
    const uint64_t card_bytes = board_.counter("sd.bytes");
    const int other_bytes = other.bytes;
    uint8_t next = 0;
    uint64_t to_card = 0;
    int to_other = 0;
    fw([&] {
      next = sd_raw_exchange(0xFF);
      to_card = board_.counter("sd.bytes") - card_bytes;
      to_other = other.bytes - other_bytes;
      sd_raw_deselect();
    });
    EXPECT_EQ(next, tc.expected);
    EXPECT_EQ(to_card, tc.to_card);
    EXPECT_EQ(to_other, tc.change == Change::OtherSelected ? 1 : 0);
    if (tc.diag) {
      ASSERT_GT(board_.diagnostics().size(), diags);
      EXPECT_NE(board_.diagnostics()[diags].text.find(tc.diag), std::string::npos);
    }
    board_.pins().drive(other_cs, &other, sim::Drive::Release);
    card_->set_present(true);
  }
  board_.spi0().detach(&other);
}

TEST_F(ModelTest, PowerCutAfterTheNthBlockKeepsExactlyThoseBlocks) {
  fill_pattern(4096, 3 * 512);
  std::vector<uint8_t> data(3 * 512, 0xEE);
  card_->power_cut_after_writes(2);
  const bool finished = board_.call([&] {
    sd_raw_write(4096, data.data(), static_cast<uint16_t>(data.size()));
    sd_raw_sync();
  });
  EXPECT_FALSE(finished);
  EXPECT_EQ(image(4096, 1024), std::vector<uint8_t>(1024, 0xEE));
  EXPECT_EQ(image(5120, 1)[0], pattern(5120));
  // Power back: the card starts afresh in SD mode and the firmware brings it up again.
  board_.power_off();
  EXPECT_EQ(init(), 1);
}

TEST_F(ModelTest, APowerCutDuringABlockWriteLeavesItTorn) {
  fill_pattern(4096, 3 * 512);
  std::vector<uint8_t> data(3 * 512, 0xEE);
  card_->power_cut_after_writes(2, 100);
  const bool finished = board_.call([&] {
    sd_raw_write(4096, data.data(), static_cast<uint16_t>(data.size()));
    sd_raw_sync();
  });
  EXPECT_FALSE(finished);
  EXPECT_EQ(card_->writes_accepted(), 1u) << "the torn block is never acknowledged";
  EXPECT_EQ(image(4096, 512), std::vector<uint8_t>(512, 0xEE));
  EXPECT_EQ(image(4608, 100), std::vector<uint8_t>(100, 0xEE));
  EXPECT_EQ(image(4708, 1)[0], pattern(4708));
  EXPECT_EQ(image(5119, 1)[0], pattern(5119));
  board_.power_off();
  EXPECT_EQ(init(), 1);
}

TEST_F(ModelTest, CountsCommandsBlocksAndBusyTime) {
  // Counters accumulate from the board's start: take differences.
  const uint64_t cmd17 = board_.counter("sd.cmd17"), reads = board_.counter("sd.block_reads");
  const uint64_t writes = board_.counter("sd.block_writes"), busy = board_.counter("sd.busy_cycles");
  uint8_t b[4] = {1, 2, 3, 4};
  uint8_t ok = 0;
  fw([&] { ok = sd_raw_write(1000, b, 4) && sd_raw_sync() && sd_raw_read(3000, b, 4); });
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(board_.counter("sd.cmd17") - cmd17, 2u);  // load of block 512, then block 2560
  EXPECT_EQ(board_.counter("sd.block_reads") - reads, 2u);
  EXPECT_EQ(board_.counter("sd.block_writes") - writes, 1u);
  EXPECT_EQ(board_.counter("sd.busy_cycles") - busy, sim::us(1500));
  EXPECT_EQ(board_.counter("sd.cmd0"), 1u);
}

// A block's bytes reach sd.bytes late on SPI0's quick path: a read in the middle of the
// block, from the firmware's side or between calls, still sees every one.
TEST_F(ModelTest, CountsEveryByteWhereverTheCountIsRead) {
  uint64_t start = 0, mid = 0;
  uint8_t token = 0;
  fw([&] {
    sd_raw_select();
    sd_raw_send_command(17, 0);
    for (int i = 0; i < 2000 && token != 0xFE; ++i) token = sd_raw_exchange(0xFF);
    start = board_.counter("sd.bytes");
    for (int i = 0; i < 100; ++i) sd_raw_exchange(0xFF);
    mid = board_.counter("sd.bytes");
    for (int i = 0; i < 200; ++i) sd_raw_exchange(0xFF);
  });
  ASSERT_EQ(token, 0xFE);
  EXPECT_EQ(mid - start, 100u);
  EXPECT_EQ(board_.counter("sd.bytes") - start, 300u);
  fw([&] {
    for (int i = 0; i < 214; ++i) sd_raw_exchange(0xFF);  // the block's rest and its CRC
    sd_raw_deselect();
  });
}

}  // namespace

namespace {

// The card's presence pull-up is weak: selecting the card is not a fight on P0.7.
class PresenceTest : public sdtest::CardTest {};

TEST_F(PresenceTest, SelectingThePresentCardRaisesNoDiagnostic) {
  EXPECT_EQ(init(), 1);
  EXPECT_TRUE(board_.diagnostics().empty()) << board_.diagnostics().front().text;
  fw([] { IODIR0 = 0; });
  EXPECT_TRUE(board_.pins().level(sim::P0(7)));  // present, seen while P0.7 is an input
}

// A long trip's commands: the log keeps the latest ones only, and the card goes on answering.
TEST_F(ModelTest, TheCommandLogKeepsTheLatestCommands) {
  const size_t cap = sim::SdCard::kLogCommands;
  card_->clear_log();
  fw([&] {
    sd_raw_select();
    for (size_t i = 0; i < cap + 100; ++i) sd_raw_send_command(16, 512);
    sd_raw_send_command(13, 7);
    sd_raw_deselect();
  });
  const auto &log = card_->log();
  ASSERT_EQ(log.size(), cap);
  EXPECT_EQ(log.back().index, 13);
  EXPECT_EQ(log.back().arg, 7u);
  EXPECT_EQ(card_->count(16), cap - 1);
  EXPECT_LE(log.front().at, log.back().at);
}

}  // namespace
