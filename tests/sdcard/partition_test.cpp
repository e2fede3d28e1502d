// Partition table entries over a small in-memory device.
#include <gtest/gtest.h>

#include <cstring>

#include "sim/board.h"
#include "storage/partition.h"

namespace {

// The device: one 512-byte first sector; every read is counted, any read can be made to fail.
uint8_t sector0[512];
// Incremented by dev_read and set back to 0 before each counted case, so a test can tell a refusal
// made without touching the device from one made after reading the table.
int reads = 0;
bool fail_reads = false;

uint8_t dev_read(uint32_t offset, uint8_t *buffer, uint16_t length) {
  // Counted before the failure check, so a refused read counts too: the "read fails" case expects
  // 1.
  ++reads;
  if (fail_reads || offset + length > sizeof sector0) return 0;
  std::memcpy(buffer, sector0 + offset, length);
  return 1;
}
// Always fails, yet the opens below succeed with it: opening stores this callback in the handle
// and reads the entry through dev_read alone.
uint8_t dev_read_interval(uint32_t, uint8_t *, uint16_t, uint16_t, device_read_callback_t, void *) {
  return 0;
}
uint8_t dev_write(uint32_t, const uint8_t *, uint16_t) { return 0; }

// Fills table entry i, 16 bytes each from byte 446, so entry 3 covers 494 to 509. First sector and
// count go in low byte first: 1002496 (0x0F4C00) becomes 00 4C 0F 00. The 55 AA signature is not
// written; opening works without it.
void set_entry(int i, uint8_t type, uint32_t first, uint32_t count) {
  uint8_t *e = sector0 + 446 + 16 * i;
  std::memset(e, 0, 16);
  e[0] = 0x80;  // boot flag: ignored
  e[4] = type;
  for (int b = 0; b < 4; ++b) {
    e[8 + b] = static_cast<uint8_t>(first >> (8 * b));
    e[12 + b] = static_cast<uint8_t>(count >> (8 * b));
  }
}

class PartitionTest : public ::testing::Test {
 protected:
  // The device is global and outlives each fixture, so every test starts by blanking it.
  PartitionTest() {
    std::memset(sector0, 0, sizeof sector0);
    reads = 0;
    fail_reads = false;
  }
  // The handle comes from the simulated chip's heap: run on its CPU.
  partition_struct *open(int8_t index, device_write_t write = dev_write,
                         device_read_t read = dev_read,
                         device_read_interval_t interval = dev_read_interval) {
    partition_struct *p = nullptr;
    EXPECT_TRUE(board_.call([&] { p = partition_open(read, interval, write, index); }));
    return p;
  }
  uint8_t close(partition_struct *p) {
    // Neither of the results the tests expect (0 or 1), so a close that never ran cannot pass for
    // one.
    uint8_t r = 9;
    EXPECT_TRUE(board_.call([&] { r = partition_close(p); }));
    return r;
  }
  sim::Board board_;
};

TEST_F(PartitionTest, OpensAnyNonEmptyEntry) {
  struct Case {
    const char *legend;
    int8_t index;
    uint8_t type;
    uint32_t first, count;
  };
  // The values with four different bytes would expose a swapped byte order. First sector
  // 0xFFFFFFFF with count 1 ends beyond 32 bits and is still taken: the fields are copied without
  // a range check.
  const Case cases[] = {
      {"FAT16 at sector 1024 (bytes 00 04 00 00)", 0, 0x06, 1024, 1002496},
      {"FAT32 type taken as it is", 1, 0x0B, 63, 0x12345678},
      {"any other nonzero type", 2, 0x83, 0xFFFFFFFF, 1},
      {"last entry", 3, 0x01, 0x01020304, 0xA0B0C0D0},
  };
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.legend);
    set_entry(tc.index, tc.type, tc.first, tc.count);
    partition_struct *p = open(tc.index);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->type, tc.type);
    EXPECT_EQ(p->offset, tc.first);
    EXPECT_EQ(p->length, tc.count);
    EXPECT_EQ(p->device_read, &dev_read);
    EXPECT_EQ(p->device_read_interval, &dev_read_interval);
    EXPECT_EQ(p->device_write, &dev_write);
    EXPECT_EQ(close(p), 1);
  }
}

TEST_F(PartitionTest, RefusalsAndTheWholeDevice) {
  set_entry(0, 0x06, 1024, 1002496);
  set_entry(1, 0x00, 2048, 100);  // empty entry with stale fields

  struct Case {
    const char *legend;
    int8_t index;
    device_read_t read;
    device_read_interval_t interval;
    bool fail;
    // 0 where the arguments alone decide, 1 where the entry had to be fetched first.
    int reads;  // device reads expected
  };
  const Case null_cases[] = {
      {"empty entry (type 0)", 1, dev_read, dev_read_interval, false, 1},
      {"index 4", 4, dev_read, dev_read_interval, false, 0},
      {"index 127", 127, dev_read, dev_read_interval, false, 0},
      {"null read callback", 0, nullptr, dev_read_interval, false, 0},
      {"null interval callback", 0, dev_read, nullptr, false, 0},
      {"read fails", 0, dev_read, dev_read_interval, true, 1},
  };
  for (const auto &tc : null_cases) {
    SCOPED_TRACE(tc.legend);
    reads = 0;
    fail_reads = tc.fail;
    EXPECT_EQ(open(tc.index, dev_write, tc.read, tc.interval), nullptr);
    EXPECT_EQ(reads, tc.reads);
  }
  // The last case left this set, and the next open has to read entry 0.
  fail_reads = false;

  // A null write callback still opens: a read-only partition.
  partition_struct *ro = open(0, nullptr);
  ASSERT_NE(ro, nullptr);
  EXPECT_EQ(ro->device_write, nullptr);
  EXPECT_EQ(close(ro), 1);

  // Any negative index is the whole device, read nowhere, also without a table.
  std::memset(sector0, 0, sizeof sector0);
  // With the table blank, index 0 would be refused as empty, so success here shows that no entry
  // is consulted.
  for (int8_t index : {int8_t{-1}, int8_t{-128}}) {
    reads = 0;
    partition_struct *whole = open(index);
    ASSERT_NE(whole, nullptr);
    EXPECT_EQ(whole->type, 0xFF);
    EXPECT_EQ(whole->offset, 0u);
    EXPECT_EQ(whole->length, 0u);
    EXPECT_EQ(reads, 0);
    EXPECT_EQ(close(whole), 1);
  }

  EXPECT_EQ(close(nullptr), 0);
}

}  // namespace
