// The bulk-only transport against hosts that get it wrong: the thirteen cases of BOT 6.7,
// invalid CBWs, commands past the capacity, a command where data was due. Each answered
// as BOT and SCSI say, nothing read or written out of bounds, and the next good command is
// served.
#include <cstring>

#include "fixture.h"

namespace usb_test {
namespace {

using sim::UsbHandshake;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kBlocks = 1024;  // the 512 KiB card

Bytes read10(uint32_t lba, uint16_t n) {
  return {0x28, 0, uint8_t(lba >> 24), uint8_t(lba >> 16), uint8_t(lba >> 8), uint8_t(lba), 0, uint8_t(n >> 8), uint8_t(n), 0};
}
Bytes write10(uint32_t lba, uint16_t n) {
  Bytes c = read10(lba, n);
  c[0] = 0x2A;
  return c;
}
const Bytes kTestUnitReady = {0x00, 0, 0, 0, 0, 0};
const Bytes kInquiry = {0x12, 0, 0, 0, 36, 0};

class BotTest : public UsbCardFixture {
 protected:
  void SetUp() override {
    make_card(kBlocks * 512u);
    fill_pattern();
    start_disk();
  }
  void expect_next_command_served() {
    auto tur = host.wait(host.scsi(kTestUnitReady, false, 0));
    EXPECT_TRUE(tur.transport_ok);
    EXPECT_EQ(tur.status(), 0);
    auto r = host.wait(host.read10(3, 2));
    ASSERT_TRUE(r.transport_ok);
    EXPECT_EQ(r.status(), 0);
    EXPECT_EQ(r.data, image(3 * 512, 1024));
  }
};

struct Case {
  const char *legend;
  Bytes cdb;
  bool in;
  uint32_t host_length;
  uint32_t host_sends;  // OUT bytes the host offers
  bool data_stall;
  uint8_t status;
  uint32_t residue;
  size_t data_in;
};

// BOT 6.7: Hn/Hi/Ho what the host expects, Dn/Di/Do what the device intends.
const Case kThirteenCases[] = {
    {"1 Hn=Dn", kTestUnitReady, false, 0, 0, false, 0, 0, 0},
    {"2 Hn<Di", read10(1, 1), true, 0, 0, false, 2, 0, 0},
    {"3 Hn<Do", write10(1, 1), false, 0, 0, false, 2, 0, 0},
    {"4 Hi>Dn", kTestUnitReady, true, 64, 0, true, 0, 64, 0},
    {"5 Hi>Di", read10(1, 1), true, 1024, 0, true, 0, 512, 512},
    {"5 Hi>Di, a short packet ends the data", kInquiry, true, 64, 0, false, 0, 28, 36},
    {"6 Hi=Di", read10(1, 1), true, 512, 0, false, 0, 0, 512},
    {"7 Hi<Di", read10(1, 2), true, 512, 0, false, 2, 0, 512},
    {"8 Hi<>Do", write10(1, 1), true, 512, 0, true, 2, 512, 0},
    {"9 Ho>Dn: taken and dropped", kTestUnitReady, false, 64, 64, false, 0, 64, 0},
    {"10 Ho<>Di", read10(1, 1), false, 512, 512, true, 2, 512, 0},
    {"11 Ho>Do: the surplus dropped", write10(1, 1), false, 1024, 1024, false, 0, 512, 0},
    {"12 Ho=Do", write10(1, 1), false, 512, 512, false, 0, 0, 0},
    {"13 Ho<Do", write10(1, 2), false, 512, 512, false, 2, 0, 0},
};

TEST_F(BotTest, ThirteenCases) {
  for (const auto &c : kThirteenCases) {
    SCOPED_TRACE(c.legend);
    Bytes out(c.host_sends, 0x5A);
    // The host sends host_sends bytes in the data phase of a CBW that says host_length.
    auto r = host.wait(host.scsi(c.cdb, c.in, c.host_length, out));
    ASSERT_TRUE(r.transport_ok) << errors();
    EXPECT_EQ(r.status(), c.status);
    EXPECT_EQ(r.data_stalled, c.data_stall);
    if (c.status != 2) {
      EXPECT_EQ(r.csw.residue, c.residue);
    }
    if (c.in) {
      EXPECT_EQ(r.data.size(), c.data_in);
    }
    EXPECT_EQ(r.reset_recovery, c.status == 2) << "a phase error asks for reset recovery";
    expect_next_command_served();
  }
  // Only the cases where the device wanted to write and the host sent a block wrote one.
  EXPECT_EQ(card->count(24), 3u);
  EXPECT_EQ(image(512, 512), Bytes(512, 0x5A));
  std::vector<uint8_t> block2(512);
  for (size_t i = 0; i < 512; i++) block2[i] = pattern(1024 + i);
  EXPECT_EQ(image(1024, 512), block2) << "case 13 writes only the block the host sent";
  EXPECT_EQ(faults(), "");
}

TEST_F(BotTest, BlocksPastTheCapacityAreRefusedUntouched) {
  struct Past {
    const char *legend;
    Bytes cdb;
    bool in;
    uint32_t length;
  };
  // A refused READ stalls the IN pipe (case 4); a refused WRITE takes and drops the data
  // (case 9).
  const Past cases[] = {
      {"READ at the capacity", read10(kBlocks, 1), true, 512},
      {"READ running past the end", read10(kBlocks - 1, 2), true, 1024},
      {"READ far beyond", read10(0xFFFFFFF0u, 0x20), true, 0x20 * 512},
      {"WRITE running past the end", write10(kBlocks - 1, 2), false, 1024},
      {"WRITE at the capacity", write10(kBlocks, 1), false, 512},
      {"WRITE far beyond, 64 KiB", write10(0x7FFFFFFFu, 128), false, 128 * 512},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.legend);
    card->clear_log();
    auto r = host.wait(host.scsi(c.cdb, c.in, c.length, Bytes(c.length, 0xEE)));
    ASSERT_TRUE(r.transport_ok) << errors();
    EXPECT_EQ(r.status(), 1);
    EXPECT_EQ(r.data_stalled, c.in);
    EXPECT_EQ(r.csw.residue, c.length);
    EXPECT_EQ(card->count(17) + card->count(24), 0u) << "no block touched";
    EXPECT_EQ(sense(), (std::vector<int>{0x05, 0x21, 0x00})) << "LOGICAL BLOCK ADDRESS OUT OF RANGE";
    expect_next_command_served();
  }
  EXPECT_EQ(image((kBlocks - 1) * 512u, 512)[0], pattern((kBlocks - 1) * 512u));
}

TEST_F(BotTest, UnknownCommandAndBadLun) {
  auto r = host.wait(host.scsi({0xC7, 0, 0, 0, 0, 0}, false, 0));
  ASSERT_TRUE(r.transport_ok);
  EXPECT_EQ(r.status(), 1);
  EXPECT_EQ(sense(), (std::vector<int>{0x05, 0x20, 0x00})) << "INVALID COMMAND OPERATION CODE";
  EXPECT_EQ(sense(), (std::vector<int>{0, 0, 0})) << "reported sense is cleared";

  Bytes cbw = host.cbw(host.next_tag(), 0, false, kTestUnitReady);
  cbw[13] = 1;  // LUN 1: there is only LUN 0
  ASSERT_EQ(host.wait(host.bulk_out(cbw)).status, UsbHandshake::Ack);
  auto csw = host.wait(host.read_csw(host.next_tag()));
  ASSERT_TRUE(csw.valid);
  EXPECT_EQ(csw.status, 1);
  EXPECT_EQ(sense(), (std::vector<int>{0x05, 0x25, 0x00})) << "LOGICAL UNIT NOT SUPPORTED";
  expect_next_command_served();
}

TEST_F(BotTest, InvalidCbwStallsBothPipesUntilResetRecovery) {
  struct Bad {
    const char *legend;
    size_t length;
    int corrupt;  // byte index to flip, -1: none
  };
  const Bad cases[] = {{"wrong signature", 31, 0}, {"30 bytes", 30, -1}, {"32 bytes", 32, -1}, {"one byte", 1, -1}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.legend);
    Bytes cbw = host.cbw(host.next_tag(), 0, false, kTestUnitReady);
    cbw.resize(c.length, 0);
    if (c.corrupt >= 0) cbw[c.corrupt] ^= 0xFF;
    ASSERT_EQ(host.wait(host.bulk_out(cbw)).status, UsbHandshake::Ack);
    EXPECT_EQ(host.wait(host.bulk_in(13)).status, UsbHandshake::Stall);
    // BOT 6.6.1: CLEAR_FEATURE alone does not lift the stalls.
    EXPECT_TRUE(host.wait(host.clear_halt(0x85)));
    EXPECT_EQ(host.wait(host.bulk_in(13)).status, UsbHandshake::Stall);
    EXPECT_TRUE(host.wait(host.clear_halt(0x02)));
    Bytes next = host.cbw(host.next_tag(), 0, false, kTestUnitReady);
    EXPECT_EQ(host.wait(host.bulk_out(next)).status, UsbHandshake::Stall);
    ASSERT_TRUE(host.wait(host.reset_recovery()));
    EXPECT_FALSE(usb.stalled(0x85));
    EXPECT_FALSE(usb.stalled(0x02));
    expect_next_command_served();
  }
  EXPECT_EQ(faults(), "");
}

