// Directories: reading entries with long names, search by name and path, create, delete.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>

#include "fat16/fixture.h"

using namespace fat16_test;

namespace {

using Names = std::vector<std::string>;

// A sub-directory made as a PC makes one: an entry in the root, its chain, dot entries.
uint16_t make_subdir(Volume &v, uint32_t slot_offset, const char *name11,
                     std::vector<uint16_t> chain, uint16_t parent = 0) {
  put_slot(slot_offset, short_slot(name11, FAT16_ATTRIB_DIR, chain[0]));
  for (size_t i = 0; i < chain.size(); ++i)
    v.set_fat(chain[i], i + 1 < chain.size() ? chain[i + 1] : 0xFFFF);
  put_slot(v.cluster_offset(chain[0]), short_slot(".          ", FAT16_ATTRIB_DIR, chain[0]));
  put_slot(v.cluster_offset(chain[0]) + 32, short_slot("..         ", FAT16_ATTRIB_DIR, parent));
  return chain[0];
}

fat16_dir_struct *open_path(Volume &v, const char *path) {
  fat16_dir_entry_struct e;
  if (!fat16_get_dir_entry_of_path(v.fs, path, &e)) return nullptr;
  return fat16_open_dir(v.fs, &e);
}

}  // namespace

TEST(Fat16Dir, ReadSkipsDeletedEntriesAndStartsAgainAfterTheEnd) {
  Volume v(small_geometry(5000));
  EXPECT_TRUE(v.list().empty());
  const uint32_t root = v.fs->header.root_dir_offset;
  put_slot(root, short_slot("A       TXT", 0, 0, 1));
  put_slot(root + 32, short_slot("\xE5       TXT"));
  put_slot(root + 64, short_slot("C       TXT"));
  // A long-name slot cut off from its short entry by a free slot is an orphan.
  put_slot(root + 128, lfn_slots("orphan.txt", "ORPHAN  TXT")[0]);
  put_slot(root + 192, short_slot("D          "));
  fat16_dir_entry_struct e;
  Names seen;
  for (int i = 0; i < 4; ++i) seen.push_back(fat16_read_dir(v.root, &e) ? e.long_name : "(end)");
  EXPECT_EQ(seen, (Names{"A.TXT", "C.TXT", "D", "(end)"}));
  ASSERT_TRUE(fat16_read_dir(v.root, &e));
  EXPECT_STREQ(e.long_name, "A.TXT");
  EXPECT_EQ(e.file_size, 1u);
  EXPECT_EQ(e.entry_offset, root);
  // Reading by number from the start gives the same entries.
  ASSERT_TRUE(fat16_set_dir(v.root, 2));
  ASSERT_TRUE(fat16_read_dir(v.root, &e));
  EXPECT_STREQ(e.long_name, "D");
  ASSERT_TRUE(fat16_read_root_dir_entry(v.fs, 1, &e));
  EXPECT_STREQ(e.long_name, "C.TXT");
}

TEST(Fat16Dir, SubDirectoryOverTwoClustersWithDotEntriesAndALabel) {
  Volume v(small_geometry(5000));  // 512-byte clusters: 16 slots
  const uint32_t root = v.fs->header.root_dir_offset;
  put_slot(root, short_slot("MYCARD     ", FAT16_ATTRIB_VOLUME));
  make_subdir(v, root + 32, "SUB        ", {7, 3});
  const uint32_t c7 = v.cluster_offset(7), c3 = v.cluster_offset(3);
  put_slot(c7 + 64, short_slot("THREE      "));
  for (int s = 3; s < 15; ++s) put_slot(c7 + 32 * s, short_slot("\xE5          "));
  // A group crossing the cluster end: its long-name slot ends cluster 7, its short entry
  // begins cluster 3.
  const auto lfn = lfn_slots("crossing boundary.txt", "CROSSI~1TXT");
  put_slot(c7 + 32 * 14, lfn[0]);
  put_slot(c7 + 32 * 15, lfn[1]);
  put_slot(c3, short_slot("CROSSI~1TXT", 0, 0, 5));
  put_slot(c3 + 32, short_slot("FIVE       "));
  EXPECT_EQ(v.list(), (Names{"MYCARD", "SUB"}));
  fat16_dir_struct *sub = open_path(v, "/SUB");
  ASSERT_NE(sub, nullptr);
  EXPECT_EQ(v.list(sub), (Names{".", "..", "THREE", "crossing boundary.txt", "FIVE"}));
  fat16_dir_entry_struct e;
  ASSERT_TRUE(fat16_read_sub_dir_entry(v.fs, 4, &sub->dir_entry, &e));
  EXPECT_STREQ(e.long_name, "FIVE");
  EXPECT_FALSE(fat16_read_sub_dir_entry(v.fs, 5, &sub->dir_entry, &e));
  fat16_close_dir(sub);
}

