// The allocator's hint and the directory cursor change card traffic only: the same work with
// both switched off (allocation from cluster 2, every entry counted from the first slot)
// leaves the same card and returns the same results.
#include <gtest/gtest.h>

#include <random>

#include "fat16/fixture.h"

using namespace fat16_test;

namespace {

struct Outcome {
  std::vector<std::vector<uint8_t>> metadata;  // FAT copies and root directory
  std::vector<std::string> listing;
  std::vector<int> results;
};

Outcome run_workload(bool plain) {
  Volume v(small_geometry(6000, 2));
  std::mt19937 rng(7);
  Outcome out;
  std::vector<std::string> names;
  const auto list = [&] {
    std::vector<std::string> seen;
    fat16_dir_entry_struct e;
    fat16_reset_dir(v.root);
    for (;;) {
      if (plain) fat16_set_dir(v.root, v.root->entry_next);
      if (!fat16_read_dir(v.root, &e)) break;
      seen.emplace_back(e.long_name);
    }
    return seen;
  };
  for (int step = 0; step < 300; ++step) {
    if (plain) v.fs->cluster_free_hint = 2;
    const int op = static_cast<int>(rng() % 10);
    if (op < 3 || names.empty()) {
      const std::string name = "file number " + std::to_string(step) + ".dat";
      fat16_file_struct *f = v.create(name.c_str());
      out.results.push_back(f != nullptr);
      if (f) names.push_back(name);
      fat16_close_file(f);
    } else {
      const std::string &name = names[rng() % names.size()];
      fat16_dir_entry_struct e;
      fat16_reset_dir(v.root);
      const bool found = find_file_in_dir(v.fs, v.root, name.c_str(), &e);
      out.results.push_back(found);
      if (!found) continue;
      if (op == 9) {
        out.results.push_back(fat16_delete_file(v.fs, &e));
        continue;
      }
      fat16_file_struct *f = fat16_open_file(v.fs, &e);
      int32_t at = 0;
      if (op == 8) {
        out.results.push_back(fat16_resize_file(f, rng() % 5000));
      } else {
        fat16_seek_file(f, &at, FAT16_SEEK_END);
        std::vector<uint8_t> data(rng() % 3000 + 1, static_cast<uint8_t>(step));
        for (int k = 0; k < 3; ++k) {
          if (plain) v.fs->cluster_free_hint = 2;
          out.results.push_back(fat16_write_file(f, data.data(), static_cast<uint16_t>(data.size())));
        }
      }
      fat16_close_file(f);
    }
  }
  auto &d = RamDevice::current();
  out.metadata.push_back(d.bytes(v.fs->header.fat_offset, 2 * v.fs->fat_copy_size));
  out.metadata.push_back(d.bytes(v.fs->header.root_dir_offset,
                                 v.fs->header.cluster_zero_offset - v.fs->header.root_dir_offset));
  out.listing = list();
  return out;
}

}  // namespace

TEST(Fat16Shortcuts, TheSameWorkLeavesTheSameCard) {
  const Outcome fast = run_workload(false);
  const Outcome plain = run_workload(true);
  EXPECT_EQ(fast.results, plain.results);
  EXPECT_EQ(fast.listing, plain.listing);
  EXPECT_EQ(fast.metadata, plain.metadata);
  EXPECT_GT(fast.listing.size(), 20u);
}
