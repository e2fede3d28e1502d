// Files: read, write, seek, resize, and the position invariants.
#include <gtest/gtest.h>

#include "fat16/fixture.h"

using namespace fat16_test;

namespace {

// Cluster size in bytes of the volume the fixture formats. The expected free space and cluster
// counts below are computed from it.
constexpr uint32_t kCluster = 8192;

// Fills n bytes so that misplaced blocks show up. The i * 7 term alone would repeat every 256
// bytes; adding i / 251 shifts each such repeat by 1 or 2, so data from a wrong sector or cluster
// does not compare equal.
std::vector<uint8_t> pattern(size_t n, uint8_t seed = 1) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7 + i / 251);
  return v;
}

// The file's short entry as the card holds it.
struct OnCard {
  uint16_t cluster;
  uint32_t size;
};
// Decodes the entry from the device bytes, not from f->dir_entry, so a test can tell an updated
// handle from an updated card. Both fields are little-endian: the cluster in bytes 26-27, the size
// in bytes 28-31.
OnCard on_card(const fat16_file_struct *f) {
  const auto b = RamDevice::current().bytes(f->dir_entry.short_offset, 32);
  return {static_cast<uint16_t>(b[26] | b[27] << 8),
          static_cast<uint32_t>(b[28] | b[29] << 8 | b[30] << 16 | b[31] << 24)};
}

// Gives each test a newly formatted volume holding one empty file. The fixture owns the handle f,
// so tests must not close it.
struct FileTest : ::testing::Test {
  Volume v{formatter_geometry()};
  fat16_file_struct *f = nullptr;
  void SetUp() override {
    ASSERT_TRUE(v.ok());
    f = v.create("Corvandelquist000.csv");
    ASSERT_NE(f, nullptr);
  }
  // Runs even when an assertion in SetUp has failed, in which case f may still be null.
  void TearDown() override { fat16_close_file(f); }
  // The length goes in as 16 bits unsigned but the count comes back signed, so data must stay
  // below 32768 bytes for the count to be told from an error code.
  int16_t write(const std::vector<uint8_t> &data) {
    return fat16_write_file(f, data.data(), static_cast<uint16_t>(data.size()));
  }
  // Rewinds first and leaves the position where reading stopped. The loop ends on an error as well
  // as at the end of the file, so callers must compare the length too.
  std::vector<uint8_t> read_all() {
    int32_t zero = 0;
    fat16_seek_file(f, &zero, FAT16_SEEK_SET);
    std::vector<uint8_t> out;
    // 3000 does not divide 8192, so the third read, bytes 6000 to 8999, spans a cluster end.
    uint8_t buf[3000];
    int16_t n;
    while ((n = fat16_read_file(f, buf, sizeof buf)) > 0) out.insert(out.end(), buf, buf + n);
    return out;
  }
};

}  // namespace

TEST_F(FileTest, First105BytesTakeTheFirstFreeClusterAndRewriteTheEntry) {
  const auto header = pattern(105);
  EXPECT_EQ(write(header), 105);
  EXPECT_EQ(f->dir_entry.cluster, 2);
  EXPECT_EQ(f->pos, 105u);
  EXPECT_EQ(f->pos_cluster, 2);
  EXPECT_EQ(RamDevice::current().bytes(v.cluster_offset(2), 105), header);
  EXPECT_EQ(on_card(f).cluster, 2);
  EXPECT_EQ(on_card(f).size, 105u);
  EXPECT_EQ(v.fat(2), 0xFFFF);
  EXPECT_EQ(v.fat2(2), 0xFFFF);
}

