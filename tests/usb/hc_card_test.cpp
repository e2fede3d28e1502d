// High-capacity cards in USB mode: the whole card of any size, block numbers on the card.
#include <cstring>

#include "fixture.h"

namespace usb_test {
namespace {

class HcCardTest : public UsbCardFixture {
 protected:
  void make_kind(sim::SdCardKind kind, uint64_t bytes) {
    path = temp_path(".img");
    ::unlink(path.c_str());
    sim::SdCard::create_image(path, bytes);
    card = std::make_unique<sim::SdCard>(board, path, sim::SdCardTiming{}, kind);
  }

  // The whole card by block number: its last block, blocks past the 32-bit byte range.
  void serves_whole_card(sim::SdCardKind kind, uint64_t bytes) {
    make_kind(kind, bytes);
    const uint32_t blocks = static_cast<uint32_t>(bytes / 512);
    std::vector<uint8_t> block(512);
    for (size_t i = 0; i < 512; i++) block[i] = pattern(i, 3);
    card->write_image(uint64_t{blocks - 1} * 512, block.data(), 512);
    start_disk();
    EXPECT_EQ(host.info().blocks, blocks) << "READ CAPACITY(10)";
    auto r = host.wait(host.read10(blocks - 1, 1));
    ASSERT_TRUE(r.transport_ok) << errors();
    ASSERT_EQ(r.status(), 0);
    EXPECT_EQ(r.data, block);
    card->clear_log();
    const uint32_t lba = 9'000'000;  // byte 4.6e9
    std::vector<uint8_t> data(2 * 512);
    for (size_t i = 0; i < data.size(); i++) data[i] = pattern(i, 9);
    auto w = host.wait(host.write10(lba, data));
    ASSERT_TRUE(w.transport_ok) << errors();
    ASSERT_EQ(w.status(), 0);
    EXPECT_EQ(image(uint64_t{lba} * 512, data.size()), data);
    ASSERT_EQ(card->count(24), 2u);
    EXPECT_EQ(card->log().back().arg, lba + 1) << "block numbers on the card";
    auto past = host.wait(host.read10(blocks, 1));
    EXPECT_NE(past.status(), 0) << "past the end";
    EXPECT_EQ(faults(), "");
  }
};

TEST_F(HcCardTest, A12GiBSdhcCardIsServedWhole) { serves_whole_card(sim::SdCardKind::Sdhc, 12ull << 30); }
TEST_F(HcCardTest, A128GiBSdxcCardIsServedWhole) { serves_whole_card(sim::SdCardKind::Sdxc, 128ull << 30); }

TEST_F(HcCardTest, TheHostsCopyOfAnSdhcCardEqualsTheCard) {
  // Small, to copy whole; the model takes any size of whole 512 KiB units.
  make_kind(sim::SdCardKind::Sdhc, 2u << 20);
  fill_pattern(5);
  start_disk();
  std::vector<uint8_t> copy;
  for (uint32_t lba = 0; lba < host.info().blocks; lba += 128) {
    auto r = host.wait(host.read10(lba, 128));
    ASSERT_TRUE(r.transport_ok) << errors();
    ASSERT_EQ(r.status(), 0);
    copy.insert(copy.end(), r.data.begin(), r.data.end());
  }
  EXPECT_EQ(copy, image(0, 2u << 20));
  EXPECT_EQ(faults(), "");
}

}  // namespace
}  // namespace usb_test
