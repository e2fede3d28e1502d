// The card through READ(10) and WRITE(10): every block as the image holds it, writes on the
// card afterwards.
#include <cstring>
#include <random>

#include "sim/chip/gpio.h"
#include "sim/pins.h"

#include "fixture.h"

namespace usb_test {
namespace {

TEST_F(UsbCardFixture, EveryBlockReadEqualsTheImage) {
  make_card(512u << 10);
  fill_pattern();
  start_disk();
  const uint32_t blocks = card->capacity() / 512;
  ASSERT_EQ(host.info().blocks, blocks);
  EXPECT_EQ(host.info().block_size, 512u);
  EXPECT_EQ(host.info().inquiry.size(), 36u);
  // Commands of several lengths, covering the card to its last block.
  const uint16_t lengths[] = {1, 2, 7, 128, 33};
  uint32_t lba = 0;
  for (int i = 0; lba < blocks; i++) {
    const uint16_t n = static_cast<uint16_t>(std::min<uint32_t>(lengths[i % 5], blocks - lba));
    auto r = host.wait(host.read10(lba, n));
    ASSERT_TRUE(r.transport_ok) << errors();
    ASSERT_EQ(r.status(), 0);
    EXPECT_EQ(r.csw.residue, 0u);
    ASSERT_EQ(r.data.size(), n * 512u);
    for (uint32_t b = 0; b < n; b++) {
      ASSERT_EQ(0, std::memcmp(r.data.data() + b * 512, image((lba + b) * 512ull, 512).data(), 512))
          << "block " << lba + b;
    }
    lba += n;
  }
  EXPECT_EQ(card->count(24), 0u) << "reading writes nothing";
  EXPECT_EQ(faults(), "");
}

// The transaction counters of both sides (kept by reference once found): a READ(10) is its
// CBW out, the blocks' 64-byte packets and the CSW in, and every NAK is counted on both sides.
TEST_F(UsbCardFixture, TransactionCountersFollowACommand) {
  make_card(512u << 10);
  fill_pattern();
  start_disk();
  const char *const names[] = {"usb.out_packets", "usb.bytes_out", "usb.in_packets", "usb.bytes_in"};
  const uint64_t expected[] = {1, 31, 3 * 8 + 1, 3 * 512 + 13};
  for (int round = 0; round < 2; round++) {
    uint64_t before[4];
    for (int i = 0; i < 4; i++) before[i] = board.counter(names[i]);
    ASSERT_TRUE(host.wait(host.read10(5, 3)).transport_ok) << errors();
    for (int i = 0; i < 4; i++) EXPECT_EQ(board.counter(names[i]) - before[i], expected[i]) << names[i];
  }
  EXPECT_GT(board.counter("usb.naks"), 0u);
  EXPECT_EQ(board.counter("usb.naks"), board.counter("host.naks"));
}

TEST_F(UsbCardFixture, WrittenBlocksAreOnTheCard) {
  make_card(1u << 20);
  fill_pattern();
  start_disk();
  const uint32_t last = card->capacity() / 512 - 1;
  struct Case {
    const char *legend;
    uint32_t lba;
    uint16_t count;
  };
  const Case cases[] = {{"block 0", 0, 1}, {"three blocks", 5, 3}, {"a long write", 100, 128}, {"the last block", last, 1}};
  std::mt19937 rng(7);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.legend);
    std::vector<uint8_t> data(c.count * 512u);
    for (auto &b : data) b = static_cast<uint8_t>(rng());
    const auto before = image(c.lba * 512ull - (c.lba ? 512 : 0), 512);
    auto r = host.wait(host.write10(c.lba, data));
    ASSERT_TRUE(r.transport_ok) << errors();
    EXPECT_EQ(r.status(), 0);
    EXPECT_EQ(r.csw.residue, 0u);
    EXPECT_EQ(image(c.lba * 512ull, data.size()), data);
    if (c.lba) {
      EXPECT_EQ(image(c.lba * 512ull - 512, 512), before) << "the block before is untouched";
    }
    if (c.lba + c.count <= last) {
      std::vector<uint8_t> after(512);
      for (size_t i = 0; i < 512; i++) after[i] = pattern((c.lba + c.count) * 512ull + i);
      EXPECT_EQ(image((c.lba + c.count) * 512ull, 512), after) << "the block after is untouched";
    }
    // And the host reads back what it wrote.
    auto back = host.wait(host.read10(c.lba, c.count));
    EXPECT_EQ(back.data, data);
  }
  EXPECT_EQ(faults(), "");
}

}  // namespace
}  // namespace usb_test

namespace usb_test {
namespace {

// The cable pulled while the host writes: the mode ends after the service call in progress
// (or at most one more), without a disconnect, and every block the card acknowledged is whole.
TEST_F(UsbCardFixture, BusPowerLossInTheMiddleOfAWrite) {
  make_card(512u << 10);
  fill_pattern();
  start_disk();
  uint64_t reads_at_loss = 0;
  board.pins().on_change(sim::P0(23), [&](bool level) {
    if (!level) reads_at_loss = board.gpio().pin_reads(0);
  });
  std::vector<uint8_t> data(128 * 512, 0x3C);
  host.write_blocks(64, data);
  board.run_for(sim::ms(40));
  ASSERT_GT(card->writes_accepted(), 0u) << "the write is under way";
  ASSERT_LT(card->writes_accepted(), 128u);
  host.unplug();
  board.run_for(sim::ms(10));
  ASSERT_TRUE(g_main_msc_returned);
  EXPECT_EQ(g_main_msc_result, 0);
  EXPECT_EQ(board.gpio().pin_reads(0) - reads_at_loss, 1u) << "P0.23 tested once more, then the end";
  EXPECT_TRUE(usb.soft_connect());
  const uint64_t written = card->writes_accepted();
  EXPECT_EQ(image(64 * 512, written * 512), std::vector<uint8_t>(written * 512, 0x3C));
  EXPECT_EQ(faults(), "");
}

}  // namespace
}  // namespace usb_test
