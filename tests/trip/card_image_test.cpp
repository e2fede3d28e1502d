// The PC-side card reader that tests hold the firmware's files against: it must read what
// real PC tools write (mkfs.fat, mcopy), long names included, and refuse a damaged image.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "sim/trip/card_image.h"

namespace {

std::string run(const std::string &cmd) {
  int rc = std::system((cmd + " >/dev/null 2>&1").c_str());
  return rc == 0 ? "" : "failed: " + cmd;
}

}  // namespace

TEST(CardImage, ReadsWhatPcToolsWrite) {
  auto dir = std::filesystem::temp_directory_path() / ("card_image_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string img = (dir / "card.img").string();
  std::string big = (dir / "big.txt").string();
  std::string small = (dir / "s.txt").string();
  {
    std::ofstream(big) << std::string(5000, 'x') << "end\n";
    std::ofstream(small) << "hi\n";
  }
  ASSERT_EQ(run("mkfs.fat -F 16 -s 2 -C " + img + " 32768"), "");
  ASSERT_EQ(run("mcopy -i " + img + " " + big + " ::/Corvandelquist000.csv"), "");
  ASSERT_EQ(run("mcopy -i " + img + " " + small + " ::/S.TXT"), "");

  sim::CardImage card(img);
  ASSERT_EQ(card.root().size(), 2u);
  const sim::CardFile *f = card.find("Corvandelquist000.csv");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->size, 5004u);
  EXPECT_EQ(card.read_text("Corvandelquist000.csv"), std::string(5000, 'x') + "end\n");  // spans clusters
  EXPECT_EQ(card.read_text("S.TXT"), "hi\n");
  EXPECT_THROW(card.read_text("missing.csv"), sim::CardImageError);
  std::filesystem::remove_all(dir);
}

TEST(CardImage, DamagedImagesAreErrors) {
  struct Case {
    const char *legend;
    size_t size;
    void (*damage)(std::vector<uint8_t> &);
  };
  const Case cases[] = {
      {"empty", 0, [](std::vector<uint8_t> &) {}},
      {"no signature", 4096, [](std::vector<uint8_t> &) {}},
      {"partition past the end", 4096,
       [](std::vector<uint8_t> &b) {
         b[510] = 0x55, b[511] = 0xAA, b[446 + 4] = 0x06;
         b[446 + 8] = 0xFF, b[446 + 9] = 0xFF;
       }},
      {"not FAT16", 4096, [](std::vector<uint8_t> &b) { b[510] = 0x55, b[511] = 0xAA, b[446 + 4] = 0x83; }},
  };
  for (const Case &c : cases) {
    std::vector<uint8_t> bytes(c.size, 0);
    c.damage(bytes);
    EXPECT_THROW(sim::CardImage card(bytes), sim::CardImageError) << c.legend;
  }
}
