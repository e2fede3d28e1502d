// The card driver against the simulated card: bring-up, the one-block cache, failures.
#include <cstring>

#include "board/lpc214x.h"
#include "card_fixture.h"
#include "sim/chip/spi0.h"

namespace {

using sdtest::CardTest;
using sdtest::console;
using sdtest::pattern;
using Traffic = std::vector<std::pair<int, uint32_t>>;
constexpr int R = 17, W = 24;

TEST_F(CardTest, InitBringsTheCardUpAndCachesBlockZero) {
  EXPECT_EQ(init(), 1);
  EXPECT_EQ(console(), "");
  std::vector<int> commands;
  for (const auto &c : card_->log()) commands.push_back(c.index);
  // CMD8 rejected (a version 1 card), two CMD1s answered idle (the model's default), then
  // ready.
  EXPECT_EQ(commands, (std::vector<int>{0, 8, 1, 1, 1, 16, 17}));
  EXPECT_EQ(card_->log().back().arg, 0u);
  EXPECT_FALSE(card_selected());
  // Left in mode 3 at 1 MHz for the bring-up to change.
  EXPECT_EQ(board_.spi0().frame().mode, 3);
  EXPECT_EQ(board_.spi0().frame().clock_hz, 1'000'000u);
  // Block 0 is in the cache: reading it costs nothing.
  card_->clear_log();
  uint8_t b[16];
  uint8_t ok = 0;
  fw([&] { ok = sd_raw_read(200, b, sizeof b); });
  EXPECT_EQ(ok, 1);
  EXPECT_TRUE(card_->log().empty());
}

struct InitFailure {
  const char *legend;
  std::function<void(sim::SdCard &)> fault;
  const char *message;  // as it leaves UART1: "\n" becomes CR LF
};

TEST_F(CardTest, InitFailuresPrintTheirMessageAndLeaveTheCardDeselected) {
  const InitFailure cases[] = {
      {"card answers nothing", [](sim::SdCard &c) { c.refuse(0, 0xFF); },
       "\r\n\rresponse: 255\r\n\r"},
      {"CMD0 answered with CRC error", [](sim::SdCard &c) { c.refuse(0, 0x09); },
       "\r\n\rresponse: 9\r\n\r"},
      {"never leaves idle", [](sim::SdCard &c) { c.set_never_ready(true); }, "i = 0x7fff\r\n\r"},
      {"CMD16 refused", [](sim::SdCard &c) { c.refuse(16, 0x40); }, "BLOCK SIZE SET ERR \r\n\r"},
      {"block 0 unreadable", [](sim::SdCard &c) { c.refuse(17, 0x04); }, "sd_raw_read borks\r\n\r"},
  };
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.legend);
    card_->power_cycle();
    card_->clear_refusals();
    card_->set_never_ready(false);
    tc.fault(*card_);
    console().clear();
    const sim::Cycles start = board_.now();
    EXPECT_EQ(init(), 0);
    EXPECT_EQ(console(), tc.message);
    EXPECT_FALSE(card_selected());
    // Bounded: 32 768 CMD1s at 400 kHz are the longest path, about 5 s.
    EXPECT_LT(board_.now() - start, sim::seconds(8));
  }
}

TEST_F(CardTest, InitWithoutACardSendsNoCommand) {
  card_->set_present(false);
  EXPECT_EQ(init(), 0);
  EXPECT_EQ(console(), "SD RAW NOT AVAILABLE\r\n\r");
  EXPECT_TRUE(card_->log().empty());
  EXPECT_EQ(board_.counter("sd.bytes"), 0u);
  uint8_t avail = 9;
  fw([&] { avail = sd_raw_available(); });
  EXPECT_EQ(avail, 0);
  card_->set_present(true);
  fw([&] { avail = sd_raw_available(); });
  EXPECT_EQ(avail, 1);
}

// Cache behaviour counted from the card's log. Every case starts right after sd_raw_init
// (block 0 cached, clean) on an image filled with the pattern.
class CacheTest : public CardTest {
 protected:
  CacheTest() {
    fill_pattern(0, 16 * 512);
    EXPECT_EQ(init(), 1);
    // The bring-up's working settings for all later card traffic: mode 0, 937.5 kHz.
    fw([] {
      S0SPCR = 0x20;
      S0SPCCR = 64;
    });
    card_->clear_log();
  }

