// Vectored interrupt controller (UM10139 ch. 5): 32 level-sensitive source lines, IRQ or
// FIQ by VICIntSelect, sixteen vectored slots in priority order (slot 0 highest) and the
// default vector. Reading VICVectAddr starts service of the slot it returns: that slot and
// every lower one are held off until VICVectAddr is written; higher slots still nest.
#pragma once

#include <cstdint>

#include "sim/clock.h"
#include "sim/peripheral.h"

namespace sim {

class Vic : public Peripheral {
 public:
  explicit Vic(Board &board) : Peripheral(board) { reset(); }

  uint32_t read(uint32_t offset) override;
  void write(uint32_t offset, uint32_t value) override;
  void reset() override;
  // VICVectAddr inline (every interrupt entry reads it, every handler writes it), the rest
  // out of line.
  uintptr_t read_ptr(uint32_t offset) {
    if (offset == 0x030) [[likely]] {
      // Reading the vector address starts service of the highest pending slot.
      const int p = highest_pending();
      if (p < 0 || p >= current_) return def_vect_addr_;
      in_service_[depth_++] = p;
      current_ = p;
      return p < 16 ? vect_addr_[p] : def_vect_addr_;
    }
    return read_other_ptr(offset);
  }
  void write_ptr(uint32_t offset, uintptr_t value) {
    if (offset == 0x030) [[likely]] {
      // Any write ends service of the innermost slot: a slot held off may now be taken.
      // When none is, the quiet span stands (whatever could present already rechecked).
      if (depth_ > 0) --depth_;
      current_ = depth_ > 0 ? in_service_[depth_ - 1] : 17;
      if (presents()) recheck();
      return;
    }
    write_other_ptr(offset, value);
  }

  // Peripheral side: the level of a source line.
  void set_line(int source, bool asserted) {
    const uint32_t bit = 1u << source;
    if (((raw_ & bit) != 0) == asserted) return;
    if (asserted) return line_rose(source);
    // A fall needs no recheck: nothing it ends can be taken.
    raw_ &= ~bit;
    if (!(enable_ & bit)) [[unlikely]]
      fell_while_masked(source);
  }
  bool line(int source) const { return (raw_ >> source) & 1u; }
  // When a source's line last rose (its latency to the handler is measured from there).
  Cycles line_rose_at(int source) const { return rose_at_[source]; }
  // When a source was last enabled.
  Cycles enabled_at(int source) const { return enabled_at_[source]; }

  // CPU side.
  bool irq_pending() const {  // an IRQ would be taken now (priority rules applied)
    const uint32_t status = (raw_ | soft_) & enable_ & ~select_;
    if (!status) return false;
    // With none in service every priority (the default vector's too) is taken: no search.
    if (current_ > 16) return true;
    return highest_of(status) < current_;
  }
  bool fiq_pending() const { return (raw_ & enable_ & select_) != 0; }
  bool fiq_enabled() const { return (enable_ & select_) != 0; }  // any source that could raise it
  bool any_enabled_pending() const { return ((raw_ | soft_) & enable_) != 0; }  // wakes an idle CPU
  // The core would take an exception now: a FIQ, or an IRQ the priority rules let through.
  // What can make this true calls board.recheck(): a line rising, an enable, a software
  // interrupt, IntSelect, a slot's control, the end of a slot's service.
  bool presents() const { return fiq_pending() || irq_pending(); }
  uint32_t enabled() const { return enable_; }
  int in_service_depth() const { return depth_; }
  // The source of the innermost slot in service, -1 for none or the default vector.
  int in_service_source() const {
    if (current_ >= 16) return -1;
    return static_cast<int>(vect_cntl_[current_] & 0x1Fu);
  }

  // Longest disable-to-enable span of a source, and the longest a source was asserted
  // while disabled before it was enabled again (how long its handler was held off).
  Cycles longest_masked(int source) const { return longest_masked_[source]; }
  Cycles longest_held_off(int source) const { return longest_held_off_[source]; }
  // Starts both figures afresh (a harness leaving out a phase it does not want measured).
  void clear_longest() {
    for (int i = 0; i < 32; ++i) longest_masked_[i] = longest_held_off_[i] = 0;
  }

 private:
  // Priority 0..15 slot, 16 default, -1 none: the lowest enabled slot whose source is
  // pending, from each source's lowest slot (the slots' controls change rarely; the
  // question comes after every access that ends a quiet span).
  int highest_pending() const {
    const uint32_t status = (raw_ | soft_) & enable_ & ~select_;
    return status ? highest_of(status) : -1;
  }
  // The highest priority among the pending sources of a non-empty `status`.
  int highest_of(uint32_t status) const {
    int best = 16;  // non-vectored IRQ: the default vector
    do {
      const int s = slot_of_[__builtin_ctz(status)];
      if (s < best) best = s;
      status &= status - 1;
    } while (status);
    return best;
  }
  uintptr_t read_other_ptr(uint32_t offset) const;
  void write_other_ptr(uint32_t offset, uintptr_t value);
  [[gnu::noinline]] void recheck();  // board_.recheck(), where the board is known
  [[gnu::noinline]] void line_rose(int source);
  [[gnu::noinline]] void fell_while_masked(int source);
  void update_slots();
  void note_enable_change(uint32_t old_enable);

  uint32_t raw_ = 0, soft_ = 0, select_ = 0, enable_ = 0;
  uintptr_t vect_addr_[16] = {};
  uint32_t vect_cntl_[16] = {};
  uint8_t slot_of_[32] = {};  // each source's lowest enabled vectored slot, 16 for none
  uintptr_t def_vect_addr_ = 0;
  // The priorities in service, innermost last: each nested one is higher (a lower number)
  // than the one it interrupted, so at most the sixteen slots and the default vector.
  int in_service_[17] = {};
  int depth_ = 0;
  int current_ = 17;  // the innermost priority in service, 17 for none
  Cycles masked_since_[32] = {};
  Cycles rose_at_[32] = {};
  Cycles enabled_at_[32] = {};
  Cycles held_since_[32] = {};
  Cycles longest_masked_[32] = {};
  Cycles longest_held_off_[32] = {};
};

}  // namespace sim
