// Vectored interrupt controller (UM10139 ch. 5): 32 level-sensitive source lines, IRQ or
// FIQ by VICIntSelect, sixteen vectored slots in priority order (slot 0 highest) and the
// default vector. Reading VICVectAddr starts service of the slot it returns: that slot and
// every lower one are held off until VICVectAddr is written; higher slots still nest.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/clock.h"
#include "sim/peripheral.h"

namespace sim {

class Vic : public Peripheral {
 public:
  explicit Vic(Board &board) : Peripheral(board) { reset(); }

  uint32_t read(uint32_t offset) override;
  void write(uint32_t offset, uint32_t value) override;
  void reset() override;
  uintptr_t read_ptr(uint32_t offset);
  void write_ptr(uint32_t offset, uintptr_t value);

  // Peripheral side: the level of a source line.
  void set_line(int source, bool asserted);
  bool line(int source) const { return (raw_ >> source) & 1u; }
  // When a source's line last rose (its latency to the handler is measured from there).
  Cycles line_rose_at(int source) const { return rose_at_[source]; }
  // When a source was last enabled.
  Cycles enabled_at(int source) const { return enabled_at_[source]; }

  // CPU side.
  bool irq_pending() const;  // an IRQ would be taken now (priority rules applied)
  bool fiq_pending() const { return (raw_ & enable_ & select_) != 0; }
  bool fiq_enabled() const { return (enable_ & select_) != 0; }  // any source that could raise it
  bool any_enabled_pending() const { return ((raw_ | soft_) & enable_) != 0; }  // wakes an idle CPU
  // The core would take an exception now: a FIQ, or an IRQ the priority rules let through.
  // What can make this true calls board.recheck(): a line rising, an enable, a software
  // interrupt, IntSelect, a slot's control, the end of a slot's service.
  bool presents() const { return fiq_pending() || irq_pending(); }
  uint32_t enabled() const { return enable_; }
  int in_service_depth() const { return static_cast<int>(in_service_.size()); }
  // The source of the innermost slot in service, -1 for none or the default vector.
  int in_service_source() const {
    if (in_service_.empty() || in_service_.back() >= 16) return -1;
    return static_cast<int>(vect_cntl_[in_service_.back()] & 0x1Fu);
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
  int highest_pending() const;  // priority 0..15 slot, 16 default, -1 none
  void note_enable_change(uint32_t old_enable);
  void note_line(int source);

  uint32_t raw_ = 0, soft_ = 0, select_ = 0, enable_ = 0;
  uintptr_t vect_addr_[16] = {};
  uint32_t vect_cntl_[16] = {};
  uintptr_t def_vect_addr_ = 0;
  std::vector<int> in_service_;  // priorities, innermost last
  Cycles masked_since_[32] = {};
  Cycles rose_at_[32] = {};
  Cycles enabled_at_[32] = {};
  Cycles held_since_[32] = {};
  Cycles longest_masked_[32] = {};
  Cycles longest_held_off_[32] = {};
};

}  // namespace sim