TEST_F(BotTest, CommandWhereWriteDataWasDueWritesNothing) {
  card->clear_log();
  const uint32_t tag = host.next_tag();
  ASSERT_EQ(host.wait(host.bulk_out(host.cbw(tag, 512, false, write10(9, 1)))).status, UsbHandshake::Ack);
  // The host sends its next command in place of the block.
  ASSERT_EQ(host.wait(host.bulk_out(host.cbw(tag + 1, 0, false, kTestUnitReady))).status, UsbHandshake::Ack);
  auto csw = host.wait(host.read_csw(tag));
  ASSERT_TRUE(csw.valid);
  EXPECT_EQ(csw.status, 2) << "phase error";
  EXPECT_EQ(card->count(24), 0u);
  ASSERT_TRUE(host.wait(host.reset_recovery()));
  expect_next_command_served();
}

TEST_F(BotTest, CommandWhereReadDataWasDueNeedsResetRecovery) {
  const uint32_t tag = host.next_tag();
  ASSERT_EQ(host.wait(host.bulk_out(host.cbw(tag, 8 * 512, true, read10(0, 8)))).status, UsbHandshake::Ack);
  ASSERT_EQ(host.wait(host.bulk_in(64)).status, UsbHandshake::Ack);
  // A CBW while the device sends data follows no CSW: not a valid CBW (BOT 6.6.1).
  host.wait(host.bulk_out(host.cbw(tag + 1, 0, false, kTestUnitReady)));
  board.run_for(sim::ms(2));
  EXPECT_TRUE(usb.stalled(0x85));
  EXPECT_TRUE(usb.stalled(0x02));
  ASSERT_TRUE(host.wait(host.reset_recovery()));
  // The stalls flushed what the controller held of the abandoned data.
  expect_next_command_served();
}

