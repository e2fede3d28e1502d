// A read-only look at a FAT16 card image from the PC's side, written independently of the
// firmware's storage code so that tests can hold one against the other: the partition table
// (first entry, or a volume without a table), the boot sector, the root directory with its
// long names, and a file's bytes along its cluster chain (the FAT read by sim/devices/fat_view.h,
// which UsbHost's copy uses too). Every on-disk value is
// range-checked; a damaged image gives a CardImageError, never a read out of bounds.
#pragma once

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/devices/fat_view.h"
#include "sim/devices/sd_card.h"

namespace sim {

// The firmware's formatter lays out 1 003 520 sectors (490 MiB, the partition's last sector
// + 1), a FAT16 volume in the first partition, whatever the card's size. A standard-capacity
// card (CSD version 1) holds at most 2 GiB, an SDHC card 32 GiB; SDXC cards are taken up to
// 1 TiB (a sparse image; the model allows 2 TiB).
inline constexpr uint64_t kCardLayoutBytes = uint64_t{1003520} * 512;
inline constexpr uint64_t kCardMaxBytes = uint64_t{2} << 30;
inline constexpr uint64_t kSdhcMaxBytes = uint64_t{32} << 30;
inline constexpr uint64_t kSdxcMaxBytes = uint64_t{1} << 40;
uint64_t card_max_bytes(SdCardKind kind);
// Why a card of `bytes` of that kind cannot be formatted, or empty when it can.
std::string card_size_problem(uint64_t bytes, SdCardKind kind = SdCardKind::SdscV1);

class CardImageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct CardFile {
  std::string name;        // the long name if there is one, else NAME.EXT
  uint32_t size = 0;
  uint16_t first_cluster = 0;
  bool directory = false;
};

class CardImage {
 public:
  // Reads the image file on demand (a card image is hundreds of MiB, mostly empty).
  explicit CardImage(const std::string &path);
  explicit CardImage(std::vector<uint8_t> bytes);
  ~CardImage();
  CardImage(const CardImage &) = delete;
  CardImage &operator=(const CardImage &) = delete;

  const std::vector<CardFile> &root() const { return root_; }
  const CardFile *find(const std::string &name) const;
  // The file's bytes, its recorded size, along its chain. Throws on a chain that ends early,
  // loops or leaves the volume.
  std::vector<uint8_t> read(const CardFile &file) const;
  std::string read_text(const std::string &name) const;

  uint32_t cluster_bytes() const { return geometry_.cluster_bytes(); }
  uint16_t fat_entry(uint32_t cluster) const;
  uint32_t cluster_count() const { return geometry_.clusters; }
  // Byte offsets on the card: the first FAT and the end of the last FAT copy.
  uint64_t fat_begin() const { return fat_; }
  uint64_t fat_end() const { return root_dir_; }

 private:
  void parse();
  std::vector<uint8_t> bytes(uint64_t offset, size_t n) const;

  std::vector<uint8_t> img_;  // an image held in memory, or
  std::FILE *file_ = nullptr; // one read from its file
  uint64_t size_ = 0;
  fat::Geometry geometry_;
  uint64_t volume_ = 0;      // byte offset of the boot sector
  uint64_t fat_ = 0;         // byte offset of the first FAT
  uint64_t root_dir_ = 0;
  uint64_t data_ = 0;        // byte offset of cluster 2
  std::vector<uint8_t> fat_bytes_;  // the first FAT's entries of the volume's clusters
  std::vector<CardFile> root_;
};

}  // namespace sim
