// Version 2, SDHC and SDXC cards: the driver's start per card kind from the card's command
// log, block numbers on a high-capacity card, the CSD of version 2, and the model's answers.
#include <algorithm>
#include <cstring>

#include "card_fixture.h"

namespace {

using sdtest::capture;
using sdtest::console;
using sdtest::temp_image;
using sim::SdCardKind;

class KindTest : public ::testing::Test {
 protected:
  ~KindTest() override {
    card_.reset();
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  void make(SdCardKind kind, uint64_t bytes, sim::SdCardTiming timing = {}) {
    card_.reset();
    path_ = temp_image(std::string("_") + sim::sd_card_kind_name(kind));
    ::unlink(path_.c_str());
    sim::SdCard::create_image(path_, bytes);
    card_ = std::make_unique<sim::SdCard>(board_, path_, timing, kind);
    console().clear();
    board_.call([] { rprintf_devopen(capture); });
  }
  void fw(const std::function<void()> &fn) { ASSERT_TRUE(board_.call(fn)); }
  uint8_t init() {
    uint8_t ok = 0;
    fw([&] { ok = sd_raw_init(); });
    return ok;
  }
  // The command log with runs of one command (or of a CMD55/ACMD41 pair) shown once.
  std::vector<int> sequence() const {
    std::vector<int> out;
    bool skip41 = false;
    for (const auto &c : card_->log()) {
      const int i = c.index;
      if (skip41 && i == 41) {
        skip41 = false;
        continue;
      }
      skip41 = false;
      if (!out.empty() && out.back() == i && i != 55 && i != 41) continue;
      if (i == 55 && out.size() >= 2 && out[out.size() - 2] == 55 && out.back() == 41) {
        skip41 = true;
        continue;
      }
      out.push_back(i);
    }
    return out;
  }
  uint8_t command(uint8_t index, uint32_t arg) {
    uint8_t r1 = 0;
    fw([&] {
      sd_raw_select();
      r1 = sd_raw_send_command(index, arg);
      sd_raw_deselect();
    });
    return r1;
  }

  sim::Board board_;
  std::string path_;
  std::unique_ptr<sim::SdCard> card_;
};

TEST_F(KindTest, EachKindIsStartedWithItsOwnSequence) {
  struct Case {
    SdCardKind kind;
    uint64_t bytes;
    std::vector<int> sequence;  // runs shown once
    uint32_t block5_arg;        // CMD24 argument for the block at byte 2560
  };
  const Case cases[] = {
      {SdCardKind::SdscV1, 4u << 20, {0, 8, 1, 16, 17}, 2560},
      {SdCardKind::SdscV2, 4u << 20, {0, 8, 55, 41, 58, 16, 17}, 2560},
      {SdCardKind::Sdhc, 32ull << 30, {0, 8, 55, 41, 58, 17}, 5},
      {SdCardKind::Sdxc, 128ull << 30, {0, 8, 55, 41, 58, 17}, 5},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(sim::sd_card_kind_name(c.kind));
    make(c.kind, c.bytes);
    ASSERT_EQ(init(), 1);
    EXPECT_EQ(console(), "");
    EXPECT_EQ(sequence(), c.sequence);
    const auto &log = card_->log();
    for (const auto &cmd : log) {
      if (cmd.index == 8) {
        EXPECT_EQ(cmd.arg, 0x1AAu);
      }
      if (cmd.index == 41) {
        EXPECT_EQ(cmd.arg, 0x40000000u) << "HCS set";
      }
    }
    if (c.kind != SdCardKind::SdscV1) {
      // Ready once the busy time has passed since the first ACMD41, not much later.
      auto first = std::find_if(log.begin(), log.end(), [](const auto &x) { return x.index == 41; });
      auto ready = std::find_if(log.begin(), log.end(), [](const auto &x) { return x.index == 41 && x.r1 == 0; });
      ASSERT_NE(ready, log.end());
      const sim::Cycles took = ready->at - first->at;
      EXPECT_GE(took, card_->timing().op_cond_busy);
      EXPECT_LT(took, card_->timing().op_cond_busy + sim::ms(1));
    }
    EXPECT_EQ(log.back().arg, 0u) << "block 0 read";
    // A write at byte 2563 reaches the card as block 5, in the right place of the image.
    card_->clear_log();
    const uint8_t data[4] = {1, 2, 3, 4};
    uint8_t ok = 0;
    fw([&] { ok = sd_raw_write(2563, data, 4) && sd_raw_sync(); });
    ASSERT_EQ(ok, 1);
    ASSERT_EQ(card_->log().size(), 2u);  // the block read in, then written
    EXPECT_EQ(card_->log()[0].arg, c.block5_arg);
    EXPECT_EQ(card_->log()[1].index, 24);
    EXPECT_EQ(card_->log()[1].arg, c.block5_arg);
    uint8_t back[4] = {};
    card_->read_image(2563, back, 4);
    EXPECT_EQ(0, std::memcmp(back, data, 4));
  }
}

TEST_F(KindTest, StartFailuresOfVersion2CardsAreBounded) {
  struct Case {
    const char *legend;
    SdCardKind kind;
    sim::Cycles busy;
    std::function<void(sim::SdCard &)> fault;
    uint8_t ok;
    const char *message;
  };
  const Case cases[] = {
      {"ready after 900 ms: within the 1 s", SdCardKind::Sdhc, sim::ms(900), nullptr, 1, ""},
      {"never ready", SdCardKind::Sdhc, sim::ms(100), [](sim::SdCard &c) { c.set_never_ready(true); }, 0,
       "i = 0x7fff\r\n\r"},
      {"CMD8 answered without its echo", SdCardKind::SdscV2, sim::ms(100),
       [](sim::SdCard &c) { c.refuse(8, 0x01); }, 0, "i = 0x7fff\r\n\r"},
      {"no OCR", SdCardKind::Sdxc, sim::ms(100), [](sim::SdCard &c) { c.refuse(58, 0x04); }, 0,
       "i = 0x7fff\r\n\r"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.legend);
    sim::SdCardTiming timing;
    timing.op_cond_busy = c.busy;
    make(c.kind, 64u << 20, timing);
    if (c.fault) c.fault(*card_);
    const sim::Cycles start = board_.now();
    EXPECT_EQ(init(), c.ok);
    EXPECT_EQ(console(), c.message);
    EXPECT_TRUE(board_.pins().level(sim::P0(7))) << "deselected";
    EXPECT_EQ(card_->count(1), 0u) << "no CMD1 to a version 2 card";
    // The ACMD41 rounds end within 1 s and a little.
    EXPECT_LT(board_.now() - start, sim::ms(1100));
    if (std::string(c.legend) == "never ready") {
      EXPECT_GE(board_.now() - start, sim::ms(1000));
    }
  }
}

TEST_F(KindTest, TheCsdOfVersion2GivesTheBlockCount) {
  struct Case {
    SdCardKind kind;
    uint64_t bytes;
    uint32_t blocks;
    uint32_t capacity;
  };
  const Case cases[] = {
      {SdCardKind::SdscV2, 600u << 20, 1'228'800, 629'145'600},  // CSD version 1
      {SdCardKind::Sdhc, 2u << 30, 4'194'304, 0x80000000u},
      {SdCardKind::Sdhc, 32ull << 30, 67'108'864, 0xFFFFFFFFu},   // bytes saturated
      {SdCardKind::Sdxc, 1ull << 40, 0x80000000u, 0xFFFFFFFFu},
      // A size that is not whole units of 512 KiB is cut down to them.
      {SdCardKind::Sdhc, (8ull << 30) + 1000, 16'777'216, 0xFFFFFFFFu},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.bytes);
    make(c.kind, c.bytes);
    ASSERT_EQ(init(), 1);
    sd_raw_info info{};
    uint8_t ok = 0;
    fw([&] { ok = sd_raw_get_info(&info); });
    ASSERT_EQ(ok, 1);
    EXPECT_EQ(info.blocks, c.blocks);
    EXPECT_EQ(info.capacity, c.capacity);
    EXPECT_EQ(card_->capacity(), uint64_t{c.blocks} * 512);
  }
}

TEST_F(KindTest, AHighCapacityCardAnswersAsRealOnesDo) {
  make(SdCardKind::Sdhc, 8ull << 30);
  const uint32_t last = static_cast<uint32_t>(card_->capacity() / 512 - 1);
  ASSERT_EQ(init(), 1);
  EXPECT_EQ(command(0, 0), 0x01) << "back to idle";
  struct Case {
    const char *legend;
    uint8_t index;
    uint32_t arg;
    uint8_t r1;
  };
  const Case cases[] = {
      {"CMD1 illegal", 1, 0, 0x05},
      {"ACMD41 without HCS: stays idle", 55, 0, 0x01},
      {"", 41, 0, 0x01},
      {"ACMD41 without CMD55: illegal", 41, 0x40000000u, 0x05},
      {"OCR while busy: no CCS yet", 58, 0, 0x01},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.legend);
    EXPECT_EQ(command(c.index, c.arg), c.r1);
  }
  // The busy time passes, then ACMD41 with HCS finds the card ready.
  board_.run_for(sim::ms(150));
  EXPECT_EQ(command(55, 0), 0x01);
  EXPECT_EQ(command(41, 0x40000000u), 0x00);
  uint8_t ocr[5] = {};
  fw([&] {
    sd_raw_select();
    ocr[0] = sd_raw_send_command(58, 0);
    for (int i = 1; i < 5; ++i) ocr[i] = sd_raw_exchange(0xFF);
    sd_raw_deselect();
  });
  EXPECT_EQ(ocr[0], 0x00);
  EXPECT_EQ(ocr[1], 0xC0) << "powered up, CCS";
  const Case ready[] = {
      {"the last block", 17, last, 0x00},
      {"past the end: parameter error", 17, last + 1, 0x40},
      {"any block number: no alignment", 24, 3, 0x00},
      {"block length 512", 16, 512, 0x00},
      {"block length 1024", 16, 1024, 0x40},
  };
  for (const auto &c : ready) {
    SCOPED_TRACE(c.legend);
    EXPECT_EQ(command(c.index, c.arg), c.r1);
  }
}

TEST_F(KindTest, ImagesTheKindCannotHoldAreRefused) {
  const std::string path = temp_image("_big");
  ::unlink(path.c_str());
  sim::SdCard::create_image(path, (32ull << 30) + (512u << 10));
  EXPECT_THROW(sim::SdCard(board_, path, {}, SdCardKind::Sdhc), std::runtime_error);
  EXPECT_THROW(sim::SdCard(board_, path, {}, SdCardKind::SdscV2), std::runtime_error);
  EXPECT_NO_THROW(sim::SdCard(board_, path, {}, SdCardKind::Sdxc));
  ::unlink(path.c_str());
  SdCardKind kind{};
  EXPECT_TRUE(sim::parse_sd_card_kind("sdxc", kind));
  EXPECT_EQ(kind, SdCardKind::Sdxc);
  EXPECT_FALSE(sim::parse_sd_card_kind("SDHC", kind));
}

}  // namespace
