// A fresh simulated board with an SD card on a temporary image, the console captured.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sim/board.h"
#include "sim/devices/sd_card.h"
#include "sim/pins.h"

#include "console/rprintf.h"
#include "storage/sd_raw.h"

namespace sdtest {

inline std::string &console() {
  static std::string text;
  return text;
}
inline int capture(int c) {
  console().push_back(static_cast<char>(c));
  return c;
}

// Byte i of the image fixture: differs between neighbouring bytes and between blocks.
inline uint8_t pattern(uint64_t i) { return static_cast<uint8_t>(i * 7 + i / 512 * 13 + 1); }

inline std::string temp_image(const std::string &tag) {
  const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "_" + info->name() + tag;
  for (char &c : name)
    if (c == '/') c = '_';
  return ::testing::TempDir() + "sdcard_" + std::to_string(::getpid()) + "_" + name + ".img";
}

class CardTest : public ::testing::Test {
 protected:
  explicit CardTest(uint64_t image_bytes = 4u << 20) {
    path_ = temp_image("");
    ::unlink(path_.c_str());
    sim::SdCard::create_image(path_, image_bytes);
    card_ = std::make_unique<sim::SdCard>(board_, path_);
    console().clear();
    board_.call([] { rprintf_devopen(capture); });
  }
  ~CardTest() override {
    card_.reset();
    ::unlink(path_.c_str());
  }

  void fill_pattern(uint64_t from, uint64_t n) {
    std::vector<uint8_t> buf(n);
    for (uint64_t i = 0; i < n; ++i) buf[i] = pattern(from + i);
    card_->write_image(from, buf.data(), buf.size());
  }
  std::vector<uint8_t> image(uint64_t from, size_t n) {
    std::vector<uint8_t> buf(n);
    card_->read_image(from, buf.data(), n);
    return buf;
  }

  // Runs firmware code to its end on the simulated CPU.
  void fw(const std::function<void()> &fn) { ASSERT_TRUE(board_.call(fn)); }
  uint8_t init() {
    uint8_t ok = 0;
    fw([&] { ok = sd_raw_init(); });
    return ok;
  }

  // Block traffic since the log was last cleared: {command, address} of CMD17 and CMD24.
  std::vector<std::pair<int, uint32_t>> block_traffic() const {
    std::vector<std::pair<int, uint32_t>> out;
    for (const auto &c : card_->log())
      if (c.index == 17 || c.index == 24) out.emplace_back(c.index, c.arg);
    return out;
  }
  bool card_selected() { return !board_.pins().level(sim::P0(7)); }

  sim::Board board_;
  std::string path_;
  std::unique_ptr<sim::SdCard> card_;
};

}  // namespace sdtest
