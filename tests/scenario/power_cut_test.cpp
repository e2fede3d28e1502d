// Power cuts: a trip cut at many points, by the card's block-write count and at random
// times. After each cut the card must hold a volume that fsck.fat finds nothing worse in
// than a cut append may leave (lost clusters, a chain longer than its file: never a
// cross-link, a chain shorter than its file, an entry in free clusters), and every byte
// saveData had synced before the cut must be in the files as it was logged.
//
// The default is a quick set of cuts. The long campaign, by hand: LOGGER_POWER_CUTS=N cuts
// after every block write of the trip and at N more random times; POWER_CUT_SHOW=1 prints
// fsck.fat's report of each cut.
#include "scenario.h"

#include <map>
#include <random>

#include "core/logfiles.h"
#include "core/stats.h"
#include "sim/board.h"
#include "sim/devices/sd_card.h"
#include "storage/fat16.h"

using scenario::TripRun;

namespace {

const char kTrip[] =
    "duration = 40\n[gps]\nwaypoints = [[0, 52.37, 9.73], [600, 52.40, 9.80]]\nfix_after_s = 3\n";
const char *const kFiles[2] = {"Corvandelquist000.csv", "CorvandelquistNMEA000.csv"};

struct Reference {
  std::string text[2];
  uint64_t block_writes = 0;
  std::vector<uint64_t> fat_writes;  // numbers (from 1) of the block writes into the FATs
};

const Reference &reference() {
  static const Reference ref = [] {
    TripRun r("cut_reference", kTrip);
    Reference out;
    r.runner->run_to(40);
    std::vector<uint32_t> writes;
    for (const auto &c : r.runner->card().log())
      if (c.index == 24 && c.r1 == 0) writes.push_back(c.arg);
    auto s = r.all();
    out.block_writes = s.sd_block_writes;
    sim::CardImage card(r.card);
    for (size_t k = 0; k < writes.size(); ++k)
      if (writes[k] >= card.fat_begin() && writes[k] < card.fat_end()) out.fat_writes.push_back(k + 1);
    for (int i = 0; i < 2; ++i) out.text[i] = r.text(kFiles[i]);
    return out;
  }();
  return ref;
}

// What fsck.fat reports that a cut append cannot explain. A cut append may leave lost
// clusters, a chain longer than its file, and FAT copies that differ (a cut between the
// writes of the two copies of one FAT sector: fsck then uses the first, which is written
// first).
std::string unexplained(const std::string &fsck) {
  std::string bad;
  for (size_t p = 0, n; p < fsck.size(); p = n + 1) {
    n = fsck.find('\n', p);
    if (n == std::string::npos) n = fsck.size();
    std::string line = fsck.substr(p, n - p);
    if (line.find("cross-linked") != std::string::npos || line.find("Cross-linked") != std::string::npos ||
        line.find("free cluster") != std::string::npos || line.find("bad cluster") != std::string::npos ||
        line.find("Duplicate") != std::string::npos)
      bad += line + "\n";
    // "File size is X bytes, cluster chain length is Y bytes.": only Y > X is a cut append.
    unsigned long long x = 0, y = 0;
    size_t at = line.find("File size is ");
    if (at != std::string::npos &&
        std::sscanf(line.c_str() + at, "File size is %llu bytes, cluster chain length is %llu", &x, &y) == 2 && y < x)
      bad += line + "\n";
  }
  return bad;
}

struct Cut {
  std::string legend;
  uint64_t after_writes = 0;  // 0: at `at_s`
  double at_s = 0;
};

void check_cut(const Cut &c) {
  SCOPED_TRACE(c.legend);
  const Reference &ref = reference();
  TripRun r("cut", kTrip);
  // The bytes each file holds once a flush's sync is through, watched in steps far shorter
  // than the time between two flushes of one file. A flush of the other file may be under
  // way when the count moves (both buffers can fill in one pass), so sizes are taken one
  // step after the count last moved.
  uint32_t synced[2] = {0, 0};
  uint32_t flushes_seen = 0;
  bool settled = true;
  auto watch = [&] {
    if (!r.runner->board().firmware_running()) return;
    if (core_stats.flushes != flushes_seen) {
      flushes_seen = core_stats.flushes;
      settled = false;
      return;
    }
    if (settled) return;
    settled = true;
    fat16_file_struct *files[2] = {LOG_FILE, NMEA_FILE};
    for (int i = 0; i < 2; ++i)
      if (files[i]) synced[i] = files[i]->dir_entry.file_size;
  };
  bool cut = false;
  if (c.after_writes) {
    r.runner->card().power_cut_after_writes(c.after_writes);
  }
  r.runner->on_reset([&](const std::string &cause) {
    if (cause == "power-off") cut = true;
  });
  for (double t = 0.01; t < 40 && !cut; t += 0.01) {
    if (!c.after_writes && t >= c.at_s) {
      r.runner->board().power_off();
      cut = true;
      break;
    }
    r.runner->run_to(t);
    if (r.runner->board().firmware_halted()) break;  // the card's cut: the CPU stops there
    watch();
  }
  ASSERT_TRUE(cut || r.runner->board().firmware_halted()) << "the cut came";
  r.runner.reset();  // the card image as the cut left it

  std::string problems = unexplained(r.fsck());
  if (std::getenv("POWER_CUT_SHOW")) std::printf("%s\n%s", c.legend.c_str(), r.fsck().c_str());
  EXPECT_EQ(problems, "") << r.fsck();
  sim::CardImage card(r.card);
  for (int i = 0; i < 2; ++i) {
    const sim::CardFile *f = card.find(kFiles[i]);
    if (synced[i] == 0) continue;  // created, nothing synced yet
    ASSERT_NE(f, nullptr) << kFiles[i];
    ASSERT_GE(f->size, synced[i]) << kFiles[i] << ": synced bytes lost";
    std::vector<uint8_t> bytes;
    try {
      bytes = card.read(*f);
    } catch (const sim::CardImageError &e) {
      ADD_FAILURE() << e.what();
      continue;
    }
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + synced[i]), ref.text[i].substr(0, synced[i]))
        << kFiles[i] << ": synced bytes changed";
  }
}

}  // namespace

TEST(PowerCut, ByBlockWriteCount) {
  const Reference &ref = reference();
  const uint64_t total = ref.block_writes;
  ASSERT_GT(total, 40u);
  std::vector<uint64_t> cuts = {1, 3, 7, total / 2 + 1, total - 12};
  // Around the last cluster allocation of the trip (a FAT write after the files' creation):
  // the writes of the new cluster's FAT entries, the data and the directory entry.
  ASSERT_FALSE(ref.fat_writes.empty());
  const uint64_t alloc = ref.fat_writes.back();
  for (uint64_t n = alloc - 1; n <= alloc + 3 && n < total - 5; ++n) cuts.push_back(n);
  // The long campaign: every block write of the trip.
  if (std::getenv("LOGGER_POWER_CUTS")) {
    cuts.clear();
    for (uint64_t n = 1; n < total - 12; ++n) cuts.push_back(n);
  }
  for (uint64_t n : cuts) check_cut({"after block write " + std::to_string(n), n, 0});
}

TEST(PowerCut, AtRandomTimes) {
  std::mt19937_64 rng(20261220);
  std::uniform_real_distribution<double> when(2.0, 39.0);
  int n = 4;
  if (const char *more = std::getenv("LOGGER_POWER_CUTS")) n += std::atoi(more);
  for (int i = 0; i < n; ++i) {
    double t = when(rng);
    check_cut({"at " + std::to_string(t) + " s", 0, t});
  }
}
