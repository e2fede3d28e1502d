// Cards whose file system the logger must not use or must not fill: a boot sector that puts
// the FAT on itself, a root directory ending inside a sector, a volume larger than the card,
// and a card with no free cluster.
#include "scenario.h"

#include <fstream>

#include "sim/devices/sd_card.h"

using scenario::TripRun;

namespace {

const char kTrack[] = "[gps]\nwaypoints = [[0, 52.37, 9.73], [3600, 52.40, 9.80]]\nfix_after_s = 3\n";

uint16_t le16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t *p) { return le16(p) | static_cast<uint32_t>(le16(p + 2)) << 16; }
void put16(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t *p, uint32_t v) {
  put16(p, v);
  put16(p + 2, v >> 16);
}

std::string console_of(const TripRun &r) {
  std::ifstream in(r.dir + "/console.txt", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

size_t occurrences(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t p = 0; (p = text.find(what, p)) != std::string::npos; p += what.size()) ++n;
  return n;
}

}  // namespace

// Each boot sector below mounted before, and the run then wrote over the boot sector, into
// another file's cluster, or past the card's end. Now start-up stops at the mount, and the
// card receives not one block write.
TEST(HostileCard, BootSectorsThatAreNotMounted) {
  struct Case {
    const char *legend;
    void (*patch)(uint8_t *mbr, uint8_t *boot);
  };
  const Case cases[] = {
      {"0 reserved sectors: the FAT on the boot sector", [](uint8_t *, uint8_t *b) { put16(b + 14, 0); }},
      {"500 root entries: PCs disagree where the data begins", [](uint8_t *, uint8_t *b) { put16(b + 17, 500); }},
      {"a volume twice the card's size",
       [](uint8_t *mbr, uint8_t *b) {
         // Clusters twice as large, so the FAT still fits: only the size gives it away.
         b[13] = static_cast<uint8_t>(b[13] * 2);
         put32(b + 32, le32(b + 32) * 2);
         put32(mbr + 446 + 12, le32(mbr + 446 + 12) * 2);
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.legend);
    TripRun r("hostile_boot", std::string("duration = 4\n") + kTrack);
    sim::SdCard &card = r.runner->card();
    uint8_t mbr[512], boot[512];
    card.read_image(0, mbr, 512);
    card.read_image(scenario::kVolumeOffset, boot, 512);
    c.patch(mbr, boot);
    card.write_image(0, mbr, 512);
    card.write_image(scenario::kVolumeOffset, boot, 512);
    auto s = r.all();
    EXPECT_EQ(s.sd_block_writes, 0u) << "no block write reaches the card";
    EXPECT_TRUE(s.log_files.empty());
    EXPECT_EQ(s.rows, 0u);
    const std::string console = console_of(r);
    EXPECT_NE(console.find("SD OpenRoot Error"), std::string::npos) << console.substr(0, 300);
  }
}

namespace {

// Every cluster of the volume in one file, FILL.BIN, as a PC leaves a card it filled.
void fill_card(sim::SdCard &card, uint32_t leave_free) {
  uint8_t b[512];
  card.read_image(scenario::kVolumeOffset, b, 512);
  const uint32_t bps = le16(b + 11), spc = b[13], reserved = le16(b + 14), fats = b[16];
  const uint32_t root_entries = le16(b + 17), fat_sectors = le16(b + 22);
  const uint32_t sectors = le16(b + 19) ? le16(b + 19) : le32(b + 32);
  const uint32_t root_sectors = root_entries * 32 / bps;
  const uint32_t clusters = (sectors - reserved - fats * fat_sectors - root_sectors) / spc;
  const uint32_t used = clusters - leave_free;
  std::vector<uint8_t> fat(fat_sectors * bps, 0);
  put16(fat.data(), 0xFFF8);
  put16(fat.data() + 2, 0xFFFF);
  for (uint32_t c = 2; c < used + 2; ++c) put16(fat.data() + 2 * c, c + 1 == used + 2 ? 0xFFFF : c + 1);
  const uint64_t fat_at = scenario::kVolumeOffset + uint64_t{reserved} * bps;
  for (uint32_t k = 0; k < fats; ++k) card.write_image(fat_at + uint64_t{k} * fat.size(), fat.data(), fat.size());
  uint8_t entry[32] = {'F', 'I', 'L', 'L', ' ', ' ', ' ', ' ', 'B', 'I', 'N', 0x20};
  put16(entry + 26, 2);
  put32(entry + 28, used * spc * bps);
  card.write_image(fat_at + uint64_t{fats} * fat.size(), entry, 32);
}

}  // namespace

// A full card: no new pair at any start, the logger runs on without resets, and says so once.
// One free cluster is full too: the pair's second header would find none.
TEST(HostileCard, AFullCardGetsNoEmptyPair) {
  for (uint32_t free_clusters : {0u, 1u}) {
    SCOPED_TRACE(std::to_string(free_clusters) + " free clusters");
    TripRun r("full_card", std::string("duration = 20\n") + kTrack);
    fill_card(r.runner->card(), free_clusters);
    const std::string fsck = r.fsck();
    EXPECT_EQ(scenario::count(fsck, '\n'), 2) << "fsck.fat finds the card clean:\n" << fsck;
    const size_t entries = sim::CardImage(r.card).root().size();
    auto s = r.all();
    EXPECT_EQ(s.resets, 0u);
    EXPECT_TRUE(s.log_files.empty());
    EXPECT_GT(s.rows, 100u) << "the logger runs on";
    EXPECT_EQ(s.flushes, 0u);
    EXPECT_EQ(sim::CardImage(r.card).root().size(), entries);
    EXPECT_EQ(occurrences(console_of(r), "SD Card Full"), 1u);
  }
}
