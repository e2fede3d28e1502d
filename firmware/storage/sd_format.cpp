// Fixed layout, in 512-byte sectors: partition sector 0; one FAT16 partition from sector 1024
// to 1 003 519 (cylinder/head/sector values for 32 heads and 32 sectors a track); 22 reserved
// sectors, two FATs of 245 sectors, 512 root entries, 16-sector clusters 2 to 62 623.
#include "storage/sd_format.h"

#include <string.h>

#include "storage/sd_raw.h"

namespace {

constexpr uint32_t kSector = 512;
constexpr uint32_t kPartitionFirst = 1024;
constexpr uint32_t kPartitionSectors = 1002496;
constexpr uint16_t kReserved = 22;
constexpr uint16_t kFatSectors = 245;
constexpr uint32_t kFat1 = kPartitionFirst + kReserved;  // 1046
constexpr uint32_t kFat2 = kFat1 + kFatSectors;          // 1291
constexpr uint32_t kRoot = kFat2 + kFatSectors;          // 1536
// The root directory (32 sectors) and the first 213 data sectors are cleared too.
constexpr uint32_t kClearedEnd = kRoot + kFatSectors;    // 1781

void put16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

void put32(uint8_t *p, uint32_t v) {
  put16(p, static_cast<uint16_t>(v));
  put16(p + 2, static_cast<uint16_t>(v >> 16));
}

// The cache keeps a write's last block; the sync before each write puts the previous one on
// the card.
void write_sector(uint32_t sector, const uint8_t *buffer) {
  sd_raw_sync();
  sd_raw_write(sector * kSector, buffer, kSector);
}

}  // namespace

char format_card(char make_sure) {
  if (static_cast<uint8_t>(make_sure) != FORMAT_CARD_GUARD) return 0;

  uint8_t my_buff[512];
  memset(my_buff, 0, sizeof(my_buff));

  sd_raw_init();

  // Old partition sector and boot sector first: a format cut short leaves no volume that
  // looks valid over half-cleared tables.
  write_sector(0, my_buff);
  write_sector(kPartitionFirst, my_buff);

  // Both FAT copies: every cluster free, entry 0 the media descriptor 0xF8 widened to
  // 0xFFF8, entry 1 0xFFFF (clean shutdown, no disk error).
  for (uint32_t fat = kFat1; fat < kRoot; fat += kFatSectors) {
    put16(my_buff + 0, 0xFFF8);
    put16(my_buff + 2, 0xFFFF);
    write_sector(fat, my_buff);
    memset(my_buff, 0, 4);
    for (uint32_t s = fat + 1; s < fat + kFatSectors; ++s) write_sector(s, my_buff);
  }

  for (uint32_t s = kRoot; s < kClearedEnd; ++s) write_sector(s, my_buff);

  // Partition entry 0 (bytes 446 to 461).
  uint8_t *entry = my_buff + 446;
  entry[0] = 0x00;  // not bootable
  entry[1] = 0x00;  // first: head 0
  entry[2] = 0x01;  //        sector 1, cylinder bits 9-8 = 0
  entry[3] = 0x01;  //        cylinder 1
  entry[4] = 0x06;  // FAT16
  entry[5] = 0x1F;  // last: head 31
  entry[6] = 0xE0;  //       sector 32, cylinder bits 9-8 = 3
  entry[7] = 0xD3;  //       cylinder 979
  put32(entry + 8, kPartitionFirst);
  put32(entry + 12, kPartitionSectors);
  my_buff[510] = 0x55;
  my_buff[511] = 0xAA;
  write_sector(0, my_buff);
  sd_raw_sync();

  // Boot sector, over the same buffer: it keeps the partition entry bytes.
  my_buff[0] = 0xEB;  // jump to itself, then a no-operation
  my_buff[1] = 0xFE;
  my_buff[2] = 0x90;
  put16(my_buff + 11, kSector);
  my_buff[13] = 16;  // sectors per cluster
  put16(my_buff + 14, kReserved);
  my_buff[16] = 2;  // FAT copies
  put16(my_buff + 17, 512);  // root entries
  put16(my_buff + 19, 0);    // the 32-bit sector count applies
  my_buff[21] = 0xF8;        // media: fixed disk
  put16(my_buff + 22, kFatSectors);
  put16(my_buff + 24, 32);  // sectors per track
  put16(my_buff + 26, 32);  // heads
  put32(my_buff + 28, kPartitionFirst);
  put32(my_buff + 32, kPartitionSectors);
  my_buff[36] = 0;     // drive number
  my_buff[37] = 0;
  my_buff[38] = 0x29;  // extended boot signature
  put32(my_buff + 39, 0);  // volume serial number
  // A volume without a label carries "NO NAME" padded with spaces, as FAT tools expect.
  memcpy(my_buff + 43, "NO NAME    ", 11);
  memcpy(my_buff + 54, "FAT16   ", 8);
  write_sector(kPartitionFirst, my_buff);
  sd_raw_sync();

  return FORMAT_CARD_DONE;
}
