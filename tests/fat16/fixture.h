// A RAM-backed block device for the FAT16 layer, and hand-made volumes on it.
//
// The device is sparse (blocks never written read as zeros), so volumes of any size cost only
// the blocks they use. It counts reads and writes and can refuse writes, to show faults.
#pragma once

#include <stdint.h>

#include <array>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "storage/fat16.h"
#include "storage/partition.h"

namespace fat16_test {

class RamDevice {
 public:
  static RamDevice &current();

  void clear() { blocks_.clear(); reads = writes = 0; fail_write = nullptr; }
  void read(uint32_t offset, uint8_t *buffer, size_t length) const;
  void write(uint32_t offset, const uint8_t *buffer, size_t length);
  std::vector<uint8_t> bytes(uint32_t offset, size_t length) const;
  uint16_t u16(uint32_t offset) const;
  void put16(uint32_t offset, uint16_t v);
  void put32(uint32_t offset, uint32_t v);
  bool load(const std::string &path);  // a whole image file
  bool save(const std::string &path, uint64_t size) const;
  // Every block written so far, in no particular order.
  void each_block(const std::function<void(uint32_t block, const uint8_t *data)> &fn) const {
    for (const auto &[n, b] : blocks_) fn(n, b.data());
  }

  uint64_t reads = 0;
  uint64_t writes = 0;
  // Returns true for a write the device refuses.
  std::function<bool(uint32_t offset, uint16_t length)> fail_write;

 private:
  std::unordered_map<uint32_t, std::array<uint8_t, 512>> blocks_;
};

uint8_t ram_read(uint32_t offset, uint8_t *buffer, uint16_t length);
uint8_t ram_read_interval(uint32_t offset, uint8_t *buffer, uint16_t interval, uint16_t length,
                          device_read_callback_t callback, void *p);
uint8_t ram_write(uint32_t offset, const uint8_t *buffer, uint16_t length);

struct Geometry {
  uint16_t bytes_per_sector = 512;
  uint8_t sectors_per_cluster = 16;
  uint16_t reserved_sectors = 22;
  uint8_t fat_copies = 2;
  uint16_t max_root_entries = 512;
  uint16_t sector_count_16 = 0;
  uint32_t sector_count = 1002496;
  uint16_t sectors_per_fat = 245;
  uint32_t partition_start = 1024;  // sectors; 0: no partition table, volume at sector 0
  bool partition_table = true;
};

// The layout the card formatter gives (a 1 002 496-sector partition at sector 1024).
Geometry formatter_geometry();
// A small volume: 512-byte sectors, `spc` sectors a cluster, `clusters` data clusters.
Geometry small_geometry(uint32_t clusters, uint8_t spc = 1, uint32_t partition_start = 0);

// Writes the partition table (if any), boot sector and reserved FAT entries.
void make_volume(const Geometry &g);

// A mounted volume and its root directory on the current RamDevice; closes them at the end.
struct Volume {
  explicit Volume(const Geometry &g);
  Volume();  // mounts what the device holds
  ~Volume();
  Volume(const Volume &) = delete;
  Volume &operator=(const Volume &) = delete;
  bool ok() const { return fs != nullptr && root != nullptr; }

  partition_struct *partition = nullptr;
  fat16_fs_struct *fs = nullptr;
  fat16_dir_struct *root = nullptr;

  uint16_t fat(uint16_t cluster) const;   // first copy
  uint16_t fat2(uint16_t cluster) const;  // second copy
  // Both copies, behind the module's back (the allocator then starts from cluster 2 again).
  void set_fat(uint16_t cluster, uint16_t value);
  uint32_t cluster_offset(uint16_t cluster) const;
  std::vector<std::string> list(fat16_dir_struct *dd = nullptr);
  fat16_file_struct *create(const char *name, fat16_dir_struct *dir = nullptr);

 private:
  void mount();
};

// A short entry: 11 name bytes (padded with spaces as given), attributes, cluster, size.
std::array<uint8_t, 32> short_slot(const char *name11, uint8_t attributes = 0,
                                   uint16_t cluster = 0, uint32_t size = 0);
// The long-name slots of `name` for a short name, first slot (highest number) first.
std::vector<std::array<uint8_t, 32>> lfn_slots(const std::string &name, const char *name11);
void put_slot(uint32_t offset, const std::array<uint8_t, 32> &slot);
// Short entry name bytes at a device address, as text.
std::string short_name_at(uint32_t offset);

// Runs a command; returns its exit status and fills `out` with stdout (and stderr).
int run(const std::string &command, std::string *out = nullptr);

}  // namespace fat16_test