TEST(Fat16Dir, ALoopedDirectoryChainEndsTheListing) {
  Volume v(small_geometry(5000));
  make_subdir(v, v.fs->header.root_dir_offset, "LOOP       ", {5, 6});
  v.set_fat(6, 5);
  for (int s = 2; s < 16; ++s) put_slot(v.cluster_offset(5) + 32 * s, short_slot("F          "));
  // Cluster 6 is one entry: fifteen long-name slots and a short entry.
  const auto lfn = lfn_slots(std::string(15 * 13, 'g'), "G          ");
  for (int s = 0; s < 15; ++s) put_slot(v.cluster_offset(6) + 32 * s, lfn[s]);
  put_slot(v.cluster_offset(6) + 32 * 15, short_slot("G          "));
  fat16_dir_struct *d = open_path(v, "/LOOP");
  ASSERT_NE(d, nullptr);
  const size_t n = v.list(d).size();
  // A directory spans at most 2 MiB: 4096 clusters of 512 bytes, 17 entries every two.
  EXPECT_EQ(n, 2048u * 17u);
  fat16_dir_entry_struct e;
  EXPECT_FALSE(find_file_in_dir(v.fs, d, "missing", &e));
  EXPECT_FALSE(fat16_create_file(d, "new.txt", &e));  // the chain has no end to grow at
  fat16_close_dir(d);
}

TEST(Fat16Dir, LongNameSlotsAsWritten) {
  Volume v(formatter_geometry());
  const uint32_t root = v.fs->header.root_dir_offset;
  const struct {
    size_t length;
    int lfn_slots;
    int needed;  // free slots the search asks for
  } cases[] = {{7, 1, 2}, {12, 1, 2}, {13, 1, 3}, {15, 2, 3}, {21, 2, 3}, {26, 2, 4}, {31, 3, 4}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.length);
    make_volume(formatter_geometry());
    Volume w;
    std::string name(c.length, 'n');
    name[c.length - 4] = '.';
    // A run one slot short of the request at the start, then a used slot.
    put_slot(root + 32 * (c.needed - 1), short_slot("USED       "));
    fat16_dir_entry_struct e;
    ASSERT_TRUE(fat16_create_file(w.root, name.c_str(), &e));
    EXPECT_EQ(e.entry_offset, root + 32u * c.needed);
    EXPECT_EQ(e.short_offset, e.entry_offset + 32u * c.lfn_slots);
    const auto first = RamDevice::current().bytes(e.entry_offset, 32);
    EXPECT_EQ(first[0], 0x40 | c.lfn_slots);
    EXPECT_EQ(first[11], 0x0F);
    EXPECT_EQ(RamDevice::current().bytes(e.short_offset, 32)[11], 0x00);
    EXPECT_EQ(w.list(), (Names{"USED", name}));
  }
  // A 15-character name: slot 0x42 holds characters 14 and 15, the terminator, then 0xFFFF.
  make_volume(formatter_geometry());
  Volume w;
  fat16_dir_entry_struct e;
  ASSERT_TRUE(fat16_create_file(w.root, "fifteen_chars.x", &e));
  const auto s = RamDevice::current().bytes(root, 32);
  const auto short_entry = RamDevice::current().bytes(root + 64, 32);
  std::vector<uint8_t> expect(32, 0xFF);
  expect[0] = 0x42;
  expect[1] = '.', expect[2] = 0;  // character 14
  expect[3] = 'x', expect[4] = 0;  // character 15
  expect[5] = 0, expect[6] = 0;    // the terminator
  expect[11] = 0x0F, expect[12] = 0, expect[13] = fat16_lfn_checksum(short_entry.data());
  expect[26] = 0, expect[27] = 0;
  EXPECT_EQ(s, expect);
  const auto second = RamDevice::current().bytes(root + 32, 32);
  EXPECT_EQ(second[0], 0x01);
  EXPECT_EQ(second[1], 'f');
  EXPECT_EQ(second[30], 's');  // character 13, no terminator
  EXPECT_EQ(second[31], 0);
}

