/*
 * Turns raw FAT bytes into a geometry, cluster chains and directory entries, keeping no state
 * between calls. Control starts at read_boot_sector, whose Geometry gives next_cluster its entry
 * width and follow_chain its limits; read_directory needs just the type in bits. A refused boot
 * sector leaves the geometry partly filled, so the returned string has to be tested before the
 * geometry is used.
 */
#include "sim/devices/fat_view.h"

#include <array>
#include <cctype>
#include <unordered_set>

namespace sim::fat {

namespace {

uint16_t le16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t le32(const uint8_t *p) {
  return p[0] | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

// Where a long-name slot keeps its 13 UTF-16 characters.
constexpr std::array<int, 13> kLfnCharOffsets = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};

// Rotates the 8-bit sum right by one before adding each of the 11 raw name bytes, padding spaces
// included, so it must run on the entry itself and not on trimmed text.
uint8_t short_name_checksum(const uint8_t *e) {
  uint8_t sum = 0;
  for (int i = 0; i < 11; i++) sum = static_cast<uint8_t>(((sum & 1) << 7) + (sum >> 1) + e[i]);
  return sum;
}

std::string trimmed(const uint8_t *p, size_t n) {
  std::string s(reinterpret_cast<const char *>(p), n);
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}
std::string lowered(std::string s) {
  for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
std::string joined(const std::string &base, const std::string &ext) { return ext.empty() ? base : base + "." + ext; }

}  // namespace

std::string read_boot_sector(const uint8_t *b, uint64_t sectors, Geometry &g) {
  g = Geometry{};
  const uint32_t spc = b[13];
  g.sectors_per_cluster = spc;
  g.reserved = le16(b + 14);
  g.fats = b[16];
  g.root_entries = le16(b + 17);
  g.total_sectors = le16(b + 19) ? le16(b + 19) : le32(b + 32);
  g.fat_sectors = le16(b + 22);
  // The bit test admits powers of two alone; ruling out zero here also protects the division by
  // spc below.
  if (b[510] != 0x55 || b[511] != 0xAA || le16(b + 11) != 512 || spc == 0 || (spc & (spc - 1)) ||
      g.reserved == 0 || g.fats == 0)
    return "not a FAT volume";
  if (g.fat_sectors == 0) {
    g.bits = 32;
    g.fat_sectors = le32(b + 36);
    g.root_cluster = le32(b + 44);
    if (g.fat_sectors == 0) return "not a FAT volume";
  }
  g.root_sectors = (g.root_entries * 32 + 511) / 512;
  // 64 bits: a FAT32 size field times the copies passes 32.
  const uint64_t meta = uint64_t{g.reserved} + uint64_t{g.fats} * g.fat_sectors + g.root_sectors;
  if (g.total_sectors <= meta) return "volume smaller than its metadata";
  if (g.total_sectors > sectors) return "volume larger than the disk";
  g.clusters = (g.total_sectors - static_cast<uint32_t>(meta)) / spc;
  if (!g.bits) g.bits = g.clusters < 4085 ? 12 : 16;
  // Clusters past the FAT's last entry have no link: they are not in the volume.
  const uint64_t fat_bytes = uint64_t{g.fat_sectors} * 512;
  // A FAT12 entry takes a byte and a half: one 512-byte sector holds 341 entries, so at most 339
  // clusters once the two reserved entries are taken off. The FAT size is nonzero by now, so that
  // subtraction can't wrap.
  const uint64_t entries = g.bits == 12 ? fat_bytes * 2 / 3 : fat_bytes / (g.bits / 8);
  if (g.clusters > entries - 2) g.clusters = static_cast<uint32_t>(entries - 2);
  return "";
}

uint32_t next_cluster(const Geometry &g, const uint8_t *fat, size_t fat_bytes, uint32_t c) {
  if (g.bits == 16) return 2u * uint64_t{c} + 1 < fat_bytes ? le16(fat + 2u * c) : 0xFFFF;
  if (g.bits == 32) return 4u * uint64_t{c} + 3 < fat_bytes ? le32(fat + 4u * c) & 0x0FFFFFFF : 0x0FFFFFFF;
  // Two FAT12 entries share three bytes: cluster 2 is the low 12 bits at offset 3, cluster 3 the
  // high 12 bits at offset 4.
  const uint64_t off = uint64_t{c} + c / 2;
  if (off + 1 >= fat_bytes) return 0xFFF;
  const uint16_t v = le16(fat + off);
  return (c & 1) ? v >> 4 : v & 0xFFF;
}

Chain follow_chain(const Geometry &g, const uint8_t *fat, size_t fat_bytes, uint32_t first, uint32_t limit,
                   std::vector<uint32_t> &out) {
  out.clear();
  std::unordered_set<uint32_t> seen;
  const uint32_t eoc = g.end_of_chain();
  // Whole is also the result when the limit cuts the chain short, or when first is already an end
  // mark and out stays empty. On the other results out keeps the clusters before the bad link.
  for (uint32_t c = first; c < eoc && out.size() < limit; c = next_cluster(g, fat, fat_bytes, c)) {
    if (!g.in_data(c)) return Chain::OutsideData;
    if (!seen.insert(c).second) return Chain::Loops;
    out.push_back(c);
  }
  return Chain::Whole;
}

std::vector<DirEntry> read_directory(const uint8_t *entries, size_t bytes, int bits) {
  std::vector<DirEntry> out;
  std::u16string lfn;  // the run's characters, 13 a slot
  int expect = 0;      // the next slot's number; 0 once the run is whole
  uint8_t checksum = 0;
  for (size_t off = 0; off + 32 <= bytes; off += 32) {
    const uint8_t *e = entries + off;
    if (e[0] == 0x00) break;
    if (e[0] == 0xE5) {
      lfn.clear();
      continue;
    }
    if (e[11] == 0x0F) {
      const int seq = e[0] & 0x1F;
      // Slots arrive last part first, so the first one sizes the whole name: 0x42 reserves 26
      // characters and fills 13 to 25, then slot 1 fills 0 to 12.
      if (e[0] & 0x40) {
        lfn.assign(13u * seq, u'\0');
        expect = seq;
        checksum = e[13];
      }
      // Clearing lfn leaves expect as it was, so the size test is what stops a later matching slot
      // from writing into an emptied string.
      if (seq < 1 || seq != expect || e[13] != checksum || lfn.size() < 13u * seq) {
        lfn.clear();
        continue;
      }
      for (int k = 0; k < 13; ++k) lfn[13 * (seq - 1) + k] = static_cast<char16_t>(le16(e + kLfnCharOffsets[k]));
      --expect;
      continue;
    }
    if (e[11] & 0x08) {  // volume label
      lfn.clear();
      continue;
    }
    DirEntry d;
    if (!lfn.empty() && expect == 0 && checksum == short_name_checksum(e)) {
      // A zero or 0xFFFF filler ends the name early; characters beyond ASCII each become '?'.
      for (char16_t c : lfn) {
        if (c == 0 || c == 0xFFFF) break;
        d.long_name += c < 0x80 ? static_cast<char>(c) : '?';
      }
    }
    lfn.clear();
    const std::string base = trimmed(e, 8), ext = trimmed(e + 8, 3);
    d.short_name = joined(base, ext);
    d.name = !d.long_name.empty() ? d.long_name
                                  : joined(e[12] & 0x08 ? lowered(base) : base, e[12] & 0x10 ? lowered(ext) : ext);
    d.attributes = e[11];
    d.first_cluster = le16(e + 26) | (bits == 32 ? static_cast<uint32_t>(le16(e + 20)) << 16 : 0u);
    d.size = le32(e + 28);
    // An empty extension adds no dot, so the padded dot entries compare equal here.
    if (d.name == "." || d.name == "..") continue;
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace sim::fat