TEST_F(FileTest, WritesAcrossClusterEnds) {
  // Clusters are the total size divided by 8192, rounded up: fifty writes of 400 make 20000 bytes,
  // so 3. The 21st write covers bytes 8000 to 8399 and crosses the first cluster end.
  const struct {
    const char *legend;
    std::vector<size_t> writes;
    uint32_t clusters;
    bool pos_cluster_zero;
  } cases[] = {
      {"exactly one cluster", {8192}, 1, true},
      {"one cluster, then 10 bytes", {8192, 10}, 2, false},
      {"8193 bytes", {8193}, 2, false},
      {"400-byte writes past two cluster ends", std::vector<size_t>(50, 400), 3, false},
      {"a whole cluster from the middle of one", {100, 8192}, 2, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.legend);
    ASSERT_TRUE(fat16_resize_file(f, 0));
    std::vector<uint8_t> all;
    for (size_t n : c.writes) {
      // The seed follows the file offset, so neighbouring 400-byte writes carry different bytes
      // and a swapped or repeated one is noticed.
      const auto data = pattern(n, static_cast<uint8_t>(all.size()));
      ASSERT_EQ(write(data), static_cast<int16_t>(n));
      all.insert(all.end(), data.begin(), data.end());
    }
    // At an exact cluster end pos_cluster is 0, as no cluster holds the next byte yet. After 8192
    // bytes it is 0; ten bytes more put it inside the second cluster.
    EXPECT_EQ(f->pos_cluster == 0, c.pos_cluster_zero);
    EXPECT_EQ(on_card(f).size, all.size());
    EXPECT_EQ(fat16_file_size(f), static_cast<int>(all.size()));
    EXPECT_EQ(fat16_get_fs_free(v.fs), fat16_get_fs_size(v.fs) - c.clusters * kCluster);
    EXPECT_EQ(read_all(), all);
  }
}

TEST_F(FileTest, AFailedDeviceWriteMovesNothing) {
  ASSERT_EQ(write(pattern(100)), 100);
  RamDevice::current().fail_write = [](uint32_t, uint16_t) { return true; };
  EXPECT_EQ(write(pattern(50)), 0);
  RamDevice::current().fail_write = nullptr;
  EXPECT_EQ(f->pos, 100u);
  EXPECT_EQ(f->dir_entry.file_size, 100u);
  EXPECT_EQ(on_card(f).size, 100u);
}

// The write from 60 would end at 130 and needs a new size in the entry. With that rewrite refused,
// the bytes past 100 do not belong to the file, so the count is 100 - 60 = 40.
TEST_F(FileTest, AFailedEntryRewriteCountsOnlyTheBytesWithinTheOldSize) {
  ASSERT_EQ(write(pattern(100)), 100);
  int32_t at = 60;
  ASSERT_TRUE(fat16_seek_file(f, &at, FAT16_SEEK_SET));
  const uint32_t entry = f->dir_entry.short_offset;
  RamDevice::current().fail_write = [entry](uint32_t offset, uint16_t) { return offset == entry; };
  EXPECT_EQ(write(pattern(70)), 40);
  RamDevice::current().fail_write = nullptr;
  EXPECT_EQ(f->pos, 100u);
  EXPECT_EQ(f->dir_entry.file_size, 100u);
  EXPECT_EQ(f->pos_cluster, 0);
  EXPECT_EQ(on_card(f).size, 100u);
}

TEST_F(FileTest, AWriteInsideTheFileLeavesTheEntryAlone) {
  ASSERT_EQ(write(pattern(100)), 100);
  int32_t at = 20;
  ASSERT_TRUE(fat16_seek_file(f, &at, FAT16_SEEK_SET));
  const uint32_t entry = f->dir_entry.short_offset;
  bool entry_written = false;
  // The hook serves as a probe here: it notes a write to the entry and returns false, so nothing
  // fails.
  RamDevice::current().fail_write = [&](uint32_t offset, uint16_t) {
    entry_written |= offset == entry;
    return false;
  };
  EXPECT_EQ(write(pattern(10, 99)), 10);
  RamDevice::current().fail_write = nullptr;
  EXPECT_FALSE(entry_written);
  EXPECT_EQ(f->pos, 30u);
  EXPECT_EQ(f->dir_entry.file_size, 100u);
}

