#include "sim/trip/card_image.h"

#include <algorithm>
#include <set>

namespace sim {

namespace {
uint16_t le16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
bool looks_like_boot_sector(const uint8_t *b) {
  uint16_t bps = le16(b + 11);
  return b[510] == 0x55 && b[511] == 0xAA && bps == 512 && b[13] != 0 && b[16] != 0;
}
}  // namespace

uint64_t card_max_bytes(SdCardKind kind) {
  switch (kind) {
    case SdCardKind::Sdhc: return kSdhcMaxBytes;
    case SdCardKind::Sdxc: return kSdxcMaxBytes;
    default: return kCardMaxBytes;
  }
}

std::string card_size_problem(uint64_t bytes, SdCardKind kind) {
  const uint64_t max = card_max_bytes(kind);
  if (bytes >= kCardLayoutBytes && bytes <= max) return "";
  const std::string holds = kind == SdCardKind::Sdhc   ? "an SDHC card holds at most 32 GiB"
                            : kind == SdCardKind::Sdxc ? "an SDXC card is taken up to 1 TiB"
                                                       : "a standard-capacity card holds at most 2 GiB";
  return "a card of " + std::to_string(bytes) + " bytes does not fit; the layout needs " +
         std::to_string(kCardLayoutBytes) + " bytes (490 MiB) and " + holds;
}

CardImage::CardImage(const std::string &path) {
  file_ = std::fopen(path.c_str(), "rb");
  if (!file_) throw CardImageError(path + ": cannot open");
  std::fseek(file_, 0, SEEK_END);
  size_ = static_cast<uint64_t>(ftello(file_));
  try {
    parse();
  } catch (...) {
    std::fclose(file_);
    throw;
  }
}

CardImage::CardImage(std::vector<uint8_t> image) : img_(std::move(image)), size_(img_.size()) { parse(); }

CardImage::~CardImage() {
  if (file_) std::fclose(file_);
}

std::vector<uint8_t> CardImage::bytes(uint64_t offset, size_t n) const {
  if (offset > size_ || n > size_ - offset)
    throw CardImageError("read past the end of the image at byte " + std::to_string(offset));
  std::vector<uint8_t> out(n);
  if (!file_) {
    std::copy(img_.begin() + static_cast<ptrdiff_t>(offset), img_.begin() + static_cast<ptrdiff_t>(offset + n),
              out.begin());
  } else if (n) {
    fseeko(file_, static_cast<off_t>(offset), SEEK_SET);
    if (std::fread(out.data(), 1, n, file_) != n) throw CardImageError("read error at byte " + std::to_string(offset));
  }
  return out;
}

void CardImage::parse() {
  const auto mbr_sector = bytes(0, 512);
  const uint8_t *mbr = mbr_sector.data();
  if (looks_like_boot_sector(mbr)) {
    volume_ = 0;
  } else {
    if (mbr[510] != 0x55 || mbr[511] != 0xAA) throw CardImageError("no partition table and no boot sector");
    const uint8_t *e = mbr + 446;
    uint8_t type = e[4];
    if (type != 0x04 && type != 0x06 && type != 0x0E) throw CardImageError("first partition is not FAT16");
    volume_ = uint64_t{le32(e + 8)} * 512;
  }
  const auto boot = bytes(volume_, 512);
  const uint8_t *b = boot.data();
  if (!looks_like_boot_sector(b)) throw CardImageError("no FAT boot sector at the partition");
  uint32_t sectors_per_cluster = b[13];
  uint32_t reserved = le16(b + 14);
  uint32_t fats = b[16];
  root_entries_ = le16(b + 17);
  uint32_t total = le16(b + 19) ? le16(b + 19) : le32(b + 32);
  uint32_t fat_sectors = le16(b + 22);
  if (fat_sectors == 0 || reserved == 0) throw CardImageError("not a FAT16 volume");
  cluster_bytes_ = sectors_per_cluster * 512;
  fat_ = volume_ + uint64_t{reserved} * 512;
  root_dir_ = fat_ + uint64_t{fats} * fat_sectors * 512;
  uint32_t root_sectors = (root_entries_ * 32 + 511) / 512;
  data_ = root_dir_ + uint64_t{root_sectors} * 512;
  uint32_t meta = reserved + fats * fat_sectors + root_sectors;
  if (total <= meta) throw CardImageError("volume smaller than its metadata");
  clusters_ = (total - meta) / sectors_per_cluster;
  if (clusters_ > fat_sectors * 256 - 2) clusters_ = fat_sectors * 256 - 2;

  std::u16string lfn;
  int lfn_expect = 0;
  const auto dir = bytes(root_dir_, size_t{root_entries_} * 32);
  for (uint32_t i = 0; i < root_entries_; ++i) {
    const uint8_t *d = dir.data() + size_t{i} * 32;
    if (d[0] == 0x00) break;
    if (d[0] == 0xE5) {
      lfn.clear();
      continue;
    }
    if (d[11] == 0x0F) {
      int seq = d[0] & 0x1F;
      if (d[0] & 0x40) {
        lfn.assign(13 * seq, u'\0');
        lfn_expect = seq;
      }
      if (seq < 1 || seq != lfn_expect || lfn.size() < 13u * seq) {
        lfn.clear();
        continue;
      }
      static const int kPos[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
      for (int k = 0; k < 13; ++k) lfn[13 * (seq - 1) + k] = static_cast<char16_t>(le16(d + kPos[k]));
      --lfn_expect;
      continue;
    }
    if (d[11] & 0x08) {  // volume label
      lfn.clear();
      continue;
    }
    CardFile f;
    if (!lfn.empty() && lfn_expect == 0) {
      for (char16_t c : lfn) {
        if (c == 0 || c == 0xFFFF) break;
        f.name += c < 0x80 ? static_cast<char>(c) : '?';
      }
    } else {
      std::string base(reinterpret_cast<const char *>(d), 8), ext(reinterpret_cast<const char *>(d + 8), 3);
      while (!base.empty() && base.back() == ' ') base.pop_back();
      while (!ext.empty() && ext.back() == ' ') ext.pop_back();
      f.name = ext.empty() ? base : base + "." + ext;
    }
    lfn.clear();
    f.directory = d[11] & 0x10;
    f.first_cluster = le16(d + 26);
    f.size = le32(d + 28);
    if (f.name != "." && f.name != "..") root_.push_back(f);
  }
}

uint16_t CardImage::fat_entry(uint32_t cluster) const {
  if (cluster > clusters_ + 1) throw CardImageError("cluster " + std::to_string(cluster) + " outside the volume");
  return le16(bytes(fat_ + uint64_t{cluster} * 2, 2).data());
}

const CardFile *CardImage::find(const std::string &name) const {
  for (const auto &f : root_)
    if (f.name == name) return &f;
  return nullptr;
}

std::vector<uint8_t> CardImage::read(const CardFile &file) const {
  std::vector<uint8_t> out;
  out.reserve(file.size);
  uint32_t cluster = file.first_cluster;
  std::set<uint32_t> seen;
  while (out.size() < file.size) {
    if (cluster < 2 || cluster > clusters_ + 1)
      throw CardImageError(file.name + ": chain ends at " + std::to_string(out.size()) + " of " +
                           std::to_string(file.size) + " bytes");
    if (!seen.insert(cluster).second) throw CardImageError(file.name + ": chain loops");
    size_t n = std::min<size_t>(cluster_bytes_, file.size - out.size());
    auto piece = bytes(data_ + uint64_t{cluster - 2} * cluster_bytes_, n);
    out.insert(out.end(), piece.begin(), piece.end());
    cluster = fat_entry(cluster);
  }
  return out;
}

std::string CardImage::read_text(const std::string &name) const {
  const CardFile *f = find(name);
  if (!f) throw CardImageError("no file " + name + " in the root directory");
  auto bytes = read(*f);
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace sim
