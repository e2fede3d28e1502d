#include "fat16/fixture.h"

#include "console/rprintf.h"

#include <stdio.h>
#include <sys/wait.h>
#include <string.h>

#include <fstream>

namespace fat16_test {

RamDevice &RamDevice::current() {
  static RamDevice device;
  return device;
}

void RamDevice::read(uint32_t offset, uint8_t *buffer, size_t length) const {
  for (size_t i = 0; i < length; ++i) {
    const uint64_t a = static_cast<uint64_t>(offset) + i;
    auto it = blocks_.find(static_cast<uint32_t>(a / 512));
    buffer[i] = it == blocks_.end() ? 0 : it->second[a % 512];
  }
}

void RamDevice::write(uint32_t offset, const uint8_t *buffer, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    const uint64_t a = static_cast<uint64_t>(offset) + i;
    auto [it, fresh] = blocks_.try_emplace(static_cast<uint32_t>(a / 512));
    if (fresh) it->second.fill(0);
    it->second[a % 512] = buffer[i];
  }
}

std::vector<uint8_t> RamDevice::bytes(uint32_t offset, size_t length) const {
  std::vector<uint8_t> v(length);
  read(offset, v.data(), length);
  return v;
}

uint16_t RamDevice::u16(uint32_t offset) const {
  uint8_t b[2];
  read(offset, b, 2);
  return static_cast<uint16_t>(b[0] | b[1] << 8);
}

void RamDevice::put16(uint32_t offset, uint16_t v) {
  const uint8_t b[2] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
  write(offset, b, 2);
}

void RamDevice::put32(uint32_t offset, uint32_t v) {
  put16(offset, static_cast<uint16_t>(v));
  put16(offset + 2, static_cast<uint16_t>(v >> 16));
}

bool RamDevice::load(const std::string &path) {
  clear();
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::array<uint8_t, 512> block;
  for (uint32_t n = 0; in.read(reinterpret_cast<char *>(block.data()), 512); ++n) {
    bool zero = true;
    for (uint8_t b : block) zero = zero && b == 0;
    if (!zero) blocks_[n] = block;
  }
  return true;
}

bool RamDevice::save(const std::string &path, uint64_t size) const {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  std::array<uint8_t, 512> zero{};
  for (uint64_t n = 0; n < size / 512; ++n) {
    auto it = blocks_.find(static_cast<uint32_t>(n));
    out.write(reinterpret_cast<const char *>(it == blocks_.end() ? zero.data() : it->second.data()),
              512);
  }
  return static_cast<bool>(out);
}

uint8_t ram_read(uint32_t offset, uint8_t *buffer, uint16_t length) {
  auto &d = RamDevice::current();
  ++d.reads;
  d.read(offset, buffer, length);
  return 1;
}

uint8_t ram_read_interval(uint32_t offset, uint8_t *buffer, uint16_t interval, uint16_t length,
                          device_read_callback_t callback, void *p) {
  if (interval == 0 || !buffer || !callback || length < interval) return 0;
  while (length >= interval) {
    ram_read(offset, buffer, interval);
    if (!callback(buffer, offset, p)) break;
    offset += interval;
    length = static_cast<uint16_t>(length - interval);
  }
  return 1;
}

uint8_t ram_write(uint32_t offset, const uint8_t *buffer, uint16_t length) {
  auto &d = RamDevice::current();
  if (d.fail_write && d.fail_write(offset, length)) return 0;
  ++d.writes;
  d.write(offset, buffer, length);
  return 1;
}

Geometry formatter_geometry() { return Geometry{}; }

Geometry small_geometry(uint32_t clusters, uint8_t spc, uint32_t partition_start) {
  Geometry g;
  g.sectors_per_cluster = spc;
  g.reserved_sectors = 1;
  g.fat_copies = 2;
  g.max_root_entries = 512;
  g.sectors_per_fat = static_cast<uint16_t>(((clusters + 2) * 2 + 511) / 512);
  g.sector_count = 1 + 2u * g.sectors_per_fat + 32 + clusters * spc;
  g.partition_start = partition_start;
  g.partition_table = partition_start != 0;
  return g;
}

void make_volume(const Geometry &g) {
  rprintf_devopen(nullptr);
  auto &d = RamDevice::current();
  d.clear();
  const uint32_t base = g.partition_start * 512;
  if (g.partition_table) {
    uint8_t e[16] = {0x00, 0x00, 0x01, 0x01, 0x06, 0x1F, 0xE0, 0xD3};
    d.write(446, e, 16);
    d.put32(446 + 8, g.partition_start);
    d.put32(446 + 12, g.sector_count);
    d.put16(510, 0xAA55);
  }
  const uint8_t jump[3] = {0xEB, 0xFE, 0x90};
  d.write(base, jump, 3);
  d.put16(base + 11, g.bytes_per_sector);
  d.write(base + 13, &g.sectors_per_cluster, 1);
  d.put16(base + 14, g.reserved_sectors);
  d.write(base + 16, &g.fat_copies, 1);
  d.put16(base + 17, g.max_root_entries);
  d.put16(base + 19, g.sector_count_16);
  const uint8_t media = 0xF8;
  d.write(base + 21, &media, 1);
  d.put16(base + 22, g.sectors_per_fat);
  d.put32(base + 28, g.partition_start);
  d.put32(base + 32, g.sector_count);
  d.put16(base + 510, 0xAA55);
  for (uint32_t copy = 0; copy < g.fat_copies; ++copy) {
    const uint32_t fat = base + (g.reserved_sectors + copy * g.sectors_per_fat) * 512u;
    d.put16(fat, 0xFFF8);
    d.put16(fat + 2, 0xFFFF);
  }
  d.reads = d.writes = 0;
}

