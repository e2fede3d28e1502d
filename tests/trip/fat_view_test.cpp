// The PC side's FAT reading that UsbHost's copy and CardImage share, on hand-made bytes: the
// cases the tools' images never show (damaged name runs, FAT12 and FAT32 links, a boot sector
// that does not fit its disk).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sim/devices/fat_view.h"

namespace {

using Slot = std::vector<uint8_t>;

uint8_t checksum(const char *short11) {
  uint8_t sum = 0;
  for (int i = 0; i < 11; i++) sum = static_cast<uint8_t>(((sum & 1) << 7) + (sum >> 1) + short11[i]);
  return sum;
}

Slot short_entry(const char *short11, uint8_t case_flags = 0, uint32_t cluster = 2, uint32_t size = 1) {
  Slot e(32, 0);
  std::memcpy(e.data(), short11, 11);
  e[11] = 0x20;
  e[12] = case_flags;
  e[20] = static_cast<uint8_t>(cluster >> 16), e[21] = static_cast<uint8_t>(cluster >> 24);
  e[26] = static_cast<uint8_t>(cluster), e[27] = static_cast<uint8_t>(cluster >> 8);
  for (int i = 0; i < 4; i++) e[28 + i] = static_cast<uint8_t>(size >> (8 * i));
  return e;
}

// Slot `seq` (1-based) of `name`'s long-name run, 0x40 on the last; `sum` the short entry's.
Slot lfn_slot(const std::string &name, int seq, bool last, uint8_t sum) {
  static const int kPos[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
  Slot e(32, 0);
  e[0] = static_cast<uint8_t>(seq | (last ? 0x40 : 0));
  e[11] = 0x0F;
  e[13] = sum;
  for (int k = 0; k < 13; k++) {
    const size_t i = 13u * (seq - 1) + k;
    const uint16_t c = i < name.size() ? static_cast<uint8_t>(name[i]) : i == name.size() ? 0 : 0xFFFF;
    e[kPos[k]] = static_cast<uint8_t>(c), e[kPos[k] + 1] = static_cast<uint8_t>(c >> 8);
  }
  return e;
}

// The whole group as a PC writes it: slots from the last down, then the short entry.
std::vector<Slot> group(const std::string &name, const char *short11, uint8_t sum_change = 0) {
  const int n = static_cast<int>((name.size() + 12) / 13);
  std::vector<Slot> g;
  for (int s = n; s >= 1; s--) g.push_back(lfn_slot(name, s, s == n, static_cast<uint8_t>(checksum(short11) + sum_change)));
  g.push_back(short_entry(short11));
  return g;
}

std::vector<uint8_t> join(const std::vector<Slot> &slots, size_t at = 0) {
  std::vector<uint8_t> out(at * 32, 0);
  for (size_t i = 0; i < at; i++) out[i * 32] = 0xE5;  // deleted slots before
  for (const Slot &s : slots) out.insert(out.end(), s.begin(), s.end());
  out.resize(out.size() + 32, 0);  // the end
  return out;
}

std::vector<std::string> names(const std::vector<uint8_t> &dir) {
  std::vector<std::string> out;
  for (const auto &e : sim::fat::read_directory(dir.data(), dir.size(), 16)) out.push_back(e.name);
  return out;
}

}  // namespace

TEST(FatView, DirectoryNames) {
  const std::string long_name = "A name of three slots, long.csv";  // 31 characters
  auto cut = group(long_name, "ANAMEO~1CSV");
  cut.erase(cut.begin());  // the last slot (0x40) lost: a run without its start
  auto torn = group(long_name, "ANAMEO~1CSV");
  torn.erase(torn.begin() + 1);  // a slot lost from the middle
  auto orphan = group("orphan name.txt", "ORPHAN~1TXT");
  orphan.back() = Slot(32, 0), orphan.back()[0] = 0xE5;  // the short entry deleted
  orphan.push_back(short_entry("NEXT    TXT"));
  auto two = group(long_name, "ANAMEO~1CSV");
  for (const Slot &s : group("second.bin", "SECOND  BIN")) two.push_back(s);
  struct Case {
    const char *legend;
    std::vector<uint8_t> dir;
    std::vector<std::string> expect;
  };
  const Case cases[] = {
      {"a whole run", join(group(long_name, "ANAMEO~1CSV")), {long_name}},
      {"a run over a sector boundary", join(group(long_name, "ANAMEO~1CSV"), 15), {long_name}},
      {"two runs in a row", join(two), {long_name, "second.bin"}},
      {"a checksum that is not the short entry's", join(group(long_name, "ANAMEO~1CSV", 1)), {"ANAMEO~1.CSV"}},
      {"a run without its last slot", join(cut), {"ANAMEO~1.CSV"}},
      {"a run with a slot missing", join(torn), {"ANAMEO~1.CSV"}},
      {"slots whose short entry was deleted", join(orphan), {"NEXT.TXT"}},
      {"case flags: lower-case base", join({short_entry("README  TXT", 0x08)}), {"readme.TXT"}},
      {"case flags: lower-case extension", join({short_entry("README  TXT", 0x10)}), {"README.txt"}},
      {"no extension", join({short_entry("README     ", 0x18)}), {"readme"}},
      {"label, dot entries and deleted skipped", join({[] {
                                                         Slot l = short_entry("LOGGER     ");
                                                         l[11] = 0x08;
                                                         return l;
                                                       }(),
                                                       short_entry(".          "), short_entry("..         "),
                                                       short_entry("KEEP    BIN")}),
       {"KEEP.BIN"}},
      {"the end stops the listing", [] {
         auto d = join({short_entry("FIRST   BIN")});
         const Slot after = short_entry("AFTER   BIN");
         d.insert(d.end(), after.begin(), after.end());
         return d;
       }(),
       {"FIRST.BIN"}},
  };
  for (const Case &c : cases) EXPECT_EQ(names(c.dir), c.expect) << c.legend;
  // The fields beside the name; the high word of the first cluster only on FAT32.
  const auto dir = join({short_entry("README  TXT", 0x08, 0x12345, 777)});
  const auto e16 = sim::fat::read_directory(dir.data(), dir.size(), 16);
  const auto e32 = sim::fat::read_directory(dir.data(), dir.size(), 32);
  ASSERT_EQ(e16.size(), 1u);
  ASSERT_EQ(e32.size(), 1u);
  EXPECT_EQ(e16[0].short_name, "README.TXT");
  EXPECT_EQ(e16[0].long_name, "");
  EXPECT_EQ(e16[0].size, 777u);
  EXPECT_EQ(e16[0].first_cluster, 0x2345u);
  EXPECT_EQ(e32[0].first_cluster, 0x12345u);
}

TEST(FatView, NextClusterAndChains) {
  sim::fat::Geometry g;
  g.clusters = 100;
  // FAT12: clusters 2 -> 3 -> 4 -> end, packed 12 bits an entry; FAT16 and FAT32 the same chain.
  const std::vector<uint8_t> fat12 = {0xF8, 0xFF, 0xFF, 0x03, 0x40, 0x00, 0xFF, 0x0F};
  std::vector<uint8_t> fat16(16, 0), fat32(32, 0);
  const uint32_t links[] = {0, 0, 3, 4, 0xFFFFFFFF};
  for (int c = 2; c < 5; c++) {
    fat16[2 * c] = static_cast<uint8_t>(links[c]), fat16[2 * c + 1] = static_cast<uint8_t>(links[c] >> 8);
    for (int i = 0; i < 4; i++) fat32[4 * c + i] = static_cast<uint8_t>(links[c] >> (8 * i));
  }
  fat32[4 * 3 + 3] |= 0xF0;  // the top four bits are reserved
  struct Case {
    int bits;
    const std::vector<uint8_t> *fat;
    uint32_t end;
  };
  for (const Case &c : {Case{12, &fat12, 0xFFF}, Case{16, &fat16, 0xFFFF}, Case{32, &fat32, 0x0FFFFFFF}}) {
    SCOPED_TRACE(c.bits);
    g.bits = c.bits;
    const uint8_t *f = c.fat->data();
    const size_t n = c.fat->size();
    EXPECT_EQ(sim::fat::next_cluster(g, f, n, 2), 3u);
    EXPECT_EQ(sim::fat::next_cluster(g, f, n, 3), 4u);
    EXPECT_GE(sim::fat::next_cluster(g, f, n, 4), g.end_of_chain());
    EXPECT_EQ(sim::fat::next_cluster(g, f, n, 99), c.end) << "past the FAT's bytes: an end";
    std::vector<uint32_t> chain;
    EXPECT_EQ(sim::fat::follow_chain(g, f, n, 2, 10, chain), sim::fat::Chain::Whole);
    EXPECT_EQ(chain, (std::vector<uint32_t>{2, 3, 4}));
    EXPECT_EQ(sim::fat::follow_chain(g, f, n, 2, 2, chain), sim::fat::Chain::Whole);
    EXPECT_EQ(chain, (std::vector<uint32_t>{2, 3}));
    EXPECT_EQ(sim::fat::follow_chain(g, f, n, 0, 10, chain), sim::fat::Chain::OutsideData);
    EXPECT_EQ(sim::fat::follow_chain(g, f, n, 102, 10, chain), sim::fat::Chain::OutsideData);
  }
  g.bits = 16;
  fat16[2 * 4] = 2, fat16[2 * 4 + 1] = 0;  // 4 -> 2: a loop
  std::vector<uint32_t> chain;
  EXPECT_EQ(sim::fat::follow_chain(g, fat16.data(), fat16.size(), 2, 10, chain), sim::fat::Chain::Loops);
}

TEST(FatView, BootSectors) {
  // A FAT16 volume of 40 000 sectors: 4 reserved, two FATs of 40, 512 root entries.
  auto boot16 = [] {
    std::vector<uint8_t> b(512, 0);
    b[11] = 0x00, b[12] = 0x02, b[13] = 4, b[14] = 4, b[16] = 2, b[17] = 0x00, b[18] = 0x02;
    b[19] = 0x40, b[20] = 0x9C, b[22] = 40, b[510] = 0x55, b[511] = 0xAA;
    return b;
  };
  sim::fat::Geometry g;
  auto b = boot16();
  ASSERT_EQ(sim::fat::read_boot_sector(b.data(), 40000, g), "");
  EXPECT_EQ(g.bits, 16);
  EXPECT_EQ(g.root_start(), 84u);
  EXPECT_EQ(g.data_start(), 116u);
  EXPECT_EQ(g.clusters, (40000u - 116) / 4);
  // FAT32: the 16-bit FAT size 0, the 32-bit one and the root's cluster beside it.
  b[17] = b[18] = 0, b[22] = 0, b[36] = 40, b[44] = 2;
  ASSERT_EQ(sim::fat::read_boot_sector(b.data(), 40000, g), "");
  EXPECT_EQ(g.bits, 32);
  EXPECT_EQ(g.root_cluster, 2u);
  EXPECT_EQ(g.data_start(), 84u);
  // FAT12 by its cluster count; a FAT too short for the count holds the clusters it can.
  b = boot16();
  b[19] = 0x00, b[20] = 0x20, b[22] = 1;  // 8192 sectors, 1-sector FATs: 341 entries
  ASSERT_EQ(sim::fat::read_boot_sector(b.data(), 8192, g), "");
  EXPECT_EQ(g.bits, 12);
  EXPECT_EQ(g.clusters, 339u);

  struct Case {
    const char *legend;
    void (*damage)(std::vector<uint8_t> &);
    uint64_t disk;
  };
  const Case cases[] = {
      {"no signature", [](std::vector<uint8_t> &v) { v[510] = 0; }, 40000},
      {"1024-byte sectors", [](std::vector<uint8_t> &v) { v[12] = 4; }, 40000},
      {"3 sectors a cluster", [](std::vector<uint8_t> &v) { v[13] = 3; }, 40000},
      {"no reserved sector", [](std::vector<uint8_t> &v) { v[14] = 0; }, 40000},
      {"no FAT", [](std::vector<uint8_t> &v) { v[16] = 0; }, 40000},
      {"FAT32 with no FAT size", [](std::vector<uint8_t> &v) { v[22] = 0; }, 40000},
      {"metadata past the volume", [](std::vector<uint8_t> &v) { v[22] = 0xFF, v[23] = 0xFF; }, 40000},
      {"a volume larger than the disk", [](std::vector<uint8_t> &) {}, 39999},
  };
  for (const Case &c : cases) {
    b = boot16();
    c.damage(b);
    EXPECT_NE(sim::fat::read_boot_sector(b.data(), c.disk, g), "") << c.legend;
  }
}
