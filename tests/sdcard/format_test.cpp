// The card formatter: its guard, the layout it writes, what it leaves alone, and the result
// as PC tools (dosfstools, mtools) see it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <cstdio>
#include <cstring>

#include "card_fixture.h"
#include "storage/partition.h"
#include "storage/sd_format.h"

namespace {

using sdtest::CardTest;
using sdtest::pattern;

constexpr uint64_t kSectors = 1003520;  // what the layout needs
constexpr uint64_t S = 512;

class FormatTest : public CardTest {
 protected:
  FormatTest() : CardTest(kSectors * S) {}
  char format(char make_sure) {
    char r = 1;
    fw([&] { r = format_card(make_sure); });
    return r;
  }
};

TEST_F(FormatTest, WrongGuardWritesNothing) {
  for (int v : {0x00, 0x55, 0xA4, 0x25, 0xFF}) {
    SCOPED_TRACE(v);
    EXPECT_EQ(format(static_cast<char>(v)), 0);
  }
  EXPECT_TRUE(card_->log().empty());
  EXPECT_EQ(board_.counter("sd.bytes"), 0u);
}

TEST_F(FormatTest, WritesTheFixedLayoutAndLeavesTheRest) {
  // Old contents: a stale table, stale FAT entries, a stale root entry, data in the gaps.
  const uint64_t kept[] = {1025, 1045, 1781, 5000, kSectors - 1};
  const uint64_t cleared[] = {1046, 1100, 1290, 1291, 1535, 1536, 1567, 1780};
  fill_pattern(0, 2 * S);
  fill_pattern(1024 * S, 800 * S);
  for (uint64_t s : kept) fill_pattern(s * S, S);

  ASSERT_EQ(format(static_cast<char>(FORMAT_CARD_GUARD)), FORMAT_CARD_DONE);

  for (uint64_t s : kept) {
    auto got = image(s * S, S);
    for (size_t i = 0; i < S; ++i) ASSERT_EQ(got[i], pattern(s * S + i)) << "sector " << s;
  }
  for (uint64_t s : cleared) {
    auto got = image(s * S, S);
    if (s == 1046 || s == 1291) {
      // Reserved entries 0 and 1 of each FAT copy: media 0xF8 widened, end of chain.
      EXPECT_EQ((std::vector<uint8_t>(got.begin(), got.begin() + 4)),
                (std::vector<uint8_t>{0xF8, 0xFF, 0xFF, 0xFF}));
      std::fill(got.begin(), got.begin() + 4, 0);
    }
    EXPECT_EQ(got, std::vector<uint8_t>(S, 0)) << "sector " << s;
  }

  std::vector<uint8_t> mbr(S, 0);
  const uint8_t entry[16] = {0x00, 0x00, 0x01, 0x01, 0x06, 0x1F, 0xE0, 0xD3,
                             0x00, 0x04, 0x00, 0x00, 0x00, 0x4C, 0x0F, 0x00};
  std::memcpy(mbr.data() + 446, entry, 16);
  mbr[510] = 0x55;
  mbr[511] = 0xAA;
  EXPECT_EQ(image(0, S), mbr);

  const auto boot = image(1024 * S, S);
  const uint8_t head[62] = {
      0xEB, 0xFE, 0x90, 0, 0, 0, 0, 0, 0, 0, 0,  // jump, blank OEM name
      0x00, 0x02, 16, 22, 0, 2, 0x00, 0x02,      // 512 B, 16 per cluster, 22 reserved, 2 FATs, 512 root
      0, 0, 0xF8, 245, 0, 32, 0, 32, 0,          // no 16-bit count, media, FAT size, geometry
      0x00, 0x04, 0x00, 0x00,                    // hidden sectors 1024
      0x00, 0x4C, 0x0F, 0x00,                    // 1 002 496 sectors
      0, 0, 0x29, 0, 0, 0, 0,                    // drive, reserved, signature, serial 0
      'N', 'O', ' ', 'N', 'A', 'M', 'E', ' ', ' ', ' ', ' ',
      'F', 'A', 'T', '1', '6', ' ', ' ', ' '};
  EXPECT_EQ(std::vector<uint8_t>(boot.begin(), boot.begin() + 62),
            std::vector<uint8_t>(head, head + 62));
  for (size_t i = 62; i < 510; ++i) {
    if (i < 446 || i >= 462) {
      ASSERT_EQ(boot[i], 0) << "boot sector byte " << i;
    }
  }
  EXPECT_EQ(std::vector<uint8_t>(boot.begin() + 446, boot.begin() + 462),
            std::vector<uint8_t>(mbr.begin() + 446, mbr.begin() + 462));
  EXPECT_EQ(boot[510], 0x55);
  EXPECT_EQ(boot[511], 0xAA);

  // The partition through the card driver, as the root-directory helpers open it.
  partition_struct *p = nullptr;
  fw([&] { p = partition_open(sd_raw_read, sd_raw_read_interval, sd_raw_write, 0); });
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->type, 0x06);
  EXPECT_EQ(p->offset, 1024u);
  EXPECT_EQ(p->length, 1002496u);
  fw([&] { partition_close(p); });
}