TEST(Fat16Dir, ShortNamesByTheBaseRule) {
  const struct {
    const char *name;
    uint16_t cluster;
    const char *short_name;
  } cases[] = {
      {"logfile0001.csv", 0x013A, "logfil3acsv"}, {"ABCDEFGH", 0, "ABCDEFGH   "},
      {"ABCDEFGHI", 0, "ABCDEF00   "},            {"a.b.c", 0, "a.b     c  "},
      {"data.json", 0, "data    jso"},            {"\xE5tude.txt", 0, "\x05tude   txt"},
  };
  for (const auto &c : cases) {
    uint8_t sn[11];
    fat16_short_name(c.name, c.cluster, sn);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(sn), 11), c.short_name) << c.name;
  }
}

TEST(Fat16Dir, ShortNamesAreUniqueAndStable) {
  Volume v(formatter_geometry());
  const uint32_t root = v.fs->header.root_dir_offset;
  // An entry a PC wrote, in upper case: the same name to a PC.
  put_slot(root, short_slot("DATA    JSO"));
  const char *names[] = {"Corvandelquist000.csv", "Corvandelquist001.csv", "data.json",
                         "Corvandelquist002.csv", "data.jsonl"};
  const char *expect[] = {"Corvan00csv", "Corvan01csv", "data00  jso", "Corvan02csv",
                          "data01  jso"};
  std::vector<uint32_t> where;
  for (const char *n : names) {
    fat16_dir_entry_struct e;
    ASSERT_TRUE(fat16_create_file(v.root, n, &e)) << n;
    where.push_back(e.short_offset);
    fat16_file_struct *f = fat16_open_file(v.fs, &e);
    ASSERT_NE(f, nullptr);
    // The first write gives the file a cluster and rewrites its entry: the name stays.
    ASSERT_EQ(fat16_write_file(f, reinterpret_cast<const uint8_t *>("hello"), 5), 5);
    fat16_close_file(f);
  }
  for (size_t i = 0; i < where.size(); ++i) {
    EXPECT_EQ(short_name_at(where[i]), expect[i]) << names[i];
    EXPECT_EQ(RamDevice::current().bytes(where[i], 32)[28], 5);
  }
}

TEST(Fat16Dir, NamesUpTo31CharactersReadBackWholeLongerOnesAreCut) {
  Volume v(formatter_geometry());
  const std::string n26(26, 'a'), n27 = std::string(27, 'b'), n31 = std::string(31, 'c');
  const std::string n40 = std::string(31, 'd') + "123456789";
  fat16_dir_entry_struct e;
  for (const auto &n : {n26, n27, n31, n40}) ASSERT_TRUE(fat16_create_file(v.root, n.c_str(), &e));
  EXPECT_EQ(v.list(), (Names{n26, n27, n31, n40.substr(0, 31)}));
  for (const auto &n : {n26, n27, n31, n40}) {
    EXPECT_TRUE(find_file_in_dir(v.fs, v.root, n.c_str(), &e)) << n;
    RamDevice::current().writes = 0;
    EXPECT_TRUE(fat16_create_file(v.root, n.c_str(), &e)) << n;  // found, not created again
    EXPECT_EQ(RamDevice::current().writes, 0u);
  }
  EXPECT_EQ(v.list().size(), 4u);
  EXPECT_FALSE(find_file_in_dir(v.fs, v.root, n26.substr(0, 25).c_str(), &e));
}

TEST(Fat16Dir, CreateNeedsARunOfFreeSlotsAndTheRootNeverGrows) {
  Volume v(formatter_geometry());
  const uint32_t root = v.fs->header.root_dir_offset;
  for (int s = 0; s < 510; ++s) put_slot(root + 32 * s, short_slot("X          "));
  fat16_dir_entry_struct e;
  EXPECT_FALSE(fat16_create_file(v.root, "twenty-one_chars.long", &e));  // needs 3
  EXPECT_TRUE(fat16_create_file(v.root, "short.a", &e));                 // needs 2
  EXPECT_EQ(e.entry_offset, root + 32u * 510);
  EXPECT_FALSE(fat16_create_file(v.root, "", &e));
  EXPECT_FALSE(fat16_create_file(nullptr, "x", &e));
}