TEST_F(FileTest, AChainShorterThanItsSize) {
  ASSERT_EQ(write(pattern(100)), 100);
  // The entry says 20 000 bytes; the chain is one cluster.
  f->dir_entry.file_size = 20000;
  // Two whole clusters in, while the chain covers bytes 0 to 8191. The seek succeeds because the
  // position is within file_size; the short chain shows up at the next read or write.
  int32_t at = 16384;
  ASSERT_TRUE(fat16_seek_file(f, &at, FAT16_SEEK_SET));
  EXPECT_EQ(write(pattern(10)), -3);
  uint8_t buf[10];
  EXPECT_EQ(fat16_read_file(f, buf, 10), -1);
  // Reading up to the chain's end returns what is there.
  at = 8000;
  ASSERT_TRUE(fat16_seek_file(f, &at, FAT16_SEEK_SET));
  uint8_t big[500];
  // 8192 - 8000 = 192 bytes remain in the single cluster. A partial read returns its count, not an
  // error.
  EXPECT_EQ(fat16_read_file(f, big, sizeof big), 192);
  EXPECT_EQ(f->pos_cluster, 0);
}

TEST_F(FileTest, ReadsStopAtTheEnd) {
  uint8_t buf[100];
  EXPECT_EQ(fat16_read_file(f, buf, 100), 0);  // empty
  ASSERT_EQ(write(pattern(60)), 60);
  int32_t at = 0;
  ASSERT_TRUE(fat16_seek_file(f, &at, FAT16_SEEK_SET));
  EXPECT_EQ(fat16_read_file(f, buf, 100), 60);
  EXPECT_EQ(fat16_read_file(f, buf, 100), 0);
  // A zero length or a null argument gives -1, which keeps it apart from the 0 that means end of
  // file.
  EXPECT_EQ(fat16_read_file(f, buf, 0), -1);
  EXPECT_EQ(fat16_read_file(f, nullptr, 10), -1);
  EXPECT_EQ(fat16_read_file(nullptr, buf, 10), -1);
  EXPECT_EQ(fat16_write_file(f, buf, 0), -1);
}

TEST_F(FileTest, Seeks) {
  ASSERT_EQ(write(pattern(100)), 100);
  // The rows depend on their order, each starting where the last one left the position: 100, 40,
  // 25, 25, 110, 110. The last asks for 110 - 200 = -90 and changes nothing.
  const struct {
    const char *legend;
    int32_t offset;
    uint8_t whence;
    uint8_t result;
    uint32_t pos;
    uint32_t size;
  } cases[] = {
      {"to the end", 0, FAT16_SEEK_END, 1, 100, 100},
      {"from the start", 40, FAT16_SEEK_SET, 1, 40, 100},
      {"back from here", -15, FAT16_SEEK_CUR, 1, 25, 100},
      {"an unknown whence", 0, 3, 0, 25, 100},
      {"10 past the end lengthens the file", 10, FAT16_SEEK_END, 1, 110, 110},
      {"before the start cannot be had", -200, FAT16_SEEK_CUR, 0, 110, 110},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.legend);
    int32_t offset = c.offset;
    EXPECT_EQ(fat16_seek_file(f, &offset, c.whence), c.result);
    EXPECT_EQ(f->pos, c.pos);
    EXPECT_EQ(f->dir_entry.file_size, c.size);
    EXPECT_EQ(on_card(f).size, c.size);
    if (c.result) {
      // The offset is also an output: on success it holds the new absolute position, whatever the
      // whence.
      EXPECT_EQ(offset, static_cast<int32_t>(c.pos));
      EXPECT_EQ(f->pos_cluster, 0);
    }
  }
  EXPECT_EQ(fat16_seek_file(f, nullptr, 0), 0);
}

