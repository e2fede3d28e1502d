// A PC's copy: the host walks the card's FAT volume through READ(10) into a sparse image;
// mtools, which nobody here wrote, reads that image and finds every file whole.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include "fixture.h"

namespace usb_test {
namespace {

constexpr uint64_t kCardBytes = 16u << 20;
constexpr uint32_t kPartitionStart = 2048;  // blocks: 1 MiB, mtools' "@@1M"

int run(const std::string &cmd) { return std::system(("MTOOLS_SKIP_CHECK=1 " + cmd + " >/dev/null 2>&1").c_str()); }

std::string slurp(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void spit(const std::string &path, const std::string &data) {
  std::ofstream f(path, std::ios::binary);
  f << data;
}

std::string random_text(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, ' ');
  for (auto &c : s) c = static_cast<char>('0' + rng() % 75);
  return s;
}

class CopyTest : public UsbCardFixture {
 protected:
  void TearDown() override {
    if (!dir.empty()) run("rm -rf '" + dir + "'");
  }

  // A volume made by mkfs.fat (FAT16 unless `format` says otherwise) in a partition at 1 MiB,
  // files put there by mcopy, one of them fragmented by a delete in between.
  void make_volume(const std::string &format = "-F 16 -s 4", uint64_t card_bytes = kCardBytes) {
    dir = temp_path(".d");
    ::mkdir(dir.c_str(), 0755);
    make_card(card_bytes);
    const uint64_t fs_kib = (card_bytes / 512 - kPartitionStart) / 2;
    ASSERT_EQ(run("mkfs.fat " + format + " --offset " + std::to_string(kPartitionStart) + " -n LOGGER '" + path + "' " +
                  std::to_string(fs_kib)),
              0);
    // The partition table (mkfs.fat writes the volume only).
    uint8_t mbr[512] = {};
    card->read_image(0, mbr, 512);
    uint8_t *e = mbr + 0x1BE;
    e[4] = 0x06;
    const uint32_t count = static_cast<uint32_t>(card_bytes / 512 - kPartitionStart);
    for (int i = 0; i < 4; i++) {
      e[8 + i] = static_cast<uint8_t>(kPartitionStart >> (8 * i));
      e[12 + i] = static_cast<uint8_t>(count >> (8 * i));
    }
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
    card->write_image(0, mbr, 512);

    files = {
        {"LOG00001.CSV", random_text(20000, 1)},
        {"NMEA0001.TXT", random_text(5001, 2)},
        {"A long file name.txt", random_text(3000, 3)},
        {"EMPTY.TXT", ""},
        {"EXACT.BIN", random_text(3 * 2048, 4)},
        {"TRIPS/day one/route.csv", random_text(10000, 5)},
        {"FRAG.BIN", random_text(40000, 6)},
    };
    const std::string img = "'" + path + "'@@1M";
    ASSERT_EQ(run("mmd -i " + img + " ::TRIPS '::TRIPS/day one'"), 0);
    // A file, another, the first deleted: FRAG.BIN fills the hole and continues after.
    spit(dir + "/filler", random_text(6000, 7));
    ASSERT_EQ(run("mcopy -i " + img + " '" + dir + "/filler' ::FILLER.BIN"), 0);
    ASSERT_EQ(run("mcopy -i " + img + " '" + dir + "/filler' ::KEEP.BIN"), 0);
    ASSERT_EQ(run("mdel -i " + img + " ::FILLER.BIN"), 0);
    files.push_back({"KEEP.BIN", random_text(6000, 7)});
    int n = 0;
    for (const auto &[name, data] : files) {
      if (name == "KEEP.BIN") continue;
      const std::string src = dir + "/src" + std::to_string(n++);
      spit(src, data);
      ASSERT_EQ(run("mcopy -i " + img + " '" + src + "' '::" + name + "'"), 0) << name;
    }
  }

