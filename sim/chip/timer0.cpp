#include "sim/chip/timer0.h"

#include "sim/board.h"
#include "sim/chip/scb.h"
#include "sim/chip/vic.h"

namespace sim {

namespace {
constexpr uint32_t kPconpTim0 = 1;
}

void Timer0::reset() {
  ir_ = tcr_ = tc_ = pr_ = pc_ = mcr_ = ctcr_ = 0;
  for (auto &m : mr_) m = 0;
  base_ = board_.now();
  event_ = 0;
  board_.vic().set_line(kVicSource, false);
}

bool Timer0::counting() const {
  return (tcr_ & 3u) == 1u && ctcr_ == 0 && board_.scb().powered(kPconpTim0);
}

// Folds the cycles since base_ into PC and TC. With reset on match 0 the counter runs
// 0..MR0, so the period is (PR + 1) x (MR0 + 1) cycles.
void Timer0::sync() {
  Cycles now = board_.now();
  if (!counting()) {
    base_ = now;
    return;
  }
  uint64_t per_tick = uint64_t{pr_} + 1;
  uint64_t total = uint64_t{pc_} + (now - base_);
  uint64_t ticks = total / per_tick;
  pc_ = static_cast<uint32_t>(total % per_tick);
  if ((mcr_ & 2u) && tc_ <= mr_[0]) {
    tc_ = static_cast<uint32_t>((uint64_t{tc_} + ticks) % (uint64_t{mr_[0]} + 1));
  } else {
    tc_ = static_cast<uint32_t>(tc_ + ticks);
  }
  base_ = now;
}

void Timer0::reschedule() {
  if (event_) board_.cancel(event_);
  event_ = 0;
  if (!counting() || !(mcr_ & 7u)) return;
  uint64_t per_tick = uint64_t{pr_} + 1;
  uint64_t ticks_to_match;
  if (tc_ < mr_[0])
    ticks_to_match = mr_[0] - tc_;
  else if (tc_ == mr_[0] && (mcr_ & 2u))
    ticks_to_match = uint64_t{mr_[0]} + 1;  // through 0 and up again
  else
    ticks_to_match = (uint64_t{1} << 32) - tc_ + mr_[0];  // past MR0: only after the wrap
  Cycles delay = ticks_to_match * per_tick - pc_;
  event_ = board_.after(delay, [this] { on_match(); }, this);
}

void Timer0::on_match() {
  event_ = 0;
  sync();
  ++matches_;
  if (mcr_ & 1u) {
    ir_ |= 1u;
    board_.vic().set_line(kVicSource, true);
  }
  if (mcr_ & 4u) {
    tcr_ &= ~1u;  // stop on match
    return;
  }
  reschedule();
}

void Timer0::power_changed() {
  // Folding time in while still counting, then re-arming, freezes or resumes the counter.
  Cycles now = board_.now();
  if (!board_.scb().powered(kPconpTim0)) {
    if (event_) {
      // Unpowered now: fold the elapsed time as if still counting, then freeze.
      uint64_t per_tick = uint64_t{pr_} + 1;
      uint64_t total = uint64_t{pc_} + (now - base_);
      pc_ = static_cast<uint32_t>(total % per_tick);
      uint64_t ticks = total / per_tick;
      tc_ = (mcr_ & 2u) && tc_ <= mr_[0]
                ? static_cast<uint32_t>((uint64_t{tc_} + ticks) % (uint64_t{mr_[0]} + 1))
                : static_cast<uint32_t>(tc_ + ticks);
      board_.cancel(event_);
      event_ = 0;
    }
    base_ = now;
    return;
  }
  base_ = now;
  reschedule();
}

uint32_t Timer0::read(uint32_t offset) {
  if (!board_.scb().powered(kPconpTim0)) return 0;
  sync();
  switch (offset) {
    case 0x00: return ir_;
    case 0x04: return tcr_;
    case 0x08: return tc_;
    case 0x0C: return pr_;
    case 0x10: return pc_;
    case 0x14: return mcr_;
    case 0x18: case 0x1C: case 0x20: case 0x24: return mr_[(offset - 0x18) / 4];
    case 0x70: return ctcr_;
    default: return 0;
  }
}

void Timer0::write(uint32_t offset, uint32_t value) {
  if (!board_.scb().powered(kPconpTim0)) return;
  sync();
  switch (offset) {
    case 0x00:
      ir_ &= ~value;  // writing 1 clears a flag
      board_.vic().set_line(kVicSource, (ir_ & 0xFFu) != 0);
      return;
    case 0x04:
      tcr_ = value & 3u;
      if (tcr_ & 2u) tc_ = pc_ = 0;  // held in reset
      break;
    case 0x08: tc_ = value; break;
    case 0x0C: pr_ = value; break;
    case 0x10: pc_ = value; break;
    case 0x14: mcr_ = value & 0xFFFu; break;
    case 0x18: case 0x1C: case 0x20: case 0x24: mr_[(offset - 0x18) / 4] = value; break;
    case 0x70: ctcr_ = value & 0xFu; break;
    default: return;
  }
  if (pc_ > pr_) pc_ = 0;
  base_ = board_.now();
  reschedule();
}

}  // namespace sim