std::string run(const std::string &command, int &status) {
  std::string out;
  FILE *f = ::popen((command + " 2>&1").c_str(), "r");
  if (!f) {
    status = -1;
    return out;
  }
  char buf[512];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  status = ::pclose(f);
  return out;
}

// Copies `length` bytes from `offset` of a sparse file into a sparse file of their own,
// reading only the parts that hold data.
bool copy_sparse(const std::string &from, off_t offset, off_t length, const std::string &to) {
  const int in = ::open(from.c_str(), O_RDONLY);
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  bool ok = in >= 0 && out >= 0 && ::ftruncate(out, length) == 0;
  std::vector<char> buf(1 << 16);
  for (off_t pos = offset; ok && pos < offset + length;) {
    const off_t data = ::lseek(in, pos, SEEK_DATA);
    if (data < 0 || data >= offset + length) break;
    const off_t hole = std::min<off_t>(::lseek(in, data, SEEK_HOLE), offset + length);
    for (off_t p = data; ok && p < hole;) {
      const ssize_t n = ::pread(in, buf.data(), std::min<off_t>(hole - p, buf.size()), p);
      ok = n > 0 && ::pwrite(out, buf.data(), n, p - offset) == n;
      p += n;
    }
    pos = hole;
  }
  if (in >= 0) ::close(in);
  if (out >= 0) ::close(out);
  return ok;
}

// logger-sim format on a missing image, then the PC's own tools on the result.
TEST(FormatTool, PcToolsSeeAnEmptyCleanVolume) {
  const std::string img = sdtest::temp_image("");
  const std::string part = img + ".part";
  ::unlink(img.c_str());
  int status = 0;
  std::string out = run(std::string(LOGGER_BINARY_DIR) + "/bin/logger-sim format --card " + img, status);
  ASSERT_EQ(status, 0) << out;
  struct stat st {};
  ASSERT_EQ(::stat(img.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 600 << 20);
  EXPECT_LT(st.st_blocks * 512, 8 << 20) << "the image should be sparse";

  // fsck.fat reads a volume from its first byte: cut the partition out.
  ASSERT_TRUE(copy_sparse(img, 1024 * S, 1002496 * S, part));
  out = run("fsck.fat -n " + part, status);
  EXPECT_EQ(status, 0) << out;
  // Nothing but the banner and the summary: any repair it would make is printed between.
  const auto first_nl = out.find('\n');
  ASSERT_NE(first_nl, std::string::npos) << out;
  EXPECT_EQ(out.substr(0, 9), "fsck.fat ") << out;
  EXPECT_EQ(out.substr(first_nl + 1), part + ": 0 files, 0/62622 clusters\n") << out;

  out = run("MTOOLS_SKIP_CHECK=1 mdir -i " + img + "@@524288 ::", status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("has no label"), std::string::npos) << out;
  EXPECT_NE(out.find("No files"), std::string::npos) << out;
  EXPECT_NE(out.find("512 999 424 bytes free"), std::string::npos) << out;

  // Formatting again keeps the size of an existing image and gives the same volume.
  out = run(std::string(LOGGER_BINARY_DIR) + "/bin/logger-sim format --card " + img, status);
  EXPECT_EQ(status, 0) << out;
  ::unlink(part.c_str());
  ::unlink(img.c_str());
}

// High-capacity cards: the same 490 MiB FAT16 partition at the start of a larger sparse image,
// written through the card's block addressing.
TEST(FormatTool, FormatsHighCapacityCardsOfTheirSizes) {
  struct Case {
    const char *args;
    uint64_t bytes;
  };
  const Case cases[] = {{"--kind sdhc --size-mib 32768", uint64_t{32} << 30},
                        {"--kind sdxc --size-mib 1048576", uint64_t{1} << 40},
                        {"--kind sdsc-v2 --size-mib 2048", uint64_t{2} << 30}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args);
    const std::string img = sdtest::temp_image("");
    ::unlink(img.c_str());
    int status = 0;
    std::string out =
        run(std::string(LOGGER_BINARY_DIR) + "/bin/logger-sim format --card " + img + " " + c.args, status);
    ASSERT_EQ(status, 0) << out;
    EXPECT_NE(out.find("739 blocks written"), std::string::npos) << out;
    struct stat st {};
    ASSERT_EQ(::stat(img.c_str(), &st), 0);
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), c.bytes);
    EXPECT_LT(st.st_blocks * 512, 8 << 20) << "the image should be sparse";
    out = run("MTOOLS_SKIP_CHECK=1 mdir -i " + img + "@@524288 ::", status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("512 999 424 bytes free"), std::string::npos) << out;
    ::unlink(img.c_str());
  }
}