TEST_F(FileTest, Resizes) {
  const struct {
    const char *legend;
    uint32_t from;  // bytes written first
    uint32_t to;
    uint32_t clusters;  // in the chain afterwards
  } cases[] = {
      {"three clusters to 0", 3 * kCluster, 0, 0},
      {"three clusters to 100", 3 * kCluster, 100, 1},
      {"three clusters to one whole cluster", 3 * kCluster, kCluster, 1},
      {"three clusters to 8193", 3 * kCluster, kCluster + 1, 2},
      {"nothing to 8193 bytes", 0, kCluster + 1, 2},
      {"100 bytes to 20 000: exactly the clusters the size needs", 100, 20000, 3},
      {"one whole cluster to 16 385", kCluster, 2 * kCluster + 1, 3},
      {"nothing to nothing", 0, 0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.legend);
    ASSERT_TRUE(fat16_resize_file(f, 0));
    // Proves that the previous case's clusters were all given back, so the free space checked
    // later reflects this case alone.
    ASSERT_EQ(fat16_get_fs_free(v.fs), fat16_get_fs_size(v.fs));
    const auto data = pattern(c.from);
    for (uint32_t done = 0; done < c.from;) {
      const uint16_t n = static_cast<uint16_t>(std::min<uint32_t>(c.from - done, 8000));
      ASSERT_EQ(fat16_write_file(f, data.data() + done, n), n);
      done += n;
    }
    EXPECT_TRUE(fat16_resize_file(f, c.to));
    EXPECT_EQ(f->dir_entry.file_size, c.to);
    EXPECT_EQ(on_card(f).size, c.to);
    // A position still inside the file stays put; one beyond a shortened end is pulled back to it.
    EXPECT_EQ(f->pos, std::min(c.from, c.to));
    EXPECT_EQ(on_card(f).cluster, f->dir_entry.cluster);
    EXPECT_EQ(fat16_get_fs_free(v.fs), fat16_get_fs_size(v.fs) - c.clusters * kCluster);
    if (c.to == 0) {
      EXPECT_EQ(f->dir_entry.cluster, 0);
    }
    // Chain length by walking it.
    uint32_t n = 0;
    for (uint16_t cl = f->dir_entry.cluster; cl; cl = fat16_get_next_cluster(v.fs, cl)) ++n;
    EXPECT_EQ(n, c.clusters);
    const auto back = read_all();
    // Bytes gained by growing are checked for number but not for content.
    const size_t kept = std::min(c.from, c.to);
    ASSERT_EQ(back.size(), c.to);
    EXPECT_TRUE(std::equal(back.begin(), back.begin() + kept, data.begin()));
  }
}

TEST_F(FileTest, AVolumeThatFillsUpGivesAShortCount) {
  // Leave two free clusters.
  for (uint16_t c = 2; c < 62624; ++c) v.set_fat(c, c < 62622 ? 0xFFFF : 0);
  const auto data = pattern(30000);
  // 30000 bytes need four clusters; the two available take 16384, and that count is returned.
  EXPECT_EQ(write(data), static_cast<int16_t>(2 * kCluster));
  EXPECT_EQ(on_card(f).size, 2 * kCluster);
  EXPECT_EQ(write(data), -3);  // at the end of a full chain, no cluster to be had
  EXPECT_EQ(fat16_get_fs_free(v.fs), 0u);
}

TEST_F(FileTest, ALoopedChainOrHugeSizeEndsInFailure) {
  for (int i = 0; i < 3; ++i) ASSERT_EQ(write(pattern(kCluster)), static_cast<int16_t>(kCluster));
  v.set_fat(4, 2);  // 2 -> 3 -> 4 -> 2
  f->dir_entry.file_size = 0x7FFFFFFF;
  // Byte 1000000000 lies about 122070 clusters along, more than the volume has, so following the
  // loop must end in an error and not in a cluster that was reached by going round.
  int32_t at = 1000000000;
  ASSERT_TRUE(fat16_seek_file(f, &at, FAT16_SEEK_SET));
  uint8_t buf[16];
  EXPECT_EQ(fat16_read_file(f, buf, sizeof buf), -1);
  EXPECT_EQ(fat16_write_file(f, buf, sizeof buf), -3);
  EXPECT_FALSE(fat16_resize_file(f, 0x7FFFFFFF - 1));
  // A first cluster beyond the volume is never read or written.
  f->dir_entry.cluster = 0xFF00;
  // Position 0 lies in the first cluster, so the bad number is met without following any chain
  // link.
  at = 0;
  ASSERT_TRUE(fat16_seek_file(f, &at, FAT16_SEEK_SET));
  EXPECT_EQ(fat16_read_file(f, buf, sizeof buf), -1);
  EXPECT_EQ(fat16_write_file(f, buf, sizeof buf), -3);
}
