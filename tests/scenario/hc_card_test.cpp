// A trip on cards as they are sold, prepared on a PC by the recipe in docs/sdcard.md: a
// sparse SDHC / SDXC image, one partition of at most 2 GiB made by sfdisk, FAT16 by
// mkfs.fat; afterwards the logs as mtools reads them, and fsck.fat clean.
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <sys/stat.h>

#include "scenario.h"
#include "sim/devices/sd_card.h"

namespace {

const char kTrack[] = "[gps]\nwaypoints = [[0, 52.37, 9.73], [3600, 52.40, 9.80]]\nfix_after_s = 5\n";
constexpr uint64_t kPartStart = 2048;     // sectors: 1 MiB, as sfdisk aligns
constexpr uint64_t kPartSectors = 4192256;  // 2047 MiB: FAT16 with 32 KiB clusters

std::string run(const std::string &cmd) {
  std::string out;
  FILE *p = popen((cmd + " 2>&1").c_str(), "r");
  char buf[512];
  while (p && fgets(buf, sizeof buf, p)) out += buf;
  if (p) pclose(p);
  return out;
}

// The recipe on an image instead of /dev/sdX; mkfs.fat's --offset stands for the partition
// device.
void prepare(const std::string &img, uint64_t bytes) {
  std::filesystem::remove(img);
  sim::SdCard::create_image(img, bytes);
  const std::string table = "echo 'start=" + std::to_string(kPartStart) + ", size=" +
                            std::to_string(kPartSectors) + ", type=6' | sfdisk -q " + img;
  ASSERT_EQ(std::system((table + " >/dev/null 2>&1").c_str()), 0) << table;
  const std::string mkfs = "mkfs.fat -F 16 -n LOGGER -h " + std::to_string(kPartStart) + " --offset " +
                           std::to_string(kPartStart) + " " + img + " " + std::to_string(kPartSectors / 2);
  ASSERT_EQ(std::system((mkfs + " >/dev/null 2>&1").c_str()), 0) << mkfs;
}

struct KindCase {
  const char *kind;
  uint64_t bytes;
  const char *cpu;  // "host" or "arm7": the chip image on the ARM CPU
};

class HcTrip : public ::testing::TestWithParam<KindCase> {};

TEST_P(HcTrip, LogsAPairThatPcToolsRead) {
  const KindCase c = GetParam();
  const std::string name = std::string("hc_") + c.kind + "_" + c.cpu;
  const std::string dir = scenario::work_dir() + "/" + name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string img = dir + "/card.img";
  prepare(img, c.bytes);
  if (::testing::Test::HasFatalFailure()) return;

  std::string usb_copy;
  sim::RunOptions o;
  o.out_dir = dir;
  o.card = img;
  o.elf = LOGGER_DEFAULT_ELF;
  o.cpu = c.cpu;
  {
    // USB mode in between: the PC copies the first pair off the card.
    const std::string toml = std::string("duration = 26\n[card]\nkind = \"") + c.kind + "\"\n" + kTrack +
                             "[[events]]\nat = 15\nkind = \"usb\"\nduration = 3\n";
    sim::TripRunner runner(sim::Trip::parse(toml, name + ".toml", dir), o, sim::firmware_link());
    ASSERT_EQ(sim::sd_card_kind_name(runner.card().kind()), std::string(c.kind));
    // The card is looked at before finish() takes the board down (after it, card() would
    // start another run into the same folder).
    runner.run_to(26);
    EXPECT_EQ(runner.card().count(1), 0u) << "no CMD1 to a version 2 card";
    const auto s = runner.finish();
    EXPECT_EQ(s.resets, 1u) << "the cable's removal restarts the logger";
    ASSERT_EQ(s.usb_copies.size(), 1u);
    usb_copy = s.usb_copies[0];
  }
  const std::string at = img + "@@" + std::to_string(kPartStart * 512);
  const std::string dir_listing = run("MTOOLS_SKIP_CHECK=1 mdir -b -i " + at + " ::");
  EXPECT_NE(dir_listing.find("::/Corvandelquist000.csv"), std::string::npos) << dir_listing;
  const std::string log = run("MTOOLS_SKIP_CHECK=1 mtype -i " + at + " ::/Corvandelquist000.csv");
  EXPECT_EQ(log.rfind(scenario::kLogHeader, 0), 0u) << log.substr(0, 200);
  EXPECT_GT(scenario::count(log, '\n'), 5);
  const std::string nmea = run("MTOOLS_SKIP_CHECK=1 mtype -i " + at + " ::/CorvandelquistNMEA000.csv");
  EXPECT_EQ(nmea.rfind(scenario::kNmeaHeader, 0), 0u) << nmea.substr(0, 200);
  EXPECT_GT(scenario::count(nmea, '\n'), 5);
  const std::string copied =
      run("MTOOLS_SKIP_CHECK=1 mtype -i " + usb_copy + "@@" + std::to_string(kPartStart * 512) + " ::/Corvandelquist000.csv");
  EXPECT_EQ(copied, log) << "the PC's copy through USB mode";
  EXPECT_NE(dir_listing.find("::/Corvandelquist001.csv"), std::string::npos) << "a new pair after USB mode";

  const std::string part = dir + "/volume.img";
  sim::copy_sparse(img, part, kPartStart * 512);
  const std::string fsck = run("fsck.fat -n " + part);
  EXPECT_NE(fsck.find(" files, 4/65493 clusters"), std::string::npos) << fsck;
  EXPECT_EQ(fsck.find("\n  "), std::string::npos) << "no complaint: " << fsck;
  // The image stays sparse: only what was written takes space.
  EXPECT_LT(std::filesystem::file_size(part), c.bytes);
  if (!::testing::Test::HasFailure()) std::filesystem::remove_all(dir);
}

// Cards the logger cannot use as they come: refused at mount with a line saying why, and
// not written.
TEST(HcRefused, ACardWithoutAUsableFat16VolumeIsNamedAndLeftUnwritten) {
  struct Case {
    const char *legend;
    uint64_t start, sectors;
    const char *type;
    const char *mkfs;  // "" for no file system
    const char *line;
  };
  const Case cases[] = {
      {"FAT16 past 4 GiB", 8'390'656, 2'097'152, "6", "-F 16", "SD card: FAT16 volume past the first 4 GiB"},
      {"FAT16 across 4 GiB", 7'340'032, 2'097'152, "6", "-F 16", "SD card: FAT16 volume past the first 4 GiB"},
      {"FAT32, as sold", 2048, 4'194'304, "c", "-F 32", "SD card: FAT32 partition, FAT16 needed"},
      {"exFAT, as sold", 2048, 4'194'304, "7", "", "SD card: exFAT or NTFS partition, FAT16 needed"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.legend);
    const std::string dir = scenario::work_dir() + "/refused";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const std::string img = dir + "/card.img";
    sim::SdCard::create_image(img, 16ull << 30);
    const std::string table = "echo 'start=" + std::to_string(c.start) + ", size=" + std::to_string(c.sectors) +
                              ", type=" + c.type + "' | sfdisk -q " + img + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(table.c_str()), 0) << table;
    if (*c.mkfs) {
      const std::string mkfs = std::string("mkfs.fat ") + c.mkfs + " --offset " + std::to_string(c.start) + " " +
                               img + " " + std::to_string(c.sectors / 2) + " >/dev/null 2>&1";
      ASSERT_EQ(std::system(mkfs.c_str()), 0) << mkfs;
    }
    sim::RunOptions o;
    o.out_dir = dir;
    o.card = img;
    o.card_kind = "sdhc";
    o.elf = LOGGER_DEFAULT_ELF;
    sim::TripRunner runner(sim::Trip::parse("duration = 3\n", "refused.toml", dir), o, sim::firmware_link());
    runner.run_to(3);  // the whole trip, the board still up
    EXPECT_EQ(runner.card().writes_accepted(), 0u) << "never written";
    runner.finish();
    const std::string console = run("cat " + dir + "/console.txt");
    EXPECT_NE(console.find(c.line), std::string::npos) << console;
    EXPECT_NE(console.find("SD OpenRoot Error"), std::string::npos) << console;
  }
}

