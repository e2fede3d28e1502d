/*
 * Keeps the interrupt sources as bit masks, one bit a source, and updates them from register
 * writes and line changes. Changes that can let an interrupt through call board_.recheck(). The
 * slot controls are condensed into slot_of_, which the header's priority search reads, and the
 * enable and line paths share the time stamps behind the longest masked and held-off spans.
 */
#include "sim/chip/vic.h"

#include "sim/board.h"

namespace sim {

void Vic::reset() {
  // Line levels belong to the peripherals; they re-assert after their own reset if needed.
  raw_ = 0;
  soft_ = 0;
  select_ = 0;
  enable_ = 0;
  def_vect_addr_ = 0;
  for (auto &a : vect_addr_) a = 0;
  for (auto &c : vect_cntl_) c = 0;
  update_slots();
  depth_ = 0;
  current_ = 17;
  for (int i = 0; i < 32; ++i) held_since_[i] = masked_since_[i] = board_.now();
}

// Goes from slot 15 down so that the lowest slot overwrites the others: with 0x26 in slots 3 and
// 9, source 6 gets 9 first and ends with 3.
void Vic::update_slots() {
  for (auto &s : slot_of_) s = 16;
  for (int slot = 15; slot >= 0; --slot) {
    uint32_t c = vect_cntl_[slot];
    if (c & 0x20u) slot_of_[c & 0x1Fu] = static_cast<uint8_t>(slot);
  }
}

// enable_ must already hold the new mask. From 0b0110 to 0b0011, source 2 went off and source 0
// came on, while source 1 keeps its stamps.
void Vic::note_enable_change(uint32_t old_enable) {
  uint32_t now_off = old_enable & ~enable_;
  uint32_t now_on = enable_ & ~old_enable;
  Cycles t = board_.now();
  for (uint32_t bits = now_off; bits; bits &= bits - 1) {
    const int s = __builtin_ctz(bits);
    masked_since_[s] = t;
    if (line(s)) held_since_[s] = t;
  }
  for (uint32_t bits = now_on; bits; bits &= bits - 1) {
    const int s = __builtin_ctz(bits);
    enabled_at_[s] = t;
    Cycles span = t - masked_since_[s];
    if (span > longest_masked_[s]) longest_masked_[s] = span;
    if (line(s)) {
      Cycles held = t - held_since_[s];
      if (held > longest_held_off_[s]) longest_held_off_[s] = held;
    }
  }
}

void Vic::line_rose(int source) {
  raw_ |= 1u << source;
  board_.recheck();
  rose_at_[source] = board_.now();
  if (!((enable_ >> source) & 1u)) held_since_[source] = board_.now();
}

// The line is already low here, so a later enable would not count this hold; it has to be measured
// now.
void Vic::fell_while_masked(int source) {
  Cycles held = board_.now() - held_since_[source];
  if (held > longest_held_off_[source]) longest_held_off_[source] = held;
}

uint32_t Vic::read(uint32_t offset) {
  uint32_t raw = raw_ | soft_;
  switch (offset) {
    case 0x000: return raw & enable_ & ~select_;
    case 0x004: return raw & enable_ & select_;
    case 0x008: return raw;
    case 0x00C: return select_;
    case 0x010: return enable_;
    case 0x018: return soft_;
    case 0x020: return 0;
    default: break;
  }
  if (offset >= 0x200 && offset < 0x240) return vect_cntl_[(offset - 0x200) / 4];
  // Vector address registers hold host pointers; a 32-bit read sees their low half.
  return static_cast<uint32_t>(read_ptr(offset));
}

void Vic::write(uint32_t offset, uint32_t value) {
  uint32_t old = enable_;
  switch (offset) {
    case 0x00C: select_ = value; board_.recheck(); return;
    case 0x010: enable_ |= value; note_enable_change(old); board_.recheck(); return;
    // Taking sources away cannot let a new interrupt through, so no recheck is needed.
    case 0x014: enable_ &= ~value; note_enable_change(old); return;
    case 0x018: soft_ |= value; board_.recheck(); return;
    case 0x01C: soft_ &= ~value; return;
    case 0x020: return;
    default: break;
  }
  if (offset >= 0x200 && offset < 0x240) {
    vect_cntl_[(offset - 0x200) / 4] = value & 0x3Fu;
    // irq_pending() looks priorities up in slot_of_, so the table is rebuilt before the recheck.
    update_slots();
    board_.recheck();
    return;
  }
  write_ptr(offset, value);
}

uintptr_t Vic::read_other_ptr(uint32_t offset) const {
  if (offset == 0x034) return def_vect_addr_;
  if (offset >= 0x100 && offset < 0x140) return vect_addr_[(offset - 0x100) / 4];
  return 0;
}

void Vic::write_other_ptr(uint32_t offset, uintptr_t value) {
  if (offset == 0x034) {
    def_vect_addr_ = value;
    return;
  }
  if (offset >= 0x100 && offset < 0x140) vect_addr_[(offset - 0x100) / 4] = value;
}

void Vic::recheck() { board_.recheck(); }

}  // namespace sim