 public:
  uint8_t read(uint32_t off, uint8_t *buf, uint16_t n) {
    uint8_t ok = 0;
    fw([&] { ok = sd_raw_read(off, buf, n); });
    return ok;
  }
  uint8_t write(uint32_t off, const uint8_t *buf, uint16_t n) {
    uint8_t ok = 0;
    fw([&] { ok = sd_raw_write(off, buf, n); });
    return ok;
  }
  uint8_t sync() {
    uint8_t ok = 0;
    fw([&] { ok = sd_raw_sync(); });
    return ok;
  }
};

TEST_F(CacheTest, TrafficOfEachCase) {
  struct Case {
    const char *legend;
    std::function<void(CacheTest &)> ops;  // every call must return 1
    Traffic expected;
  };
  static uint8_t buf[1024];
  static const uint8_t data[1024] = {1, 2, 3};
  const Case cases[] = {
      {"length 0 read and write",
       [](CacheTest &t) {
         EXPECT_EQ(t.read(5000, buf, 0), 1);
         EXPECT_EQ(t.write(5000, data, 0), 1);
       },
       {}},
      {"read from the cached block into the next", [](CacheTest &t) { EXPECT_EQ(t.read(462, buf, 100), 1); },
       {{R, 512}}},
      {"two reads of one block",
       [](CacheTest &t) {
         EXPECT_EQ(t.read(1024, buf, 10), 1);
         EXPECT_EQ(t.read(1500, buf, 12), 1);
       },
       {{R, 1024}}},
      {"dirty block written back before another is read",
       [](CacheTest &t) {
         EXPECT_EQ(t.write(2000, data, 10), 1);
         EXPECT_EQ(t.read(5120, buf, 4), 1);
       },
       {{R, 1536}, {W, 1536}, {R, 5120}}},
      {"whole-block write reads nothing and waits for the sync",
       [](CacheTest &t) {
         EXPECT_EQ(t.write(4096, data, 512), 1);
         EXPECT_EQ(t.sync(), 1);
       },
       {{W, 4096}}},
      {"600 bytes at 500",
       [](CacheTest &t) { EXPECT_EQ(t.write(500, data, 600), 1); },
       {{W, 0}, {W, 512}, {R, 1024}}},
      {"sync on a clean cache", [](CacheTest &t) { EXPECT_EQ(t.sync(), 1); }, {}},
      {"a second sync sends nothing",
       [](CacheTest &t) {
         EXPECT_EQ(t.write(3000, data, 3), 1);
         EXPECT_EQ(t.sync(), 1);
         EXPECT_EQ(t.sync(), 1);
       },
       {{R, 2560}, {W, 2560}}},
  };
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.legend);
    // Back to the state after init: block 0 cached and clean.
    EXPECT_EQ(read(0, buf, 1), 1);
    EXPECT_EQ(sync(), 1);
    card_->clear_log();
    tc.ops(*this);
    EXPECT_EQ(block_traffic(), tc.expected);
    EXPECT_EQ(sync(), 1);
  }
}

TEST_F(CacheTest, ReadAcrossBlocksPutsEveryByteInPlace) {
  uint8_t buf[1100];
  ASSERT_EQ(read(462, buf, sizeof buf), 1);
  for (size_t i = 0; i < sizeof buf; ++i) ASSERT_EQ(buf[i], pattern(462 + i)) << "byte " << i;
}

TEST_F(CacheTest, SixHundredBytesAtFiveHundred) {
  uint8_t data[600];
  for (size_t i = 0; i < sizeof data; ++i) data[i] = static_cast<uint8_t>(0xA0 ^ i);
  ASSERT_EQ(write(500, data, sizeof data), 1);
  const auto img = image(0, 1536);
  for (size_t i = 0; i < 1536; ++i) {
    // Blocks 0 and 512 are on the card; block 1024 is dirty in the cache, not yet written.
    const uint8_t want = (i >= 500 && i < 1024) ? data[i - 500] : pattern(i);
    ASSERT_EQ(img[i], want) << "image byte " << i;
  }
  uint8_t back[76];
  card_->clear_log();
  ASSERT_EQ(read(1024, back, sizeof back), 1);  // the dirty block, from the cache
  EXPECT_EQ(std::memcmp(back, data + 524, sizeof back), 0);
  ASSERT_EQ(sync(), 1);
  EXPECT_EQ(block_traffic(), (Traffic{{W, 1024}}));
  const auto blk = image(1024, 512);
  for (size_t i = 0; i < 512; ++i)
    ASSERT_EQ(blk[i], i < 76 ? data[524 + i] : pattern(1024 + i)) << "block 1024 byte " << i;
}

