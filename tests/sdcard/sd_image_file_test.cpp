// The card's image file: a block written through the map or with pwrite is in the file at
// once, as another reader sees it, wherever in the file it lands.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim/devices/sd_image_file.h"

namespace {

constexpr uint64_t kSize = 1 << 20;

std::vector<uint8_t> read_back(const std::string &path, uint64_t offset, size_t n) {
  std::vector<uint8_t> got(n, 0xEE);
  const int fd = ::open(path.c_str(), O_RDONLY);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::pread(fd, got.data(), n, static_cast<off_t>(offset)), static_cast<ssize_t>(n));
  ::close(fd);
  return got;
}

TEST(SdImageFile, EveryWriteIsInTheFileAtOnceAndReadsBack) {
  const std::string path = std::filesystem::temp_directory_path() / "sd_image_file_test.img";
  {
    // A sparse image with data only in its second 4 KiB page.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, kSize), 0);
    std::vector<uint8_t> page(4096, 0x5A);
    ASSERT_EQ(::pwrite(fd, page.data(), page.size(), 4096), 4096);
    ::close(fd);
  }
  sim::SdImageFile file(path);
  ASSERT_EQ(file.size(), kSize);
  uint8_t before[512];
  file.read(4096 + 512, before, sizeof before);
  EXPECT_EQ(std::vector<uint8_t>(before, before + 512), std::vector<uint8_t>(512, 0x5A)) << "data at open";

  struct Case {
    const char *what;
    uint64_t offset;
    size_t n;
  };
  const Case cases[] = {
      {"a block in a hole", 64 * 1024, 512},
      {"the same block again", 64 * 1024, 512},
      {"the next block of that page", 64 * 1024 + 512, 512},
      {"a block in the page that held data at open", 4096, 512},
      {"a write across two pages, one of them a hole", 3 * 4096 - 256, 512},
      {"the file's last block", kSize - 512, 512},
      {"a torn block's first bytes", 200 * 1024, 37},
  };
  uint8_t fill = 1;
  for (const Case &c : cases) {
    std::vector<uint8_t> data(c.n);
    for (size_t i = 0; i < c.n; ++i) data[i] = static_cast<uint8_t>(fill + i);
    ASSERT_TRUE(file.write(c.offset, data.data(), c.n)) << c.what;
    EXPECT_EQ(read_back(path, c.offset, c.n), data) << c.what << ": another reader sees it";
    std::vector<uint8_t> mine(c.n);
    file.read(c.offset, mine.data(), c.n);
    EXPECT_EQ(mine, data) << c.what << ": read back";
    fill = static_cast<uint8_t>(fill + 40);
  }
  EXPECT_EQ(read_back(path, 4096 + 1024, 512), std::vector<uint8_t>(512, 0x5A)) << "the rest of the page kept";

  // Past the end reads as zeros; a write there still reaches the file (it grows).
  uint8_t tail[1024];
  std::memset(tail, 0xEE, sizeof tail);
  file.read(kSize - 512, tail, sizeof tail);
  EXPECT_EQ(std::vector<uint8_t>(tail + 512, tail + 1024), std::vector<uint8_t>(512, 0)) << "past the end";
  const uint8_t beyond[4] = {1, 2, 3, 4};
  ASSERT_TRUE(file.write(kSize + 4096, beyond, sizeof beyond));
  EXPECT_EQ(read_back(path, kSize + 4096, 4), std::vector<uint8_t>(beyond, beyond + 4));
  std::filesystem::remove(path);
}

}  // namespace
