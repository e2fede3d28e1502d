// A fresh partition table with one FAT16 partition and an empty FAT16 volume on the SD card.
// The layout is fixed (it needs a card of at least 1 003 520 sectors); the card's size is not
// read.
#pragma once

#include <stdint.h>

// The value `make_sure` must carry in its low eight bits, so that a stray call formats
// nothing.
constexpr uint8_t FORMAT_CARD_GUARD = 0xA5;
// What format_card returns when it ran.
constexpr char FORMAT_CARD_DONE = 0x55;

// Initialises the card (sd_raw_init) and writes the partition sector, both FAT copies (free,
// with their two reserved entries), the root directory and the boot sector. Returns 0x55,
// or 0 without touching the card when the low eight bits of `make_sure` differ from
// FORMAT_CARD_GUARD. Card errors are not reported.
char format_card(char make_sure);
