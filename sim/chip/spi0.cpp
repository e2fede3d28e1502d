#include "sim/chip/spi0.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "sim/board.h"
#include "sim/chip/gpio.h"
#include "sim/chip/scb.h"
#include "sim/pins.h"

namespace sim {

void Spi0::reset() {
  board_.spi_changed();
  sr_ = dr_in_ = int_ = 0;
  set_control(0, 0);
  dr_next_ = 0;
  done_at_ = 0;
  event_ = 0;
  dr_out_ = 0;
  busy_ = quick_busy_ = false;
  sr_read_with_spif_ = false;
  selected_at_ = ~uint64_t{0};  // PINSEL0 is reset too
}

void Spi0::set_control(uint32_t cr, uint32_t ccr) {
  if (cr == other_.cr && ccr == other_.ccr) return swap_setting();
  board_.spi_changed();
  other_ = set_;
  set_.cr = cr;
  set_.ccr = ccr;
  const uint32_t div = ccr < 8 ? 8 : ccr;
  set_.plain = (cr & 0x20u) && !(cr & 0x80u) && ccr >= 8;
  set_.byte_cycles = Cycles{8} * ccr;
  set_.frame = SpiFrame{static_cast<uint8_t>(((cr >> 4) & 1u) << 1 | ((cr >> 3) & 1u)), (cr & 0x40u) != 0,
                        static_cast<uint32_t>(kPclkHz / div)};
  set_.fits = SdCard::frame_fits(set_.frame);
  quick_ = powered_ && set_.plain;
  quick_busy_ = quick_busy_ && quick_;
  update_quick_card();
}

void Spi0::attach(SpiDevice *device, Pin chip_select) {
  board_.spi_changed();
  slaves_.push_back(Slave{device, dynamic_cast<SdCard *>(device), chip_select});
  selected_at_ = ~uint64_t{0};
  update_cs_mask();
}

void Spi0::update_cs_mask() {
  cs_mask_[0] = cs_mask_[1] = 0;
  for (const Slave &s : slaves_) cs_mask_[s.cs.port & 1u] |= 1u << s.cs.bit;
  cs_known_ = false;
}

void Spi0::detach(SpiDevice *device) {
  board_.spi_changed();
  slaves_.erase(std::remove_if(slaves_.begin(), slaves_.end(),
                               [device](const Slave &s) { return s.device == device; }),
                slaves_.end());
  selected_at_ = ~uint64_t{0};
  sole_ = nullptr;
  sole_card_ = quick_card_ = nullptr;
  update_cs_mask();
}

void Spi0::select_devices() {
  const Pins &pins = board_.pins();
  // Some other pin moved (a device's chip select toggled and came back, a GPIO line): the
  // chip selects' levels as at the last look-up give the same devices.
  const uint64_t cs = cs_levels();
  if (!cs_known_ || cs != cs_levels_) {
    selected_.clear();
    sole_card_ = nullptr;
    for (const Slave &s : slaves_) {
      if (pins.level(s.cs)) continue;
      selected_.push_back(s.device);
      sole_card_ = s.card;
    }
    sole_ = selected_.size() == 1 ? selected_[0] : nullptr;
    if (!sole_) sole_card_ = nullptr;
    cs_levels_ = cs;
    cs_known_ = true;
    update_quick_card();
  }
  selected_at_ = pins.changes();
}

// The byte goes to the selected devices when the transfer starts; SPIF rises when its eight
// clocks have passed.
void Spi0::exchange() {
  ++bytes_;
  if (pinsel_->spi0_pins()) [[likely]] {
    if (selected_at_ == pins_->changes()) [[likely]] {
      if (quick_card_) {
        dr_next_ = quick_card_->exchange_fitting(dr_out_, set_.frame);
        return;
      }
    } else if (cs_known_ && cs_levels() == cs_levels_) {
      // A frame's first byte, its chip select low again as at the last look-up.
      selected_at_ = pins_->changes();
    } else {
      select_devices();
    }
    if (sole_) {
      dr_next_ = sole_->spi_exchange(dr_out_, set_.frame);
      return;
    }
  }
  exchange_unusual();
}

// None or several devices selected, or SPI0's pins not given to it.
void Spi0::exchange_unusual() {
  uint8_t miso = 0xFF;  // nothing drives MISO: it floats high
  if (board_.pinsel().spi0_pins()) {
    if (selected_at_ != board_.pins().changes()) select_devices();
    if (sole_) {
      miso = sole_->spi_exchange(dr_out_, set_.frame);
    } else if (!selected_.empty()) {
      for (SpiDevice *d : selected_) miso &= d->spi_exchange(dr_out_, set_.frame);
      board_.diag("SPI0: two chip selects low at once");
    }
  } else {
    board_.diag("SPI0: transfer with SCK0/MISO0/MOSI0 not selected in PINSEL0");
  }
  dr_next_ = miso;
}

void Spi0::pinsel_changed() {
  board_.spi_changed();
  selected_at_ = ~uint64_t{0};
  update_quick_card();
}

void Spi0::cancel_event() {
  board_.cancel(event_);
  event_ = 0;
}

uint32_t Spi0::read_other(uint32_t offset) {
  finish_if_due();
  switch (offset) {
    case 0x00: return set_.cr;
    case 0x0C: return set_.ccr;
    case 0x1C: return int_;
    default: return 0;
  }
}

void Spi0::write_other(uint32_t offset, uint32_t value) {
  if (!powered_) return;
  finish_if_due();
  switch (offset) {
    case 0x00: {
      const uint32_t cr = value & 0xFFCu;
      if (write_spcr_known(cr)) return;
      set_control(cr, set_.ccr);
      return;
    }
    case 0x0C: set_control(set_.cr, value & 0xFFu); return;
    case 0x1C: int_ &= ~value; return;
    default: return;
  }
}

void Spi0::start(uint32_t value, uint32_t ccr) {
  dr_out_ = static_cast<uint8_t>(value);
  busy_ = true;
  done_at_ = board_.now() + Cycles{8} * ccr;
  exchange();
  // Only an interrupt needs an event; a poll finds the end by itself.
  if (set_.cr & 0x80u) event_ = board_.at(done_at_, [this] { event_ = 0; finish_if_due(); }, this);
  quick_busy_ = quick_ && !event_;
}

// A write of S0SPDR that the chip would take badly, or not at all, or with its interrupt.
void Spi0::start_with_faults(uint32_t value) {
  if (busy_) {
    sr_ |= kWcol;
    board_.diag("SPI0: S0SPDR written during a transfer (write collision)");
    return;
  }
  if (!(set_.cr & 0x20u)) {
    board_.diag("SPI0: S0SPDR written in slave mode; no transfer starts");
    return;
  }
  if (sr_ & kSpif) board_.diag("SPI0: transfer started with SPIF still set");
  uint32_t ccr = set_.ccr;
  if (ccr < 8) {
    board_.diag("SPI0: S0SPCCR below 8");
    ccr = 8;
  }
  start(value, ccr);
}

}  // namespace sim