TEST(Fat16Dir, ASubDirectoryGrowsByAClearedCluster) {
  Volume v(small_geometry(5000));  // 16 slots a cluster
  make_subdir(v, v.fs->header.root_dir_offset, "SUB        ", {9});
  // Stale bytes in the cluster the directory will get, and a cluster end the new group
  // does not fit into (two never-used slots left, three needed).
  const uint16_t next_free = 2;
  put_slot(v.cluster_offset(next_free) + 64, short_slot("STALE      "));
  for (int s = 2; s < 14; ++s) put_slot(v.cluster_offset(9) + 32 * s, short_slot("F          "));
  fat16_dir_struct *d = open_path(v, "/SUB");
  ASSERT_NE(d, nullptr);
  fat16_dir_entry_struct e;
  ASSERT_TRUE(fat16_create_file(d, "twenty-one_chars.long", &e));
  EXPECT_EQ(v.fat(9), next_free);
  EXPECT_EQ(e.entry_offset, v.cluster_offset(next_free));
  // PCs stop at a never-used slot: those before the new entry now read as deleted.
  EXPECT_EQ(RamDevice::current().bytes(v.cluster_offset(9) + 32 * 14, 1)[0], 0xE5);
  EXPECT_EQ(RamDevice::current().bytes(v.cluster_offset(9) + 32 * 15, 1)[0], 0xE5);
  Names names = v.list(d);
  EXPECT_EQ(names.size(), 2u + 12u + 1u);
  EXPECT_EQ(names.back(), "twenty-one_chars.long");
  fat16_close_dir(d);
}

TEST(Fat16Dir, DeleteMarksTheGroupAndFreesTheChain) {
  Volume v(formatter_geometry());
  fat16_file_struct *f = v.create("twenty-one_chars.long");
  ASSERT_NE(f, nullptr);
  std::vector<uint8_t> data(9000, 7);
  ASSERT_EQ(fat16_write_file(f, data.data(), 9000), 9000);
  fat16_dir_entry_struct e = f->dir_entry;
  fat16_close_file(f);
  ASSERT_EQ(e.cluster, 2);
  EXPECT_EQ(fat16_delete_file(v.fs, &e), 1);
  for (int s = 0; s < 3; ++s)
    EXPECT_EQ(RamDevice::current().bytes(e.entry_offset + 32 * s, 1)[0], 0xE5) << s;
  EXPECT_NE(RamDevice::current().bytes(e.entry_offset + 96, 1)[0], 0xE5);
  EXPECT_EQ(v.fat(2), 0);
  EXPECT_EQ(v.fat(3), 0);
  EXPECT_EQ(v.fat2(3), 0);
  EXPECT_TRUE(v.list().empty());

  // No cluster: the slots are marked, the result is 0.
  ASSERT_TRUE(fat16_create_file(v.root, "empty", &e));
  EXPECT_EQ(fat16_delete_file(v.fs, &e), 0);
  EXPECT_TRUE(v.list().empty());
  fat16_dir_entry_struct root_entry;
  fat16_get_dir_entry_of_path(v.fs, "/", &root_entry);
  EXPECT_EQ(fat16_delete_file(v.fs, &root_entry), 0);
}