// A block the card does not take is reported and stays dirty in the cache.
TEST_F(CacheTest, RefusedBlockWriteFailsAndStaysDirty) {
  struct Case {
    const char *legend;
    std::function<void(sim::SdCard &)> fault;
  };
  const Case cases[] = {
      {"data response: write error", [](sim::SdCard &c) { c.fail_writes(1); }},
      {"CMD24 refused", [](sim::SdCard &c) { c.refuse(24, 0x04, 1); }},
  };
  uint8_t data[512];
  uint32_t addr = 2048;
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.legend);
    for (size_t i = 0; i < sizeof data; ++i) data[i] = static_cast<uint8_t>(addr + i * 3);
    ASSERT_EQ(write(addr, data, sizeof data), 1);  // in the cache
    tc.fault(*card_);
    EXPECT_EQ(sync(), 0);
    EXPECT_EQ(image(addr, 1)[0], pattern(addr));
    // Reading another block must not drop the dirty one: it fails too.
    uint8_t b;
    tc.fault(*card_);
    EXPECT_EQ(read(8192, &b, 1), 0);
    EXPECT_EQ(sync(), 1);  // the card takes it now
    EXPECT_EQ(image(addr, 512), std::vector<uint8_t>(data, data + 512));
    EXPECT_FALSE(card_selected());
    addr += 512;
  }
}

TEST_F(CacheTest, WaitsForTheCardAreBounded) {
  uint8_t b[4] = {};
  // A card that holds back a read's data token for a second: 100 ms, then failure.
  card_->timing().read_access = sim::seconds(1);
  sim::Cycles start = board_.now();
  EXPECT_EQ(read(4096, b, 4), 0);
  EXPECT_GE(board_.now() - start, sim::ms(100));
  EXPECT_LT(board_.now() - start, sim::ms(150));
  EXPECT_FALSE(card_selected());
  card_->timing().read_access = sim::us(500);

  // A card that stays busy after a block write: 250 ms, then failure.
  ASSERT_EQ(write(4096, b, 4), 1);
  card_->set_busy_forever(true);
  start = board_.now();
  EXPECT_EQ(sync(), 0);
  EXPECT_GE(board_.now() - start, sim::ms(250));
  EXPECT_LT(board_.now() - start, sim::ms(300));
  EXPECT_FALSE(card_selected());

  // A long but legal busy period (200 ms) is waited out.
  card_->set_busy_forever(false);
  card_->power_cycle();
  ASSERT_EQ(init(), 1);
  ASSERT_EQ(write(4096, b, 4), 1);
  card_->long_busy_once(sim::ms(200));
  EXPECT_EQ(sync(), 1);
}