TEST_F(BotTest, ResetRecoveryFlushesPacketsTheHostLeftUnread) {
  // The host gives up on commands whose data and CSW it never read: in the controller's IN
  // buffers they would answer the next commands.
  const struct {
    const char *legend;
    Bytes cdb;
    bool in;
    uint32_t length;
  } cases[] = {{"INQUIRY's data and CSW", kInquiry, true, 36},
               {"a CSW", kTestUnitReady, false, 0},
               {"data of a long read", read10(0, 8), true, 8 * 512}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.legend);
    ASSERT_EQ(host.wait(host.bulk_out(host.cbw(host.next_tag(), c.length, c.in, c.cdb))).status, UsbHandshake::Ack);
    board.run_for(sim::ms(5));
    ASSERT_TRUE(host.wait(host.reset_recovery()));
    expect_next_command_served();
  }
  EXPECT_EQ(faults(), "");
}

TEST_F(BotTest, BulkOnlyResetReturnsToCommandsAndClearsSense) {
  auto r = host.wait(host.scsi({0xC7, 0, 0, 0, 0, 0}, false, 0));
  ASSERT_EQ(r.status(), 1);
  ASSERT_EQ(control(0x21, 0xFF, 0, 0, 0).status, UsbHandshake::Ack);
  EXPECT_EQ(sense(), (std::vector<int>{0, 0, 0}));
  expect_next_command_served();
}

}  // namespace
}  // namespace usb_test
