// Arbitrary small card images through the FAT16 layer: mount, list every directory it can
// reach, look names up, read files, append to them, resize, create and delete. Nothing may
// hang, crash or touch memory out of bounds, whatever the image holds.
//
// Input: byte 0 flags (bit 0: the boot sector is input bytes as they are; bit 1: a partition
// table), bytes 1 to 6 a FAT16 geometry (so that most inputs mount), then the rest spread
// over the start of the FAT, the root directory and the first data clusters.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "storage/fat16.h"
#include "storage/partition.h"

namespace {

std::map<uint32_t, std::vector<uint8_t>> blocks;  // sparse device, 512-byte blocks
uint64_t budget;   // device operations left for this input
uint64_t refused;  // operations refused since

void dev_put(uint32_t offset, const uint8_t *p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const uint64_t a = uint64_t{offset} + i;
    auto &b = blocks[static_cast<uint32_t>(a / 512)];
    if (b.empty()) b.assign(512, 0);
    b[a % 512] = p[i];
  }
}

// Past the budget every operation fails. A caller that goes on regardless for long after
// that is a hang: stop there.
bool spend() {
  if (budget != 0) {
    --budget;
    return true;
  }
  if (++refused > 1000000) __builtin_trap();
  return false;
}

uint8_t dev_read(uint32_t offset, uint8_t *buffer, uint16_t length) {
  if (!spend()) return 0;
  uint64_t a = offset;
  for (size_t i = 0; i < length;) {
    const size_t in_block = a % 512;
    const size_t n = 512 - in_block < length - i ? 512 - in_block : length - i;
    auto it = blocks.find(static_cast<uint32_t>(a / 512));
    if (it == blocks.end())
      memset(buffer + i, 0, n);
    else
      memcpy(buffer + i, it->second.data() + in_block, n);
    i += n;
    a += n;
  }
  return 1;
}

uint8_t dev_read_interval(uint32_t offset, uint8_t *buffer, uint16_t interval, uint16_t length,
                          device_read_callback_t callback, void *p) {
  if (interval == 0 || !buffer || !callback || length < interval) return 0;
  while (length >= interval) {
    if (!dev_read(offset, buffer, interval)) return 0;
    if (!callback(buffer, offset, p)) break;
    offset += interval;
    length = static_cast<uint16_t>(length - interval);
  }
  return 1;
}

uint8_t dev_write(uint32_t offset, const uint8_t *buffer, uint16_t length) {
  if (!spend()) return 0;
  dev_put(offset, buffer, length);
  return 1;
}

void put16(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t *p, uint32_t v) {
  put16(p, v);
  put16(p + 2, v >> 16);
}

void exercise_file(fat16_fs_struct *fs, const fat16_dir_entry_struct *e, int depth) {
  fat16_file_struct *f = fat16_open_file(fs, e);
  if (!f) return;
  uint8_t buf[700];
  for (int i = 0; i < 8 && fat16_read_file(f, buf, sizeof buf) > 0; ++i) {
  }
  int32_t off = 0;
  fat16_seek_file(f, &off, FAT16_SEEK_END);
  memset(buf, 'a', sizeof buf);
  fat16_write_file(f, buf, 400);
  if (depth == 0) {
    off = -5;
    fat16_seek_file(f, &off, FAT16_SEEK_CUR);
    fat16_write_file(f, buf, 20);
    fat16_resize_file(f, 10);
  }
  fat16_close_file(f);
}