Volume::Volume(const Geometry &g) {
  make_volume(g);
  mount();
}

Volume::Volume() { mount(); }

void Volume::mount() {
  // No board here: the firmware's messages go nowhere (a console left open by an earlier
  // test on a simulated board would need that board).
  rprintf_devopen(nullptr);
  partition = partition_open(ram_read, ram_read_interval, ram_write, 0);
  if (!partition) partition = partition_open(ram_read, ram_read_interval, ram_write, -1);
  if (!partition) return;
  fs = fat16_open(partition);
  if (!fs) return;
  fat16_dir_entry_struct e;
  fat16_get_dir_entry_of_path(fs, "/", &e);
  root = fat16_open_dir(fs, &e);
}

Volume::~Volume() {
  fat16_close_dir(root);
  fat16_close(fs);
  partition_close(partition);
}

uint16_t Volume::fat(uint16_t cluster) const {
  return RamDevice::current().u16(fs->header.fat_offset + 2u * cluster);
}

uint16_t Volume::fat2(uint16_t cluster) const {
  return RamDevice::current().u16(fs->header.fat_offset + fs->fat_copy_size + 2u * cluster);
}

void Volume::set_fat(uint16_t cluster, uint16_t value) {
  for (uint32_t copy = 0; copy < fs->fat_copies; ++copy)
    RamDevice::current().put16(fs->header.fat_offset + copy * fs->fat_copy_size + 2u * cluster,
                               value);
  fs->cluster_free_hint = 2;
}

uint32_t Volume::cluster_offset(uint16_t cluster) const {
  return fat16_cluster_offset(fs, cluster);
}

std::vector<std::string> Volume::list(fat16_dir_struct *dd) {
  if (!dd) dd = root;
  std::vector<std::string> names;
  fat16_dir_entry_struct e;
  fat16_reset_dir(dd);
  while (fat16_read_dir(dd, &e) && names.size() < 100000) names.emplace_back(e.long_name);
  return names;
}

fat16_file_struct *Volume::create(const char *name, fat16_dir_struct *dir) {
  if (!dir) dir = root;
  fat16_dir_entry_struct e;
  if (!fat16_create_file(dir, name, &e)) return nullptr;
  return fat16_open_file(fs, &e);
}

std::array<uint8_t, 32> short_slot(const char *name11, uint8_t attributes, uint16_t cluster,
                                   uint32_t size) {
  std::array<uint8_t, 32> s{};
  memcpy(s.data(), name11, 11);
  s[11] = attributes;
  s[26] = static_cast<uint8_t>(cluster);
  s[27] = static_cast<uint8_t>(cluster >> 8);
  for (int i = 0; i < 4; ++i) s[28 + i] = static_cast<uint8_t>(size >> (8 * i));
  return s;
}

std::vector<std::array<uint8_t, 32>> lfn_slots(const std::string &name, const char *name11) {
  static const int pos[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
  const uint8_t sum = fat16_lfn_checksum(reinterpret_cast<const uint8_t *>(name11));
  const size_t n = (name.size() + 12) / 13;
  std::vector<std::array<uint8_t, 32>> out;
  for (size_t k = n; k >= 1; --k) {
    std::array<uint8_t, 32> s{};
    s[0] = static_cast<uint8_t>(k | (k == n ? 0x40 : 0));
    s[11] = 0x0F;
    s[13] = sum;
    for (int i = 0; i < 13; ++i) {
      const size_t at = (k - 1) * 13 + i;
      const uint16_t u = at < name.size() ? static_cast<uint8_t>(name[at]) : at == name.size() ? 0 : 0xFFFF;
      s[pos[i]] = static_cast<uint8_t>(u);
      s[pos[i] + 1] = static_cast<uint8_t>(u >> 8);
    }
    out.push_back(s);
  }
  return out;
}

void put_slot(uint32_t offset, const std::array<uint8_t, 32> &slot) {
  RamDevice::current().write(offset, slot.data(), 32);
}

std::string short_name_at(uint32_t offset) {
  const auto b = RamDevice::current().bytes(offset, 11);
  return std::string(b.begin(), b.end());
}

int run(const std::string &command, std::string *out) {
  FILE *p = popen((command + " 2>&1").c_str(), "r");
  if (!p) return -1;
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  const int status = pclose(p);
  if (out) *out = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace fat16_test
