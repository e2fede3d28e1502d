// Master boot record partition table: four 16-byte entries from byte 446 of the first sector.
#include "storage/partition.h"

#include <stdlib.h>
#include <string.h>

namespace {

constexpr uint32_t kTableOffset = 446;
constexpr uint32_t kEntrySize = 16;

uint32_t read_le32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

struct partition_struct *partition_open(device_read_t device_read,
                                        device_read_interval_t device_read_interval,
                                        device_write_t device_write, int8_t index0) {
  if (!device_read || !device_read_interval) return nullptr;
  if (index0 > 3) return nullptr;

  uint8_t entry[kEntrySize];
  if (index0 >= 0) {
    if (!device_read(kTableOffset + kEntrySize * static_cast<uint32_t>(index0), entry,
                     kEntrySize))
      return nullptr;
    // Type 0 marks an empty entry; any other type is opened, FAT or not.
    if (entry[4] == 0x00) return nullptr;
  }

  auto *partition = static_cast<struct partition_struct *>(malloc(sizeof(struct partition_struct)));
  if (!partition) return nullptr;
  memset(partition, 0, sizeof(*partition));
  partition->device_read = device_read;
  partition->device_read_interval = device_read_interval;
  partition->device_write = device_write;

  if (index0 < 0) {
    // The whole device: its first sector is the volume's boot sector.
    partition->type = 0xFF;
  } else {
    partition->type = entry[4];
    partition->offset = read_le32(entry + 8);
    partition->length = read_le32(entry + 12);
  }
  return partition;
}

uint8_t partition_close(struct partition_struct *partition) {
  if (!partition) return 0;
  free(partition);
  return 1;
}
