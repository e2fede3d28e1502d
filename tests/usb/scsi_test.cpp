// The SCSI replies a disk driver reads, failing card blocks, and a card that is not there.
#include "fixture.h"

namespace usb_test {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kBlocks = 1024;

class ScsiTest : public UsbCardFixture {
 protected:
  void SetUp() override {
    make_card(kBlocks * 512u);
    fill_pattern();
    start_disk();
  }
};

Bytes text(const char *s) { return Bytes(s, s + std::char_traits<char>::length(s)); }

TEST_F(ScsiTest, RepliesADiskDriverReads) {
  Bytes inquiry = {0x00, 0x80, 0x04, 0x02, 31, 0, 0, 0};
  for (const Bytes &part : {text("TRELVANX"), text("MERVASK LOGGER  "), text("1.00")})
    inquiry.insert(inquiry.end(), part.begin(), part.end());
  const uint32_t last = kBlocks - 1;
  struct Case {
    const char *legend;
    Bytes cdb;
    uint32_t length;
    Bytes reply;
  };
  const Case cases[] = {
      {"INQUIRY", {0x12, 0, 0, 0, 36, 0}, 36, inquiry},
      {"INQUIRY cut to its allocation length", {0x12, 0, 0, 0, 5, 0}, 5, Bytes(inquiry.begin(), inquiry.begin() + 5)},
      {"READ CAPACITY(10): last block, block size", {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8,
       {0, 0, uint8_t(last >> 8), uint8_t(last), 0, 0, 2, 0}},
      {"MODE SENSE(6): header, not write protected", {0x1A, 0, 0x3F, 0, 192, 0}, 192, {3, 0, 0, 0}},
      {"MODE SENSE(10)", {0x5A, 0, 0x3F, 0, 0, 0, 0, 0, 192, 0}, 192, {0, 6, 0, 0, 0, 0, 0, 0}},
      {"READ FORMAT CAPACITIES: formatted media", {0x23, 0, 0, 0, 0, 0, 0, 0, 252, 0}, 252,
       {0, 0, 0, 8, 0, 0, uint8_t(kBlocks >> 8), uint8_t(kBlocks), 2, 0, 2, 0}},
      {"REQUEST SENSE with nothing to report", {0x03, 0, 0, 0, 18, 0}, 18,
       {0x70, 0, 0, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"PREVENT ALLOW MEDIUM REMOVAL", {0x1E, 0, 0, 0, 1, 0}, 0, {}},
      {"START STOP UNIT", {0x1B, 0, 0, 0, 1, 0}, 0, {}},
      {"SYNCHRONIZE CACHE(10)", {0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.legend);
    auto r = host.wait(host.scsi(c.cdb, true, c.length));
    ASSERT_TRUE(r.transport_ok) << errors();
    EXPECT_EQ(r.status(), 0);
    EXPECT_EQ(r.data, c.reply);
    EXPECT_EQ(r.csw.residue, c.length - c.reply.size());
  }
  auto vpd = host.wait(host.scsi({0x12, 1, 0x80, 0, 36, 0}, true, 36));
  EXPECT_EQ(vpd.status(), 1) << "no vital product data pages";
  EXPECT_EQ(sense(), (std::vector<int>{0x05, 0x24, 0x00}));
  EXPECT_EQ(faults(), "");
}

TEST_F(ScsiTest, CardFailuresAreMediumErrors) {
  card->refuse(17, 0x04, 1);  // the next block read is refused
  auto r = host.wait(host.read10(8, 4));
  ASSERT_TRUE(r.transport_ok) << errors();
  EXPECT_EQ(r.status(), 1);
  EXPECT_TRUE(r.data_stalled);
  EXPECT_EQ(r.csw.residue, 4 * 512u);
  EXPECT_EQ(sense(), (std::vector<int>{0x03, 0x11, 0x00})) << "UNRECOVERED READ ERROR";

  card->fail_writes(1);
  auto w = host.wait(host.write10(8, Bytes(2 * 512, 0x77)));
  ASSERT_TRUE(w.transport_ok) << errors();
  EXPECT_EQ(w.status(), 1);
  EXPECT_EQ(w.csw.residue, 2 * 512u);
  EXPECT_EQ(sense(), (std::vector<int>{0x03, 0x0C, 0x00})) << "WRITE ERROR";
  std::vector<uint8_t> block9(512);
  for (size_t i = 0; i < 512; i++) block9[i] = pattern(9 * 512 + i);
  EXPECT_EQ(image(9 * 512, 512), block9) << "nothing written after the failed block";

  auto again = host.wait(host.read10(8, 4));
  ASSERT_TRUE(again.transport_ok);
  EXPECT_EQ(again.status(), 0);
  EXPECT_EQ(again.data, image(8 * 512, 4 * 512));
  EXPECT_EQ(faults(), "");
}

TEST_F(UsbCardFixture, NoCardIsNoMedium) {
  make_card(kBlocks * 512u);
  card->set_present(false);
  start_and_enumerate();
  auto inquiry = host.wait(host.scsi({0x12, 0, 0, 0, 36, 0}, true, 36));
  EXPECT_EQ(inquiry.status(), 0) << "the device answers without a card";
  auto tur = host.wait(host.scsi({0x00, 0, 0, 0, 0, 0}, false, 0));
  EXPECT_EQ(tur.status(), 1);
  auto sense = host.wait(host.scsi({0x03, 0, 0, 0, 18, 0}, true, 18));
  ASSERT_EQ(sense.data.size(), 18u);
  EXPECT_EQ(sense.data[2], 0x02) << "NOT READY";
  EXPECT_EQ(sense.data[12], 0x3A) << "MEDIUM NOT PRESENT";
  auto read = host.wait(host.read10(0, 1));
  EXPECT_EQ(read.status(), 1);
  EXPECT_EQ(card->count(17), 0u);
  auto cap = host.wait(host.scsi({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, true, 8));
  EXPECT_EQ(cap.status(), 1);
}

}  // namespace
}  // namespace usb_test