// A trip that makes its own SDHC card: the firmware's formatter lays its 490 MiB FAT16
// partition at sector 1024 of the 32 GiB sparse image, and the logger writes a pair there.
TEST(HcTripCard, AMadeSdhcCardHoldsAPairThatPcToolsRead) {
  const std::string dir = scenario::work_dir() + "/hc_made";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  sim::RunOptions o;
  o.out_dir = dir;
  o.elf = LOGGER_DEFAULT_ELF;
  const std::string toml = std::string("duration = 15\n[card]\nkind = \"sdhc\"\nsize_mib = 32768\n") + kTrack;
  {
    sim::TripRunner runner(sim::Trip::parse(toml, "hc_made.toml", dir), o, sim::firmware_link());
    EXPECT_TRUE(runner.card().high_capacity());
    EXPECT_EQ(runner.card().capacity(), uint64_t{32} << 30);
    runner.run_to(15);
    runner.finish();
  }
  const std::string img = dir + "/card.img";
  const std::string at = img + "@@" + std::to_string(1024 * 512);
  const std::string log = run("MTOOLS_SKIP_CHECK=1 mtype -i " + at + " ::/Corvandelquist000.csv");
  EXPECT_EQ(log.rfind(scenario::kLogHeader, 0), 0u) << log.substr(0, 200);
  EXPECT_GT(scenario::count(log, '\n'), 3);
  const std::string nmea = run("MTOOLS_SKIP_CHECK=1 mtype -i " + at + " ::/CorvandelquistNMEA000.csv");
  EXPECT_EQ(nmea.rfind(scenario::kNmeaHeader, 0), 0u) << nmea.substr(0, 200);
  const std::string part = dir + "/volume.img";
  sim::copy_sparse(img, part, 1024 * 512);
  const std::string fsck = run("fsck.fat -n " + part);
  EXPECT_NE(fsck.find(" files, "), std::string::npos) << fsck;
  EXPECT_EQ(fsck.find("\n  "), std::string::npos) << "no complaint: " << fsck;
  struct stat st {};
  ASSERT_EQ(::stat(img.c_str(), &st), 0);
  EXPECT_LT(uint64_t(st.st_blocks) * 512, uint64_t{16} << 20) << "a sparse image: only what was written takes space";
  if (!::testing::Test::HasFailure()) std::filesystem::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Kinds, HcTrip,
                         ::testing::Values(KindCase{"sdhc", 32'000'000'000ull, "host"},
                                           KindCase{"sdxc", 128'000'000'000ull, "host"},
                                           KindCase{"sdhc", 32'000'000'000ull, "arm7"}),
                         [](const auto &p) { return std::string(p.param.kind) + "_" + p.param.cpu; });

}  // namespace
