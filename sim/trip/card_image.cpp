/*
 * Reads files from the root directory of a FAT16 card image, held in a file or in memory, and
 * checks card sizes against each kind's limits. Both constructors end in parse, which finds the
 * volume, checks its boot sector and keeps the FAT and the root directory's entries. File contents
 * are fetched only when read follows a cluster chain, and every access to the image goes through
 * bytes, which checks the range. An image that cannot be used is reported by throwing
 * CardImageError.
 */
#include "sim/trip/card_image.h"

#include <algorithm>

namespace sim {

namespace {
// Low byte first: the bytes 0x00 0x02 give 0x0200, or 512.
uint16_t le16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
// Whether block 0 holds a volume rather than a partition table.
bool looks_like_boot_sector(const uint8_t *b) {
  // A partition table ends in the same 0x55 0xAA, so the signature alone cannot decide. Bytes per
  // sector, sectors per cluster (byte 13) and the number of FATs (byte 16) must make sense too.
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
  // An empty string means that the size fits; both limits are themselves allowed.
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
  // The destructor does not run when a constructor throws, so the file has to be closed here.
  try {
    parse();
  } catch (...) {
    std::fclose(file_);
    throw;
  }
}

// The size comes from img_, as `image` has been moved from; this needs img_ to be declared before
// size_.
CardImage::CardImage(std::vector<uint8_t> image) : img_(std::move(image)), size_(img_.size()) { parse(); }

CardImage::~CardImage() {
  if (file_) std::fclose(file_);
}

std::vector<uint8_t> CardImage::bytes(uint64_t offset, size_t n) const {
  // Compared by subtraction, since offset + n could wrap. With a size of 1000, an offset of 900
  // and n of 200, 200 > 100 throws.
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
    // The first of the table's 16-byte entries, and the only one looked at. Its start sector is at
    // byte 8: sector 2048 puts the volume at byte 1048576.
    const uint8_t *e = mbr + 446;
    uint8_t type = e[4];
    if (type != 0x04 && type != 0x06 && type != 0x0E) throw CardImageError("first partition is not FAT16");
    volume_ = uint64_t{le32(e + 8)} * 512;
  }
  const auto boot = bytes(volume_, 512);
  // The read above has thrown if the volume starts past the end, so size_ - volume_ cannot wrap.
  std::string problem = fat::read_boot_sector(boot.data(), (size_ - volume_) / 512, geometry_);
  if (problem.empty() && geometry_.bits != 16) problem = "not a FAT16 volume";
  if (!problem.empty()) throw CardImageError(problem);
  const fat::Geometry &g = geometry_;
  fat_ = volume_ + uint64_t{g.fat_start()} * 512;
  root_dir_ = volume_ + uint64_t{g.root_start()} * 512;
  data_ = volume_ + uint64_t{g.data_start()} * 512;
  // Two bytes an entry, and two entries more than there are clusters, as cluster numbers start at
  // 2: 100 clusters take 204 bytes.
  fat_bytes_ = bytes(fat_, (size_t{g.clusters} + 2) * 2);

  const auto dir = bytes(root_dir_, size_t{g.root_entries} * 32);
  for (const fat::DirEntry &e : fat::read_directory(dir.data(), dir.size(), g.bits)) {
    CardFile f;
    // A short name as stored: upper case, whatever its case flags say.
    f.name = e.long_name.empty() ? e.short_name : e.long_name;
    f.directory = e.directory();
    f.first_cluster = static_cast<uint16_t>(e.first_cluster);
    f.size = e.size;
    root_.push_back(f);
  }
}

uint16_t CardImage::fat_entry(uint32_t cluster) const {
  // With 100 clusters the highest number is 101.
  if (cluster > geometry_.clusters + 1)
    throw CardImageError("cluster " + std::to_string(cluster) + " outside the volume");
  return static_cast<uint16_t>(fat::next_cluster(geometry_, fat_bytes_.data(), fat_bytes_.size(), cluster));
}

// The match is exact, case included, and directories match too. The pointer is into root_, so it
// must not outlive the image.
const CardFile *CardImage::find(const std::string &name) const {
  for (const auto &f : root_)
    if (f.name == name) return &f;
  return nullptr;
}

std::vector<uint8_t> CardImage::read(const CardFile &file) const {
  const uint32_t cluster_bytes = geometry_.cluster_bytes();
  // Rounds up: 5000 bytes in clusters of 4096 need 2, and an empty file needs none. The sum is 64
  // bits wide so that a size near 4 GiB does not wrap.
  const uint32_t needed = static_cast<uint32_t>((uint64_t{file.size} + cluster_bytes - 1) / cluster_bytes);
  std::vector<uint32_t> chain;
  const fat::Chain end =
      fat::follow_chain(geometry_, fat_bytes_.data(), fat_bytes_.size(), file.first_cluster, needed, chain);
  if (end == fat::Chain::Loops) throw CardImageError(file.name + ": chain loops");
  if (chain.size() < needed)
    throw CardImageError(file.name + ": chain ends at " + std::to_string(uint64_t{chain.size()} * cluster_bytes) +
                         " of " + std::to_string(file.size) + " bytes");
  std::vector<uint8_t> out;
  out.reserve(file.size);
  for (uint32_t cluster : chain) {
    // The last cluster gives only what is left: 5000 bytes come as 4096 and then 904.
    const size_t n = std::min<size_t>(cluster_bytes, file.size - out.size());
    auto piece = bytes(data_ + uint64_t{cluster - 2} * cluster_bytes, n);
    out.insert(out.end(), piece.begin(), piece.end());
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
