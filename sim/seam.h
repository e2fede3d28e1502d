// Where the firmware's register accesses meet the simulated board in the host build. The
// register proxy (firmware/board/lpc214x.h) calls read and write below, inline: with the
// address a constant, as every register name is, the compiler keeps only the case that
// address can take. The common accesses of a byte's transfer on SPI0 (the S0SPDR write,
// the S0SPSR poll, the S0SPDR read) are done here, on `hot`, with nothing to call; every
// other access goes to the board (sim/board.cpp), which settles the chain first.
//
// Plain C++ on <cstdint> only: every firmware unit of the host build reads it.
#pragma once

#include <cstdint>

#include "sim/chip/memory_map.h"

namespace sim::seam {

// What the byte's chain touches. One board runs at a time, so this is one static block; the
// board's clock and quiet span live here too (Board::now_, quiet_until_ and access_cycles_
// name these fields). Defined once, in board.cpp, outside the firmware's RAM.
struct Hot {
  uint64_t now = 0;          // the clock, in processor cycles
  uint64_t quiet_until = 0;  // Board::quiet_until_: until then a boundary only charges the access
  uint64_t access = 0;       // the cycles of one access
  // The chain (Board::spi_chain_ says what each state means) and, while it is not 0, the
  // part of SPI0 and of the SD card it stands for (Spi0::begin_chain loads it, Spi0::end_chain
  // hands it back): the running transfer's end and length, S0SPSR as the chain's status read
  // returns it, the last byte received (`data`) and the one before it, the chain's bytes.
  uint64_t done_at = 0;
  uint64_t byte_cycles = 0;
  // The card's side (with kCard): what SdCard::quick_byte does, on the card's
  // buffers: Give shifts out *give++, Take keeps each byte at *take++; `card_left` bytes each.
  const uint8_t *give = nullptr;
  uint8_t *take = nullptr;
  uint32_t status = 0;
  uint32_t bytes = 0;
  uint16_t card_left = 0;
  uint8_t chain = 0;
  uint8_t card = 0;  // SdCard::Quick
  uint8_t data = 0;
  uint8_t prev = 0;
};
extern Hot hot;

// Board::spi_chain_'s states and SdCard::Quick's, as numbers both sides share.
enum ChainState : uint8_t { kWrote = 1, kSaw = 2, kRead = 4, kCard = 8 };
enum : uint8_t { kNone = 0, kGive = 1, kTake = 2, kBusy = 3, kWait = 4 };

constexpr uint32_t kS0spsr = chip_map::kSpi0 + 0x04;
constexpr uint32_t kS0spdr = chip_map::kSpi0 + 0x08;
constexpr uint32_t kGpioPorts = 0x20;  // IOPIN, IOSET, IODIR, IOCLR of ports 0 and 1

}  // namespace sim::seam

// The board's side of the seam: the accesses the chain does not take (board.cpp).
extern "C" {
uint32_t sim_read_gpio(uint32_t addr);
uint32_t sim_read_apb(uint32_t addr);
void sim_write_spi0(uint32_t addr, uint32_t value);
void sim_write_gpio(uint32_t addr, uint32_t value);
void sim_write_apb(uint32_t addr, uint32_t value);
void sim_full_boundary();
}

namespace sim::seam {

// In a quiet span (nothing due before the access ends) the chain's reads are the general
// path's, for its state, with nothing to call: the SPIF wait moves the clock to the
// transfer's end, and the read of the byte received right after it clears SPIF.
[[gnu::always_inline]] inline uint32_t read(uint32_t addr) {
  Hot &h = hot;
  if (addr == kS0spsr) {
    if (h.chain & kWrote) {
      const uint64_t end = h.done_at + h.access;
      if (end < h.quiet_until) [[likely]] {
        h.now = end;
        h.chain ^= kWrote | kSaw;
        return h.status;
      }
    }
  } else if (addr == kS0spdr) {
    if (h.chain & kSaw) {
      const uint64_t t = h.now + h.access;
      if (t < h.quiet_until) [[likely]] {
        h.now = t;
        h.chain ^= kSaw | kRead;
        return h.data;
      }
    }
  } else if (addr - chip_map::kGpio < kGpioPorts) {
    return sim_read_gpio(addr);
  }
  return sim_read_apb(addr);
}

// The card chain's S0SPDR write, after its status read: the card's byte in one of its common
// states, the transfer's start, the clock. Anything else is the board's.
[[gnu::always_inline]] inline void write(uint32_t addr, uint32_t value) {
  Hot &h = hot;
  if (addr == kS0spdr && h.chain > (kCard | kWrote)) {  // kCard with kSaw or kRead
    uint8_t miso;
    if (h.card == kGive) {
      miso = *h.give++;
      if (--h.card_left == 0) h.card = kNone;  // the last byte changes the card's state
    } else if (h.card == kTake) {
      *h.take++ = static_cast<uint8_t>(value);
      if (--h.card_left == 0) h.card = kNone;  // the CRC bytes follow
      miso = 0xFF;
    } else if (h.card == kBusy) {
      miso = 0x00;
    } else if (h.card == kWait) {
      miso = 0xFF;
    } else {
      return sim_write_spi0(addr, value);
    }
    const uint64_t now = h.now;
    h.prev = h.data;  // S0SPDR's last byte, as the status read would have left it
    h.data = miso;
    h.done_at = now + h.byte_cycles;
    ++h.bytes;
    h.chain = kCard | kWrote;
    const uint64_t t = now + h.access;
    if (t < h.quiet_until) [[likely]] {
      h.now = t;
      return;
    }
    return sim_full_boundary();
  }
  if (addr - chip_map::kSpi0 < chip_map::kApbBlock) return sim_write_spi0(addr, value);
  if (addr - chip_map::kGpio < kGpioPorts) return sim_write_gpio(addr, value);
  return sim_write_apb(addr, value);
}

}  // namespace sim::seam