TEST_F(CacheTest, ReadIntervalHandsOutWholeRecords) {
  struct Seen {
    std::vector<uint32_t> offsets;
    std::vector<uint8_t> first_bytes;
    bool stop = false;
  };
  static constexpr auto record = [](uint8_t *buffer, uint32_t offset, void *p) -> uint8_t {
    auto *s = static_cast<Seen *>(p);
    s->offsets.push_back(offset);
    s->first_bytes.push_back(buffer[0]);
    return s->stop ? 0 : 1;
  };
  uint8_t buffer[32];
  uint8_t ok = 0;
  // 100 bytes ending 4 bytes into block 512: three records, the last 4 bytes never read.
  Seen all;
  fw([&] { ok = sd_raw_read_interval(416, buffer, 32, 100, record, &all); });
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(all.offsets, (std::vector<uint32_t>{416, 448, 480}));
  EXPECT_EQ(all.first_bytes, (std::vector<uint8_t>{pattern(416), pattern(448), pattern(480)}));
  EXPECT_TRUE(card_->log().empty());

  Seen one;
  one.stop = true;
  fw([&] { ok = sd_raw_read_interval(2048, buffer, 32, 100, record, &one); });
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(one.offsets, (std::vector<uint32_t>{2048}));

  struct Bad {
    const char *legend;
    uint8_t *buffer;
    uint16_t interval, length;
    sd_raw_interval_handler callback;
  };
  const Bad bad[] = {
      {"interval 0", buffer, 0, 100, record},
      {"null buffer", nullptr, 32, 100, record},
      {"null callback", buffer, 32, 100, nullptr},
      {"length below interval", buffer, 32, 31, record},
  };
  card_->clear_log();
  for (const auto &tc : bad) {
    SCOPED_TRACE(tc.legend);
    Seen s;
    fw([&] { ok = sd_raw_read_interval(4096, tc.buffer, tc.interval, tc.length, tc.callback, &s); });
    EXPECT_EQ(ok, 0);
    EXPECT_TRUE(s.offsets.empty());
  }
  EXPECT_TRUE(card_->log().empty());
}

// 3 868 units of 512 x 512 bytes: READ_BL_LEN 9, C_SIZE 3 867, C_SIZE_MULT 7.
class InfoTest : public CardTest {
 protected:
  InfoTest() : CardTest(uint64_t{3868} * 512 * 512) {}
};

TEST_F(InfoTest, GetInfoDecodesTheCidAndCsd) {
  ASSERT_EQ(init(), 1);
  sd_raw_info info;
  std::memset(&info, 0x5A, sizeof info);
  uint8_t ok = 0;
  fw([&] { ok = sd_raw_get_info(&info); });
  ASSERT_EQ(ok, 1);
  EXPECT_EQ(info.capacity, 1'013'972'992u);
  EXPECT_EQ(info.manufacturer, 0x1D);
  EXPECT_STREQ(info.oem, "TL");
  EXPECT_STREQ(info.product, "SIMSD");
  EXPECT_EQ(info.revision, 0x10);
  EXPECT_EQ(info.serial, 0x00C0FFEEu);
  EXPECT_EQ(info.manufacturing_year, 26);
  EXPECT_EQ(info.manufacturing_month, 12);
  EXPECT_EQ(info.flag_copy, 0);
  EXPECT_EQ(info.flag_write_protect, 0);
  EXPECT_EQ(info.flag_write_protect_temp, 0);
  EXPECT_EQ(info.format, 0);
  EXPECT_FALSE(card_selected());

  fw([&] { ok = sd_raw_get_info(nullptr); });
  EXPECT_EQ(ok, 0);
  for (uint8_t cmd : {9, 10}) {
    card_->refuse(cmd, 0x04, 1);
    fw([&] { ok = sd_raw_get_info(&info); });
    EXPECT_EQ(ok, 0) << "CMD" << int(cmd) << " refused";
    EXPECT_FALSE(card_selected());
  }
  card_->set_present(false);
  fw([&] { ok = sd_raw_get_info(&info); });
  EXPECT_EQ(ok, 0);
}

}  // namespace

namespace {

TEST_F(CardTest, PinReleaseTouchesOnlyTheCardsPins) {
  uint32_t sel_off = 0, dir_off = 0, sel_on = 0, dir_on = 0;
  uint8_t locked = 0;
  fw([&] {
    PINSEL0 = (1u << 16) | (1u << 18);  // TxD1, RxD1: must survive
    SDon();
    sel_on = PINSEL0;
    dir_on = IODIR0;
    SDoff();
    sel_off = PINSEL0;
    dir_off = IODIR0;
    locked = sd_raw_locked();
  });
  const uint32_t spi = (1u << 8) | (1u << 10) | (1u << 12);
  EXPECT_EQ(sel_on, spi | (1u << 16) | (1u << 18));
  EXPECT_EQ(dir_on & (1u << 7), 1u << 7);
  EXPECT_EQ(sel_off, (1u << 16) | (1u << 18));
  EXPECT_EQ(dir_off & (1u << 7), 0u);
  EXPECT_EQ(locked, 1);
}

}  // namespace
