// The SD card as a block device for USB mass storage: its own initialisation and
// uncached 512-byte block reads and writes over SPI0, chip select P0.7.
#pragma once

#include <stdint.h>

#include "usb/usb_types.h"

// Brings the card up and reads its capacity. Returns 0 when the card does not answer; the
// device then reports no medium.
BOOL BlockDevInit();
// Blocks of 512 bytes on the card; 0 when BlockDevInit failed.
uint32_t blockdev_blocks();
// Called now and then while a read waits for the card's data token, so that the caller can
// do other work in the card's access time.
typedef void blockdev_wait_fn();
BOOL blockdev_read(uint32_t block, uint8_t *buf, blockdev_wait_fn *while_waiting = nullptr);
BOOL blockdev_write(uint32_t block, const uint8_t *buf);