TEST(Fat16Dir, PathResolution) {
  Volume v(small_geometry(5000));
  const uint32_t root = v.fs->header.root_dir_offset;
  put_slot(root, short_slot("FILE    TXT", 0, 0, 3));
  make_subdir(v, root + 32, "DIR        ", {5});
  make_subdir(v, v.cluster_offset(5) + 64, "SUB        ", {6}, 5);
  put_slot(v.cluster_offset(6) + 64, short_slot("DEEP       ", 0, 0, 9));
  const struct {
    const char *path;
    bool found;
    const char *name;
  } cases[] = {
      {"/", true, ""},          {"", false, ""},        {"/FILE.TXT", true, "FILE.TXT"},
      {"FILE.TXT", true, "FILE.TXT"}, {"/FILE.TXT/x", false, ""}, {"/missing", false, ""},
      {"/DIR/", false, ""},     {"/DIR", true, "DIR"},  {"/DIR/SUB/DEEP", true, "DEEP"},
      {"/DIR//SUB", false, ""}, {"/file.txt", false, ""}, {"/DIR/../FILE.TXT", true, "FILE.TXT"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    fat16_dir_entry_struct e;
    EXPECT_EQ(fat16_get_dir_entry_of_path(v.fs, c.path, &e), c.found ? 1 : 0);
    if (c.found) {
      EXPECT_STREQ(e.long_name, c.name);
    }
  }
  fat16_dir_entry_struct e;
  ASSERT_TRUE(fat16_get_dir_entry_of_path(v.fs, "/", &e));
  EXPECT_EQ(e.attributes, FAT16_ATTRIB_DIR);
  EXPECT_EQ(e.cluster, 0);
  EXPECT_EQ(e.entry_offset, 0u);
}

TEST(Fat16Dir, ReadingInOrderIsOnePass) {
  Volume v(formatter_geometry());
  char name[32];
  for (int i = 0; i < 170; ++i) {
    snprintf(name, sizeof name, "Corvandelquist%03d.csv", i);
    fat16_dir_entry_struct e;
    ASSERT_TRUE(fat16_create_file(v.root, name, &e));
  }
  RamDevice::current().reads = 0;
  EXPECT_EQ(v.list().size(), 170u);
  EXPECT_LE(RamDevice::current().reads, 512u + 2);  // a read per slot, each slot once
  RamDevice::current().reads = 0;
  fat16_dir_entry_struct e;
  EXPECT_FALSE(find_file_in_dir(v.fs, v.root, "Corvandelquist170.csv", &e));
  EXPECT_LE(RamDevice::current().reads, 512u + 2);
}

namespace {

// The first slot (from 0) of the root directory that a PC does not see although it is
// used: a used slot after a never-used one. -1 when there is none.
int hidden_slot(const Volume &v) {
  bool ended = false;
  const uint32_t root = v.fs->header.root_dir_offset;
  const uint32_t slots = (v.fs->header.cluster_zero_offset - root) / 32;
  for (uint32_t s = 0; s < slots; ++s) {
    const uint8_t first = RamDevice::current().bytes(root + 32 * s, 1)[0];
    if (first == 0x00) ended = true;
    else if (ended && first != 0xE5) return static_cast<int>(s);
  }
  return -1;
}

}  // namespace

// A power cut anywhere in the creation of a log file (the group, its first cluster, the
// header, the entry's rewrite), with the group at every position in a root sector: no used
// slot ever lies behind a never-used one, where PCs stop reading the directory.
TEST(Fat16Dir, NoCutDuringACreateHidesAnEntryFromPcs) {
  const char kName[] = "Corvandelquist000.csv";  // two long-name slots and a short entry
  for (int used = 0; used <= 16; ++used) {
    for (int allowed = 0;; ++allowed) {
      SCOPED_TRACE("used slots " + std::to_string(used) + ", writes before the cut " +
                   std::to_string(allowed));
      Volume v(small_geometry(5000));
      const uint32_t root = v.fs->header.root_dir_offset;
      for (int s = 0; s < used; ++s) put_slot(root + 32 * s, short_slot("X          "));
      int writes = 0;
      RamDevice::current().fail_write = [&](uint32_t, uint16_t) { return ++writes > allowed; };
      fat16_file_struct *f = v.create(kName);
      const uint8_t header[105] = {'D'};
      if (f) fat16_write_file(f, header, sizeof header);
      fat16_close_file(f);
      RamDevice::current().fail_write = nullptr;
      ASSERT_EQ(hidden_slot(v), -1);
      if (writes <= allowed) break;  // the creation ran to its end before the cut
    }
  }
}

// A card cut by firmware that wrote the short entry first without that care: the group's
// long-name slots 14 and 15 never written, its short entry in slot 16. The next create marks
// them deleted, so PCs see both files again.
TEST(Fat16Dir, ACreateMendsNeverUsedSlotsBeforeAUsedOne) {
  Volume v(small_geometry(5000));
  const uint32_t root = v.fs->header.root_dir_offset;
  for (int s = 0; s < 14; ++s) put_slot(root + 32 * s, short_slot("X          "));
  put_slot(root + 32 * 16, short_slot("Corvan00csv"));
  ASSERT_EQ(hidden_slot(v), 16);
  fat16_file_struct *f = v.create("Corvandelquist001.csv");
  ASSERT_NE(f, nullptr);
  fat16_close_file(f);
  EXPECT_EQ(hidden_slot(v), -1);
  EXPECT_EQ(RamDevice::current().bytes(root + 32 * 14, 1)[0], 0xE5);
  const Names names = v.list();
  ASSERT_EQ(names.size(), 16u);
  EXPECT_EQ(names[14], "Corvan00.csv");
  EXPECT_EQ(names[15], "Corvandelquist001.csv");
}

// A cut inside a directory block write tears a name group: long-name slots without their
// short entry, one whose checksum names another short entry, a group cut short by a new one,
// a middle slot without its first, a slot torn before its attribute byte (which reads as a
// short entry with NULs in its name). The next create marks such slots deleted, as fsck.fat
// does with orphaned long names, and leaves every valid group (its own or a PC's) as it was.
TEST(Fat16Dir, ACreateDeletesOrphanedLongNameSlots) {
  Volume v(small_geometry(5000));
  const uint32_t root = v.fs->header.root_dir_offset;
  auto at = [&](int s) { return root + 32u * s; };
  auto put_group = [&](int s, const std::string &name, const char *name11) {
    for (const auto &slot : lfn_slots(name, name11)) put_slot(at(s++), slot);
    put_slot(at(s), short_slot(name11));
  };
  put_group(0, "Corvandelquist000.csv", "Corvan00csv");                        // 0-2 valid
  for (int i = 0; i < 2; ++i) put_slot(at(3 + i), lfn_slots("Corvandelquist001.csv", "Corvan01csv")[i]);
  put_slot(at(5), short_slot("OTHER   CSV"));                                  // 3-4 wrong sum
  put_slot(at(6), lfn_slots("Corvandelquist002.csv", "Corvan02csv")[0]);      // 6 cut short
  put_group(7, "Corvandelquist003.csv", "Corvan03csv");                        // 7-9 valid
  put_slot(at(10), lfn_slots("Corvandelquist004.csv", "Corvan04csv")[1]);     // 10 no first
  put_slot(at(11), short_slot("Corvan04csv"));
  put_group(12, "readme.txt", "README  TXT");                                 // 12-13 a PC's
  for (int i = 0; i < 2; ++i) put_slot(at(14 + i), lfn_slots("Corvandelquist005.csv", "Corvan05csv")[i]);
  std::array<uint8_t, 32> torn{};  // a long-name slot torn before its attribute byte
  std::copy_n(lfn_slots("Corvandelquist006.csv", "Corvan06csv")[0].begin(), 8, torn.begin());
  put_slot(at(16), torn);                                                     // 14-16 torn
  constexpr int kSlots = 16;  // slot 16, freed, takes the new group
  const std::vector<uint8_t> before = RamDevice::current().bytes(root, kSlots * 32);

  fat16_file_struct *f = v.create("Corvandelquist007.csv");
  ASSERT_NE(f, nullptr);
  fat16_dir_entry_struct e;
  fat16_close_file(f);
  const std::vector<uint8_t> after = RamDevice::current().bytes(root, kSlots * 32);
  for (int s = 0; s < kSlots; ++s) {
    SCOPED_TRACE("slot " + std::to_string(s));
    const bool orphan = s == 3 || s == 4 || s == 6 || s == 10 || s == 14 || s == 15;
    EXPECT_EQ(after[32 * s], orphan ? 0xE5 : before[32 * s]);
    EXPECT_TRUE(std::equal(after.begin() + 32 * s + 1, after.begin() + 32 * s + 32,
                           before.begin() + 32 * s + 1));
  }
  EXPECT_EQ(v.list(), (Names{"Corvandelquist000.csv", "OTHER.CSV", "Corvandelquist003.csv",
                             "Corvan04.csv", "readme.txt", "Corvandelquist007.csv"}));
  EXPECT_EQ(hidden_slot(v), -1);
  ASSERT_TRUE(find_file_in_dir(v.fs, v.root, "Corvandelquist007.csv", &e));
  EXPECT_EQ(e.entry_offset, at(16));
}
