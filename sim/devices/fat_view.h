// The PC's reading of a FAT volume, shared by the simulated PC's copy (UsbHost, sectors over
// USB) and CardImage (an image file): the geometry from a boot sector, the next cluster from
// FAT bytes, and a directory's entries by name. Pure functions over bytes the caller read;
// written independently of the firmware's storage code so that each can be held against the
// other. Every on-disk value is range-checked: bad bytes give a reason or an end, never a
// read out of bounds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sim::fat {

struct Geometry {
  int bits = 0;  // 12, 16 or 32
  uint32_t sectors_per_cluster = 0;
  uint32_t reserved = 0;      // sectors before the first FAT
  uint32_t fats = 0;
  uint32_t fat_sectors = 0;   // one copy
  uint32_t root_entries = 0;  // FAT12/16; 0 on FAT32
  uint32_t root_sectors = 0;  // rounded up to whole sectors
  uint32_t root_cluster = 0;  // FAT32
  uint32_t total_sectors = 0;
  uint32_t clusters = 0;      // data clusters 2 .. clusters + 1, at most what the FAT holds

  // Sector numbers from the volume's start.
  uint32_t fat_start() const { return reserved; }
  uint32_t root_start() const { return reserved + fats * fat_sectors; }
  uint32_t data_start() const { return root_start() + root_sectors; }
  uint32_t cluster_bytes() const { return sectors_per_cluster * 512; }
  // A FAT entry at or above this ends a chain.
  uint32_t end_of_chain() const { return bits == 12 ? 0xFF8 : bits == 16 ? 0xFFF8 : 0x0FFFFFF8; }
  bool in_data(uint32_t cluster) const { return cluster >= 2 && cluster - 2 < clusters; }
};

// The geometry of the volume whose boot sector is `boot` (512 bytes) with `sectors` sectors
// of the disk from the boot sector on; an empty string, or why the volume is refused. The
// type follows from the FAT size field (0: FAT32) and else from the cluster count, as PCs
// read it.
std::string read_boot_sector(const uint8_t *boot, uint64_t sectors, Geometry &out);

// The FAT's entry for `cluster`, from the first `fat_bytes` of a FAT copy; an end of chain
// when the entry lies past them.
uint32_t next_cluster(const Geometry &g, const uint8_t *fat, size_t fat_bytes, uint32_t cluster);

enum class Chain { Whole, OutsideData, Loops };
// The first `limit` clusters of the chain from `first` (fewer when it ends sooner), stopping
// at a link outside the data area or back to a cluster already in it.
Chain follow_chain(const Geometry &g, const uint8_t *fat, size_t fat_bytes, uint32_t first, uint32_t limit,
                   std::vector<uint32_t> &out);

struct DirEntry {
  std::string name;        // what a PC shows: the long name, else the short name in the case
                           // byte 12 asks for (bit 3 a lower-case base, bit 4 extension)
  std::string long_name;   // empty unless a whole run of long-name slots precedes the entry
  std::string short_name;  // NAME.EXT as stored
  uint8_t attributes = 0;
  uint32_t first_cluster = 0;
  uint32_t size = 0;

  bool directory() const { return attributes & 0x10; }
};

// The files and sub-directories of a run of 32-byte entries, in order, up to the first
// never-used one; no deleted entries, volume labels, "." or "..". Long names count only as a
// run from its last slot (0x40) down to 1 with the short entry's checksum in every slot;
// other slots are orphans and dropped, as PCs drop them. `bits` 32 takes the first cluster's
// high word.
std::vector<DirEntry> read_directory(const uint8_t *entries, size_t bytes, int bits);

}  // namespace sim::fat
