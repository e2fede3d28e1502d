/*
 * Keeps calendar time without ticking: second_start_ marks where the current second began, and
 * sync() turns the cycles elapsed since then into whole seconds carried through the fields.
 * Register reads and writes sync first, so they see current time. reschedule() books one board
 * event at the next boundary that an alarm or increment interrupt could need; on_boundary() then
 * syncs, raises flags in ilr_, drives the VIC line and books the next.
 */
#include "sim/chip/rtc.h"

#include "sim/board.h"
#include "sim/chip/vic.h"

namespace sim {

namespace {
// Entry 0 serves month values outside 1 to 12, which software can write because the register holds
// four bits.
constexpr int kDaysInMonth[13] = {31, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
}

// Registers are wiped only when cleared_ is set, as at construction and after power_lost().
// Otherwise second_start_ stays, so the time since then still counts.
void Rtc::reset() {
  if (cleared_) {
    ilr_ = ccr_ = ciir_ = amr_ = preint_ = prefrac_ = 0;
    sec_ = min_ = hour_ = dow_ = year_ = 0;
    dom_ = doy_ = month_ = 1;
    for (auto &a : al_) a = 0;
    second_start_ = board_.now();
    ctc_offset_ = 0;
    cleared_ = false;
    match_ = alarm_matches();
  }
  event_ = 0;  // the board cancelled it; counting goes on
  pclk_stopped_ = false;
  if (current_moved_) *current_moved_ = true;
  update_line();
  reschedule();
}

Cycles Rtc::second_cycles() const {
  if (on_own_oscillator()) return Cycles{60'000'000};  // 32768 ticks of 32.768 kHz
  return Cycles{32768} * (Cycles{preint_} + 1) + prefrac_;
}

bool Rtc::time_varying(uint32_t offset) const {
  return running() && offset >= 0x04 && offset <= 0x3C && offset != 0x08 && offset != 0x0C &&
         offset != 0x10;
}

void Rtc::step_day() {
  dow_ = (dow_ + 1) % 7;
  ++doy_;
  int mdays = kDaysInMonth[month_ <= 12 ? month_ : 0];
  // In year 2004, 28 February steps to the 29th; in 2005 it steps to 1 March.
  if (month_ == 2 && year_ % 4 == 0) mdays = 29;
  if (++dom_ > static_cast<uint32_t>(mdays)) {
    dom_ = 1;
    if (++month_ > 12) {
      month_ = 1;
      doy_ = 1;
      year_ = (year_ + 1) & 0xFFFu;
    }
  }
}

void Rtc::step_second() {
  // A seconds value of 61 steps to 62, then is zeroed with a carry; 63 wraps to 0 through the mask
  // without one.
  sec_ = (sec_ + 1) & 0x3Fu;
  if (sec_ < 60) return;
  sec_ = 0;
  min_ = (min_ + 1) & 0x3Fu;
  if (min_ < 60) return;
  min_ = 0;
  hour_ = (hour_ + 1) & 0x1Fu;
  if (hour_ < 24) return;
  hour_ = 0;
  step_day();
}

void Rtc::add_seconds(uint64_t n) {
  // Out-of-range values written by software count up to their limit one step at a time.
  while (n > 0 && (sec_ > 59 || min_ > 59 || hour_ > 23)) {
    step_second();
    --n;
  }
  if (n == 0) return;
  // 23:59:50 plus 15 seconds totals 86405, which gives one step_day() and 00:00:05.
  uint64_t total = uint64_t{hour_} * 3600 + min_ * 60 + sec_ + n;
  uint64_t days = total / 86400;
  total %= 86400;
  hour_ = static_cast<uint32_t>(total / 3600);
  min_ = static_cast<uint32_t>(total / 60 % 60);
  sec_ = static_cast<uint32_t>(total % 60);
  for (uint64_t d = 0; d < days; ++d) step_day();
}

void Rtc::sync() {
  if (!running()) return;
  Cycles s = second_cycles();
  Cycles now = board_.now();
  if (now < second_start_ + s) return;
  uint64_t n = (now - second_start_) / s;
  // Advancing by whole seconds keeps the remainder: with 60,000,000-cycle seconds, 150,000,000
  // cycles add two and leave 30,000,000 running.
  second_start_ += n * s;
  add_seconds(n);
}

bool Rtc::alarm_matches() const {
  const uint32_t fields[8] = {sec_, min_, hour_, dom_, dow_, doy_, month_, year_};
  bool any = false;
  for (int i = 0; i < 8; ++i) {
    if ((amr_ >> i) & 1u) continue;  // masked: not compared
    any = true;
    if (fields[i] != al_[i]) return false;
  }
  // With all eight fields masked there is nothing to compare, so no alarm matches.
  return any;
}

void Rtc::update_line() { board_.vic().set_line(kVicSource, (ilr_ & 3u) != 0); }

void Rtc::reschedule() {
  if (event_) board_.cancel(event_);
  event_ = 0;
  if (!running()) return;
  bool need_sec = (ciir_ & 1u) || !(amr_ & 1u);
  bool need_min = (ciir_ & 2u) || !(amr_ & 2u);
  bool need_hour = (ciir_ & 4u) || !(amr_ & 4u);
  bool need_day = (ciir_ & 0xF8u) || (amr_ & 0xF8u) != 0xF8u;
  bool invalid = sec_ > 59 || min_ > 59 || hour_ > 23;
  uint64_t secs;  // whole seconds from the current second's start to the boundary
  // The finest unit needed decides the wait. Out-of-range fields force single steps, since 60 -
  // sec_ would wrap for a value such as 62.
  if (need_sec || invalid)
    secs = 1;
  else if (need_min)
    secs = 60 - sec_;
  else if (need_hour)
    secs = (59 - min_) * 60 + (60 - sec_);
  else if (need_day)
    secs = 86400 - (uint64_t{hour_} * 3600 + min_ * 60 + sec_);
  else
    return;
  // Counted from the second's start, not from now, so rescheduling in mid-second does not shift
  // the boundary.
  Cycles when = second_start_ + secs * second_cycles();
  event_ = board_.at(when, [this] { on_boundary(); }, this);
}

void Rtc::on_boundary() {
  event_ = 0;
  sync();
  // Counter-increment interrupts for the units that changed since the last evaluation.
  if (((ciir_ & 1u) && sec_ != seen_[0]) || ((ciir_ & 2u) && min_ != seen_[1]) ||
      ((ciir_ & 4u) && hour_ != seen_[2]))
    ilr_ |= 1u;
  bool m = alarm_matches();
  // Only the change to a match counts: with just the minute unmasked, the match lasts 60 seconds
  // but raises one alarm.
  if (m && !match_) {
    ilr_ |= 2u;
    ++alarms_;
    ++board_.counter("rtc.alarms");
  }
  match_ = m;
  seen_[0] = sec_;
  seen_[1] = min_;
  seen_[2] = hour_;
  update_line();
  reschedule();
}

void Rtc::peripheral_clock(bool on) {
  // Must come before the state changes, because sync() does nothing once the clock is stopped.
  sync();
  const bool was = running();
  pclk_stopped_ = !on;
  const bool is = running();
  if (was == is) return;
  Cycles now = board_.now();
  // A clock stopped 20,000,000 cycles into a second resumes with those cycles already spent.
  if (was) ctc_offset_ = now - second_start_;
  else second_start_ = now - ctc_offset_;
  reschedule();
}

uint32_t Rtc::seconds_of_day() {
  sync();
  return hour_ * 3600 + min_ * 60 + sec_;
}

uint32_t Rtc::read(uint32_t offset) {
  sync();
  switch (offset) {
    case 0x00: return ilr_;
    case 0x04: {
      Cycles into = running() ? board_.now() - second_start_ : ctc_offset_;
      uint32_t ticks = static_cast<uint32_t>(on_own_oscillator() ? into * 32768 / 60'000'000
                                                                  : into / (Cycles{preint_} + 1)) &
                       0x7FFFu;
      // The tick count sits above bit 0: with PREINT 1830, 30,000,000 cycles give 16384 ticks,
      // read as 32768.
      return ticks << 1;
    }
    case 0x08: return ccr_;
    case 0x0C: return ciir_;
    case 0x10: return amr_;
    case 0x14: return sec_ | min_ << 8 | hour_ << 16 | dow_ << 24;
    case 0x18: return dom_ | month_ << 8 | year_ << 16;
    case 0x1C: return doy_;
    case 0x20: return sec_;
    case 0x24: return min_;
    case 0x28: return hour_;
    case 0x2C: return dom_;
    case 0x30: return dow_;
    case 0x34: return doy_;
    case 0x38: return month_;
    case 0x3C: return year_;
    case 0x80: return preint_;
    case 0x84: return prefrac_;
    default:
      if (offset >= 0x60 && offset <= 0x7C) return al_[(offset - 0x60) / 4];
      return 0;
  }
}

void Rtc::write(uint32_t offset, uint32_t value) {
  // Elapsed seconds are settled under the old prescaler and control bits before either changes.
  sync();
  switch (offset) {
    case 0x00:
      // Writing a 1 clears that flag; timing is unaffected, so no reschedule is needed.
      ilr_ &= ~value;
      update_line();
      return;
    case 0x08: {
      bool was = running();
      Cycles now = board_.now();
      if (was) ctc_offset_ = now - second_start_;
      ccr_ = value & 0x13u;
      if (current_moved_) *current_moved_ = true;
      if (ccr_ & 2u) ctc_offset_ = 0;  // clock-tick counter held in reset
      if (running()) second_start_ = now - ctc_offset_;
      break;
    }
    case 0x0C: ciir_ = value & 0xFFu; break;
    case 0x10: amr_ = value & 0xFFu; break;
    case 0x20: sec_ = value & 0x3Fu; break;
    case 0x24: min_ = value & 0x3Fu; break;
    case 0x28: hour_ = value & 0x1Fu; break;
    case 0x2C: dom_ = value & 0x1Fu; break;
    case 0x30: dow_ = value & 0x7u; break;
    case 0x34: doy_ = value & 0x1FFu; break;
    case 0x38: month_ = value & 0xFu; break;
    case 0x3C: year_ = value & 0xFFFu; break;
    case 0x80: preint_ = value & 0x1FFFu; break;
    case 0x84: prefrac_ = value & 0x7FFFu; break;
    default:
      if (offset >= 0x60 && offset <= 0x7C) {
        static constexpr uint32_t kMasks[8] = {0x3F, 0x3F, 0x1F, 0x1F, 0x7, 0x1FF, 0xF, 0xFFF};
        // Offset 0x74 gives index 5, the day of year, in the field order alarm_matches() uses.
        al_[(offset - 0x60) / 4] = value & kMasks[(offset - 0x60) / 4];
        break;
      }
      return;
  }
  // A write never raises the alarm itself: it only sets what the next increment compares.
  match_ = alarm_matches();
  // Recording the written values keeps the next boundary from taking them for increments.
  seen_[0] = sec_;
  seen_[1] = min_;
  seen_[2] = hour_;
  reschedule();
}

}  // namespace sim