void walk(fat16_fs_struct *fs, const fat16_dir_entry_struct *dir, int depth) {
  fat16_dir_struct *dd = fat16_open_dir(fs, dir);
  if (!dd) return;
  fat16_dir_entry_struct e;
  std::vector<fat16_dir_entry_struct> seen;
  while (fat16_read_dir(dd, &e) && seen.size() < 64) seen.push_back(e);
  int subdirs = 0;
  for (const auto &s : seen) {
    if (s.attributes & FAT16_ATTRIB_DIR) {
      if (depth < 2 && subdirs < 3 && strcmp(s.long_name, ".") != 0 &&
          strcmp(s.long_name, "..") != 0) {
        ++subdirs;
        walk(fs, &s, depth + 1);
      }
    } else if (&s - seen.data() < 6) {
      exercise_file(fs, &s, depth);
    }
  }
  if (!seen.empty()) {
    find_file_in_dir(fs, dd, seen.back().long_name, &e);
    fat16_file_struct *f = open_file_in_dir(fs, dd, seen.front().long_name);
    fat16_close_file(f);
  }
  if (fat16_create_file(dd, "Corvandelquist000.csv", &e)) {
    fat16_file_struct *f = fat16_open_file(fs, &e);
    if (f) {
      uint8_t line[400];
      memset(line, 'x', sizeof line);
      for (int i = 0; i < 3; ++i) fat16_write_file(f, line, sizeof line);
      fat16_close_file(f);
    }
  }
  fat16_create_file(dd, "a name of thirty-one characters", &e);
  if (seen.size() > 1) {
    fat16_dir_entry_struct victim = seen[1];
    if (strcmp(victim.long_name, ".") != 0 && strcmp(victim.long_name, "..") != 0)
      fat16_delete_file(fs, &victim);
  }
  fat16_close_dir(dd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 8) return 0;
  blocks.clear();
  budget = 300000;
  refused = 0;
  const uint8_t flags = data[0];
  const uint32_t base_sector = (flags & 2) ? 63 : 0;
  const uint32_t base = base_sector * 512;

  // The geometry: 512-byte sectors, 1 to 16 sectors a cluster, a FAT16 cluster count.
  const uint8_t spc = static_cast<uint8_t>(1u << (data[1] % 5));
  const uint8_t fats = static_cast<uint8_t>(data[2] % 3);
  const uint16_t root_entries = static_cast<uint16_t>(16u * (1 + data[3] % 32));
  const uint32_t clusters = 4080 + (static_cast<uint32_t>(data[4] | data[5] << 8) % 2000);
  const uint16_t reserved = static_cast<uint16_t>(1 + data[6] % 8);
  const uint16_t spf = static_cast<uint16_t>(((clusters + 2) * 2 + 511) / 512);
  const uint32_t sectors = reserved + uint32_t{fats} * spf + root_entries / 16 + clusters * spc;

  uint8_t boot[512] = {0xEB, 0xFE, 0x90};
  if (flags & 1) {
    memcpy(boot, data + 8, size - 8 < 512 ? size - 8 : 512);
  } else {
    put16(boot + 11, 512);
    boot[13] = spc;
    put16(boot + 14, reserved);
    boot[16] = fats;
    put16(boot + 17, root_entries);
    put16(boot + 22, spf);
    put32(boot + 32, sectors);
  }
  dev_put(base, boot, sizeof boot);
  if (flags & 2) {
    uint8_t entry[16] = {0, 0, 0, 0, 0x06};
    put32(entry + 8, base_sector);
    put32(entry + 12, sectors);
    dev_put(446, entry, sizeof entry);
  }
  // The rest of the input over the metadata: FAT, root directory, clusters 2 onward.
  const uint8_t *rest = data + 8;
  const size_t n = size - 8;
  const size_t third = n / 3;
  const uint32_t fat = base + reserved * 512u;
  const uint32_t root = fat + uint32_t{fats} * spf * 512u;
  const uint32_t cluster2 = root + root_entries * 32u;
  dev_put(fat, rest, third);
  if (fats > 1) dev_put(fat + spf * 512u, rest, third);
  dev_put(root, rest + third, third);
  dev_put(cluster2, rest + 2 * third, n - 2 * third);

  partition_struct *p = partition_open(dev_read, dev_read_interval, dev_write, (flags & 2) ? 0 : -1);
  if (!p) return 0;
  fat16_fs_struct *fs = fat16_open(p);
  if (fs) {
    fat16_get_fs_free(fs);
    fat16_dir_entry_struct e;
    if (fat16_get_dir_entry_of_path(fs, "/", &e)) walk(fs, &e, 0);
    fat16_get_dir_entry_of_path(fs, "/a/b/c.txt", &e);
    fat16_get_fs_free(fs);
    fat16_close(fs);
  }
  partition_close(p);
  return 0;
}