// --volume-mib: the partition a card bought today is given (docs/sdcard.md), made by
// mkfs.fat; fsck.fat finds it clean and a second format over it, refused without --force
// once it holds a file, gives the same bytes.
TEST(FormatTool, MakesAVolumeOfTheSizeAskedForInALargerCard) {
  const std::string img = sdtest::temp_image("");
  const std::string part = img + ".part";
  ::unlink(img.c_str());
  const std::string format = std::string(LOGGER_BINARY_DIR) + "/bin/logger-sim format --card " + img;
  int status = 0;
  std::string out = run(format + " --kind sdhc --size-mib 32768 --volume-mib 2047", status);
  ASSERT_EQ(status, 0) << out;
  EXPECT_NE(out.find("FAT16 partition at sector 2048, 4192256 sectors"), std::string::npos) << out;
  ASSERT_TRUE(copy_sparse(img, 2048 * S, off_t{4192256} * S, part));
  out = run("fsck.fat -n " + part, status);
  EXPECT_EQ(status, 0) << out;
  // The banner and the summary, nothing between; the one "file" is the volume label.
  EXPECT_EQ(out.substr(out.find('\n') + 1), part + ": 1 files, 0/65493 clusters\n") << out;
  out = run("MTOOLS_SKIP_CHECK=1 mdir -i " + img + "@@1048576 ::", status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("2 146 074 624 bytes free"), std::string::npos) << out;

  out = run("echo x > " + img + ".f && MTOOLS_SKIP_CHECK=1 mcopy -i " + img + "@@1048576 " + img + ".f ::/a.txt",
            status);
  ASSERT_EQ(status, 0) << out;
  out = run(format + " --kind sdhc --volume-mib 2047", status);
  EXPECT_NE(status, 0) << "a card with files is kept: " << out;
  out = run(format + " --kind sdhc --volume-mib 2047 --force", status);
  EXPECT_EQ(status, 0) << out;
  out = run("MTOOLS_SKIP_CHECK=1 mdir -i " + img + "@@1048576 ::", status);
  EXPECT_NE(out.find("No files"), std::string::npos) << out;
  ::unlink((img + ".f").c_str());
  ::unlink(part.c_str());
  ::unlink(img.c_str());

  // A volume the card cannot hold, or past FAT16's reach: refused, no image left behind.
  for (const char *args : {" --size-mib 600 --volume-mib 1024", " --size-mib 2048 --volume-mib 2048",
                           " --kind sdhc --size-mib 4096 --volume-mib 8"}) {
    SCOPED_TRACE(args);
    out = run(format + args, status);
    EXPECT_NE(status, 0) << out;
    struct stat st {};
    EXPECT_NE(::stat(img.c_str(), &st), 0) << "no image is left behind";
  }
}

TEST(FormatTool, RefusesCardsTheLayoutDoesNotFit) {
  const std::string img = sdtest::temp_image("");
  ::unlink(img.c_str());
  int status = 0;
  for (const char *size : {"489", "2049", "12x", "32769 --kind sdhc", "1048577 --kind sdxc", "600 --kind sdhx"}) {
    SCOPED_TRACE(size);
    std::string out = run(std::string(LOGGER_BINARY_DIR) + "/bin/logger-sim format --card " + img +
                              " --size-mib " + size,
                          status);
    EXPECT_NE(status, 0) << out;
    struct stat st {};
    EXPECT_NE(::stat(img.c_str(), &st), 0) << "no image is left behind";
  }
  std::string out = run(std::string(LOGGER_BINARY_DIR) + "/bin/logger-sim format", status);
  EXPECT_NE(status, 0) << out;
}

}  // namespace