  // The host's copy lists every file with its size, and mtools reads each whole from it.
  void expect_every_file_whole(const sim::UsbHost::CopyReport &report, const std::string &copy) {
    ASSERT_TRUE(report.ok) << report.error << " " << errors();
  EXPECT_EQ(report.files.size(), files.size());
  for (const auto &[name, data] : files) {
    SCOPED_TRACE(name);
    bool listed = false;
    for (const auto &f : report.files) listed |= f.path == name && f.size == data.size();
    EXPECT_TRUE(listed) << [&] {
      std::string all;
      for (const auto &f : report.files) all += f.path + " (" + std::to_string(f.size) + ") ";
      return all;
    }();
    const std::string out = dir + "/out";
    ::unlink(out.c_str());
    ASSERT_EQ(run("mcopy -n -i '" + copy + "'@@1M '::" + name + "' '" + out + "'"), 0);
    EXPECT_TRUE(slurp(out) == data) << "the copy of " << name << " differs";
  }
  }

  std::string dir;
  std::vector<std::pair<std::string, std::string>> files;
};

TEST_F(CopyTest, MtoolsFindsEveryFileWholeInTheHostsCopy) {
  make_volume();
  start_disk();
  const std::string copy = dir + "/copy.img";
  auto report = host.wait(host.copy_files(copy));
  expect_every_file_whole(report, copy);
  // Only what a PC reads was read: far fewer blocks than the card holds.
  EXPECT_LT(report.blocks_read, kCardBytes / 512 / 8);
  EXPECT_EQ(card->count(24), 0u);
  EXPECT_EQ(faults(), "");
}

TEST_F(CopyTest, CopyJobRunsFromPlugInToUnplug) {
  make_volume();
  board.power_up(msc_entry);
  const std::string copy = dir + "/copy.img";
  host.plug_in();
  host.copy_all_files(copy);
  host.unplug_when_done();
  ASSERT_TRUE(host.run_until_idle(sim::seconds(30))) << errors();
  EXPECT_TRUE(host.last_copy().ok) << host.last_copy().error;
  EXPECT_EQ(host.last_copy().files.size(), files.size());
  board.run_for(sim::ms(10));
  EXPECT_TRUE(g_main_msc_returned) << "the cable out ends the mode";
}

// FAT12 (its 12-bit links) and FAT32 (the root a cluster chain, first clusters' high word).
TEST_F(CopyTest, AFat12VolumeCopiesWhole) {
  make_volume("-F 12 -s 8");
  start_disk();
  expect_every_file_whole(host.wait(host.copy_files(dir + "/copy.img")), dir + "/copy.img");
}

TEST_F(CopyTest, AFat32VolumeCopiesWhole) {
  make_volume("-F 32 -s 1", 48u << 20);  // mtools takes FAT32 from 65 525 clusters on
  start_disk();
  expect_every_file_whole(host.wait(host.copy_files(dir + "/copy.img")), dir + "/copy.img");
}

}  // namespace
}  // namespace usb_test

namespace usb_test {
namespace {

// The cable out in the middle of a copy and straight back in: the new session enumerates
// afresh and its copy completes; nothing of the old one carries over.
TEST_F(CopyTest, ReplugDuringACopyStartsAFreshSession) {
  make_volume();
  board.power_up(msc_entry);
  host.plug_in();
  host.copy_all_files(dir + "/first.img");
  board.run_for(sim::ms(400));  // enumerated, copying
  host.unplug();
  board.run_for(sim::ms(5));
  ASSERT_TRUE(g_main_msc_returned);
  board.power_up(msc_entry);  // the logger's reset after the mode
  host.plug_in();
  host.copy_all_files(dir + "/second.img");
  host.unplug_when_done();
  ASSERT_TRUE(host.run_until_idle(sim::seconds(30))) << errors();
  EXPECT_TRUE(host.last_copy().ok) << host.last_copy().error;
  EXPECT_EQ(host.last_copy().files.size(), files.size());
}

}  // namespace
}  // namespace usb_test
