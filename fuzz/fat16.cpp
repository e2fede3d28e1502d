// Arbitrary small card images through the FAT16 layer: mount, list every directory it can
// reach, look names up, read files, append to them, resize, create and delete. Nothing may
// hang, crash or touch memory out of bounds, whatever the image holds; and the layer must
// never write outside its volume or into its boot sector, nor mount a volume that does not
// fit the device, whose FAT would start on the boot sector, or whose root directory ends
// inside a sector.
//
// Input: byte 0 flags (bit 0: the boot sector is input bytes as they are; bit 1: a partition
// table; bit 2, without bit 0: a clean volume and the rest of the input a script of file
// operations, checked against a model by an independent reader; bit 3: the device offers
// the block-cache shortcuts, fresh writes and block copies), bytes 1 to 7 a FAT16
// geometry (so that most inputs mount; byte 7 the device's size), then the rest spread over
// the start of the FAT, the root directory and the first data clusters, or the script.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "storage/fat16.h"
#include "storage/partition.h"

namespace {

// A sparse device of 512-byte blocks: an index into a pool that keeps its memory from one
// input to the next (allocating and looking up blocks byte by byte was most of the time).
std::unordered_map<uint32_t, uint32_t> block_index;
std::vector<std::array<uint8_t, 512>> block_pool;
size_t blocks_used;
uint64_t budget;   // device operations left for this input
uint64_t refused;  // operations refused since
uint64_t device_end;             // bytes: past it every operation fails, as on a card
uint64_t volume_begin, volume_end;  // where the layer may write: its volume but the boot sector
int fail_writes;                 // the next writes the device refuses

void clear_device() {
  block_index.clear();
  blocks_used = 0;
}

// The block's bytes, or null when it was never written (it reads as zeros).
const uint8_t *find_block(uint64_t block) {
  const auto it = block_index.find(static_cast<uint32_t>(block));
  return it == block_index.end() ? nullptr : block_pool[it->second].data();
}

uint8_t *block_for_write(uint64_t block) {
  const auto [it, added] = block_index.try_emplace(static_cast<uint32_t>(block), static_cast<uint32_t>(blocks_used));
  if (added) {
    if (blocks_used == block_pool.size()) block_pool.emplace_back();
    block_pool[blocks_used++].fill(0);
  }
  return block_pool[it->second].data();
}

void dev_put(uint64_t offset, const uint8_t *p, size_t n) {
  for (size_t i = 0; i < n;) {
    const uint64_t a = offset + i;
    const size_t in_block = a % 512;
    const size_t k = std::min(512 - in_block, n - i);
    memcpy(block_for_write(a / 512) + in_block, p + i, k);
    i += k;
  }
}

void get_into(uint64_t a, uint8_t *out, size_t n) {
  for (size_t i = 0; i < n;) {
    const size_t in_block = (a + i) % 512;
    const size_t k = std::min(512 - in_block, n - i);
    const uint8_t *b = find_block((a + i) / 512);
    if (b)
      memcpy(out + i, b + in_block, k);
    else
      memset(out + i, 0, k);
    i += k;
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
  if (uint64_t{offset} + length > device_end) return 0;
  get_into(offset, buffer, length);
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
  // The layer writes only inside its volume, never its boot sector.
  if (length != 0 && (offset < volume_begin || uint64_t{offset} + length > volume_end)) __builtin_trap();
  if (uint64_t{offset} + length > device_end) return 0;
  if (fail_writes > 0) {
    --fail_writes;
    return 0;
  }
  dev_put(offset, buffer, length);
  return 1;
}

// The shortcuts a device with a block cache offers, to the same rules as dev_write.
uint8_t dev_write_fresh(uint32_t offset, const uint8_t *buffer, uint16_t length) {
  if (offset % 512 != 0) __builtin_trap();  // the layer promises whole blocks from their start
  const uint32_t tail = (512u - length % 512u) % 512u;
  static const uint8_t zeros[512] = {};
  if (!dev_write(offset, buffer, length)) return 0;
  return tail == 0 || dev_write(offset + length, zeros, static_cast<uint16_t>(tail));
}

uint8_t dev_copy_block(uint32_t from, uint32_t to) {
  if (from % 512 != 0 || to % 512 != 0) __builtin_trap();
  uint8_t block[512];
  return dev_read(from, block, 512) && dev_write(to, block, 512);
}

uint16_t get16(uint64_t a) {
  uint8_t b[2];
  get_into(a, b, 2);
  return static_cast<uint16_t>(b[0] | b[1] << 8);
}

// An independent reading of a clean volume's root directory: long names from their slots,
// sizes, chains from the first FAT. What the module under test reports is not used.
struct Geometry {
  uint64_t fat, root, data;
  uint32_t root_entries, cluster_bytes, clusters;
};

struct RootFile {
  std::vector<uint8_t> data;
  uint32_t size;
  std::vector<uint16_t> chain;
};

std::map<std::string, RootFile> read_root(const Geometry &g) {
  std::map<std::string, RootFile> out;
  std::string name;
  static const int kPos[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
  for (uint32_t i = 0; i < g.root_entries; ++i) {
    uint8_t slot[32];
    get_into(g.root + 32u * i, slot, sizeof slot);
    if (slot[0] == 0x00) break;  // PCs stop here
    if (slot[0] == 0xE5) {
      name.clear();
      continue;
    }
    if (slot[11] == 0x0F) {
      const int k = (slot[0] & 0x3F) - 1;
      if (slot[0] & 0x40) name.assign(13u * (k + 1), '\0');
      for (int c = 0; c < 13 && k >= 0 && static_cast<size_t>(13 * k + c) < name.size(); ++c)
        name[13 * k + c] = static_cast<char>(slot[kPos[c]]);
      continue;
    }
    std::string n = name.c_str();
    name.clear();
    if (slot[11] & 0x18) continue;
    RootFile f;
    f.size = slot[28] | slot[29] << 8 | slot[30] << 16 | static_cast<uint32_t>(slot[31]) << 24;
    uint32_t c = slot[26] | slot[27] << 8;
    while (c >= 2 && c < g.clusters + 2 && f.chain.size() <= g.clusters) {
      f.chain.push_back(static_cast<uint16_t>(c));
      c = get16(g.fat + 2u * c);
    }
    // The bytes inside the size that the chain holds.
    const uint64_t held = std::min<uint64_t>(f.size, uint64_t{f.chain.size()} * g.cluster_bytes);
    f.data.resize(held);
    for (size_t k = 0; k * g.cluster_bytes < held; ++k)
      get_into(g.data + uint64_t{f.chain[k] - 2u} * g.cluster_bytes, f.data.data() + k * g.cluster_bytes,
               std::min<uint64_t>(g.cluster_bytes, held - k * g.cluster_bytes));
    out[n] = f;
  }
  return out;
}

// The volume against the model: every file there, with its bytes, no cluster in two chains,
// no chain too short for its size, every chained cluster in use.
void check_volume(const Geometry &g, const std::map<std::string, std::vector<uint8_t>> &model) {
  const auto files = read_root(g);
  std::vector<uint8_t> owner(g.clusters + 2, 0);
  for (const auto &[name, f] : files) {
    for (uint16_t c : f.chain) {
      if (owner[c]) __builtin_trap();  // cross-linked: the allocator handed out a used cluster
      owner[c] = 1;
    }
    if (uint64_t{f.chain.size()} * g.cluster_bytes < f.size) __builtin_trap();
  }
  for (const auto &[name, data] : model) {
    auto it = files.find(name);
    if (it == files.end()) __builtin_trap();
    if (it->second.data != data) __builtin_trap();  // lost, changed or never-written bytes
  }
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

// File operations from the input, 3 bytes each: an operation, a file, a length. The model
// holds what each file must contain; after every operation the volume must agree with it.
// A refused write may leave a file shorter than asked, never with other bytes.
void run_script(fat16_fs_struct *fs, const Geometry &g, const uint8_t *ops, size_t n) {
  static const char *const kNames[4] = {"Corvandelquist000.csv", "CorvandelquistNMEA000.csv", "a.txt",
                                        "a name of thirty-one characters"};
  std::map<std::string, std::vector<uint8_t>> model;
  fat16_dir_entry_struct root_entry;
  if (!fat16_get_dir_entry_of_path(fs, "/", &root_entry)) return;
  fat16_dir_struct *dd = fat16_open_dir(fs, &root_entry);
  if (!dd) return;
  uint8_t stamp = 1;
  for (size_t i = 0; i + 3 <= n && i < 3 * 64; i += 3) {
    const uint8_t op = ops[i] % 6;
    const char *name = kNames[ops[i + 1] % 4];
    const uint32_t len = ops[i + 2] * 37u;
    fat16_dir_entry_struct e;
    const bool exists = model.count(name) != 0;
    if (op == 0) {
      if (fat16_create_file(dd, name, &e) && !exists) model[name] = {};
    } else if (op == 5) {
      fail_writes = ops[i + 2] % 8;
    } else if (exists) {
      fat16_file_struct *f = open_file_in_dir(fs, dd, name);
      if (!f) __builtin_trap();  // the model's file is gone
      std::vector<uint8_t> &m = model[name];
      if (op == 1 || op == 2) {
        // Append (1) or overwrite from the middle (2).
        int32_t at = op == 1 ? 0 : static_cast<int32_t>(m.size() / 2);
        fat16_seek_file(f, &at, op == 1 ? FAT16_SEEK_END : FAT16_SEEK_SET);
        std::vector<uint8_t> bytes(len % 3000);
        for (size_t k = 0; k < bytes.size(); ++k) bytes[k] = static_cast<uint8_t>(stamp + k * 13);
        ++stamp;
        const int16_t w = fat16_write_file(f, bytes.data(), static_cast<uint16_t>(bytes.size()));
        if (w > 0) {
          const size_t pos = op == 1 ? m.size() : m.size() / 2;
          if (m.size() < pos + w) m.resize(pos + w);
          std::copy(bytes.begin(), bytes.begin() + w, m.begin() + pos);
        }
        // check_volume: the entry holds every byte the write reported, and no other.
      } else if (op == 3) {
        // Refused writes are for appends and overwrites only: a resize or delete that fails
        // part-way is allowed to leave what it left.
        fail_writes = 0;
        const uint32_t size = static_cast<uint32_t>(std::min<size_t>(len, m.size()));
        if (fat16_resize_file(f, size)) m.resize(size);
      } else if (op == 4) {
        fail_writes = 0;
        fat16_close_file(f);
        f = nullptr;
        // The result is 0 also for a file without clusters, whose entry is gone all the same.
        if (find_file_in_dir(fs, dd, name, &e)) {
          fat16_delete_file(fs, &e);
          model.erase(name);
        }
      }
      fat16_close_file(f);
    }
    fail_writes = op == 5 ? fail_writes : 0;
    check_volume(g, model);
  }
  fat16_close_dir(dd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 8) return 0;
  clear_device();
  budget = 300000;
  refused = 0;
  const uint8_t flags = data[0];
  const uint32_t base_sector = (flags & 2) ? 63 : 0;
  const uint32_t base = base_sector * 512;

  // The geometry: 512-byte sectors, 1 to 16 sectors a cluster, a FAT16 cluster count.
  // The script's reader knows the geometry below, not the one of a boot sector given as it is.
  const bool script = (flags & 4) && !(flags & 1);
  // Root entry counts mostly whole sectors, sometimes not; reserved sectors sometimes 0.
  const uint8_t spc = static_cast<uint8_t>(1u << (data[1] % 5));
  const uint8_t fats = static_cast<uint8_t>(script ? 1 + data[2] % 2 : data[2] % 3);
  const uint16_t root_entries = static_cast<uint16_t>(
      !script && data[3] >= 224 ? 1 + data[3] % 200 : 16u * (1 + data[3] % 32));
  const uint32_t clusters = 4080 + (static_cast<uint32_t>(data[4] | data[5] << 8) % 2000);
  const uint16_t reserved = static_cast<uint16_t>(script ? 1 + data[6] % 8 : data[6] % 9);
  const uint16_t spf = static_cast<uint16_t>(((clusters + 2) * 2 + 511) / 512);
  const uint32_t root_sectors = (root_entries * 32u + 511) / 512;
  const uint32_t sectors = reserved + uint32_t{fats} * spf + root_sectors + clusters * spc;
  // The device: the volume's size, or (byte 7 below 32) a few sectors fewer.
  const uint64_t volume_bytes = uint64_t{sectors} * 512;
  device_end = base + volume_bytes - (!script && data[7] < 32 ? 512u * (1 + data[7]) : 0);
  volume_begin = base + 512;
  volume_end = base + volume_bytes;
  fail_writes = 0;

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
  if (flags & 1) {
    // The boot sector as given: the layer may write anywhere it claims, but the boot sector.
    volume_end = device_end = uint64_t{1} << 32;
  }
  if (flags & 2) {
    uint8_t entry[16] = {0, 0, 0, 0, 0x06};
    put32(entry + 8, base_sector);
    put32(entry + 12, sectors);
    dev_put(446, entry, sizeof entry);
  }
  const uint8_t *rest = data + 8;
  const size_t n = size - 8;
  const uint32_t fat = base + reserved * 512u;
  const uint32_t root = fat + uint32_t{fats} * spf * 512u;
  const uint32_t cluster2 = root + root_sectors * 512u;
  if (script) {
    uint8_t media[4] = {0xF8, 0xFF, 0xFF, 0xFF};
    for (uint32_t k = 0; k < fats; ++k) dev_put(fat + k * spf * 512u, media, 4);
  } else {
    // The rest of the input over the metadata: FAT, root directory, clusters 2 onward.
    const size_t third = n / 3;
    dev_put(fat, rest, third);
    if (fats > 1) dev_put(fat + spf * 512u, rest, third);
    dev_put(root, rest + third, third);
    dev_put(cluster2, rest + 2 * third, n - 2 * third);
  }

  partition_struct *p = partition_open(dev_read, dev_read_interval, dev_write, (flags & 2) ? 0 : -1);
  if (!p) return 0;
  p->device_length = static_cast<uint32_t>(device_end / 512);
  if (flags & 8) {
    p->device_write_fresh = dev_write_fresh;
    p->device_copy_block = dev_copy_block;
  }
  fat16_fs_struct *fs = fat16_open(p);
  if (fs) {
    // What a mount must refuse, read from the device's boot sector as the layer saw it: the
    // rest of the input may have been spread over it (with 0 reserved sectors the FAT starts
    // there). Sectors of 512 to 4096 bytes and clusters both powers of two (what PCs mount),
    // reserved sectors before the FAT, a root directory of whole sectors, a volume inside
    // the device.
    uint8_t given[36];
    get_into(base, given, sizeof given);
    const uint32_t bps = given[11] | given[12] << 8, spc_given = given[13];
    const uint32_t reserved_given = given[14] | given[15] << 8, root_given = given[17] | given[18] << 8;
    const uint32_t total16 = given[19] | given[20] << 8;
    const uint32_t total = total16 ? total16 : given[32] | given[33] << 8 | given[34] << 16 | uint32_t{given[35]} << 24;
    if ((bps != 512 && bps != 1024 && bps != 2048 && bps != 4096) || spc_given == 0 ||
        (spc_given & (spc_given - 1)) != 0 || reserved_given == 0 || (root_given * 32u) % bps != 0 ||
        base + uint64_t{total} * bps > device_end)
      __builtin_trap();  // mounted what must not be
  }
  if (fs && script) {
    run_script(fs, Geometry{fat, root, cluster2, root_entries, 512u * spc, clusters}, rest, n);
    fat16_close(fs);
  } else if (fs) {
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
