// SPI0 master (UM10139 ch. 12): a write of S0SPDR starts an 8-bit transfer that ends, with
// SPIF set in S0SPSR, after 8 x S0SPCCR peripheral clocks. The byte goes to the device whose
// chip select is low when the transfer starts; with none selected MISO floats high (0xFF);
// with two selected the simulator reports it and the bytes clash (wired AND). A read of
// S0SPSR during a transfer waits for its end: the firmware reads it only to poll SPIF.
#pragma once

#include <cassert>
#include <cstdint>
#include <utility>
#include <vector>

#include "sim/board.h"
#include "sim/chip/gpio.h"
#include "sim/chip/scb.h"
#include "sim/clock.h"
#include "sim/devices/sd_card.h"
#include "sim/peripheral.h"
#include "sim/pins.h"

namespace sim {

class Spi0 final : public Peripheral {
 public:
  explicit Spi0(Board &board) : Peripheral(board) { reset(); }
  uint32_t read(uint32_t offset) override {
    board_.spi_changed();
    return access_read(offset);
  }
  void write(uint32_t offset, uint32_t value) override {
    board_.spi_changed();
    access_write(offset, value);
  }
  void reset() override;
  // The bodies of read and write, inline: the board's bus calls them directly, since three
  // accesses a byte of every card transfer come here.
  [[gnu::always_inline]] inline uint32_t access_read(uint32_t offset);
  [[gnu::always_inline]] inline void access_write(uint32_t offset, uint32_t value);

  // ---- the byte's chain (sim/seam.h) ----
  // While the board's chain runs, the fields it touches are the seam's (seam::hot):
  // begin_chain loads them from SPI0's and, for the card's chain, the card's; end_chain hands
  // them back. SPI0's other fields stay as the transfer's start left them; settle_chain then
  // brings them to what the chain's reads did.
  Cycles done_at() const { return done_at_; }  // the transfer's end, while busy
  // The transfer running started while quick_ held, and quick_ still holds (no event).
  bool quick_busy() const { return quick_busy_; }
  uint32_t received() const { return dr_in_; }  // S0SPDR as a read returns it
  // What the S0SPSR read that waits for the end of a plain transfer returns: SPIF set.
  uint32_t chain_status() const { return sr_ | kSpif; }
  // The board's chain begins with the transfer just started: kWrote, with kCard for the card's.
  void begin_chain(bool card) {
    seam::Hot &h = seam::hot;
    h.chain = card ? seam::kCard | seam::kWrote : seam::kWrote;
    h.done_at = done_at_;
    h.byte_cycles = set_.byte_cycles;
    h.status = chain_status();
    h.data = dr_next_;
    h.prev = static_cast<uint8_t>(dr_in_);
    h.bytes = 0;
    h.card = seam::kNone;
    if (card) quick_card_->begin_chain(h);
  }
  // The chain's writes (the card's, each after its status read) leave the transfer they
  // start running: a chain that ends in kWrote leaves SPI0 busy with it.
  void end_chain(bool card) {
    const seam::Hot &h = seam::hot;
    done_at_ = h.done_at;
    dr_next_ = h.data;
    dr_in_ = h.prev;
    bytes_ += h.bytes;
    if (card) {
      assert(selected_at_ == pins_->changes());  // every pin change comes after a settle
      quick_card_->end_chain(h);
    }
  }
  // The chain's reads as the general path does them: the status read finishes the transfer
  // (finish() without its interrupt flag: a plain transfer's S0SPCR has SPIE clear) and sees
  // SPIF; with `data`, S0SPDR was read then, and SPIF cleared.
  void settle_chain(bool data) {
    busy_ = quick_busy_ = false;
    dr_in_ = dr_next_;
    if (data) {
      sr_ &= ~(kSpif | kWcol);
      sr_read_with_spif_ = false;
    } else {
      sr_ |= kSpif;
      sr_read_with_spif_ = true;
    }
  }

  // An S0SPDR write that starts a plain transfer with nothing to report (SPI0 idle, SPIF
  // clear or seen by a status read), its byte taken by the selected SD card in one of its
  // common states: the general write's common case, with nothing to call. False, with
  // nothing changed, for any other case.
  [[gnu::always_inline]] bool quick_write(uint32_t value) {
    // A byte for another device fails at the first test (a stale card only sends it the long way).
    if (!quick_card_ || !quick_ || busy_ || (!sr_read_with_spif_ && (sr_ & kSpif))) return false;
    if (selected_at_ != pins_->changes()) return false;
    const int miso = quick_card_->quick_byte(static_cast<uint8_t>(value));
    if (miso < 0) return false;
    if (sr_read_with_spif_) {
      sr_ &= ~(kSpif | kWcol);
      sr_read_with_spif_ = false;
    }
    busy_ = quick_busy_ = true;
    done_at_ = board_.now() + set_.byte_cycles;
    ++bytes_;
    dr_next_ = static_cast<uint8_t>(miso);
    return true;
  }
  // PINSEL0 may have changed: the devices are looked up again before the next byte.
  void pinsel_changed();

  // PCONP's PCSPI0, as the SCB sets it (on every write of PCONP and at its reset).
  void power_changed(bool on) {
    board_.spi_changed();
    powered_ = on;
    quick_ = powered_ && set_.plain;
    quick_busy_ = quick_busy_ && quick_;
  }
  // The parts a byte consults, held directly (the board creates them around SPI0).
  void wire(const Pinsel *pinsel, const Pins *pins) {
    pinsel_ = pinsel;
    pins_ = pins;
  }

  void attach(SpiDevice *device, Pin chip_select);
  void detach(SpiDevice *device);
  SpiFrame frame() const { return set_.frame; }
  uint64_t bytes() const { return bytes_; }

 private:
  static constexpr uint32_t kPconpSpi0 = 8;
  static constexpr uint32_t kSpif = 0x80, kWcol = 0x40;
  void exchange();
  void exchange_unusual();
  void start(uint32_t value, uint32_t ccr);
  void start_with_faults(uint32_t value);
  uint32_t read_other(uint32_t offset);
  void write_other(uint32_t offset, uint32_t value);
  void finish_if_due() {
    if (busy_ && board_.now() >= done_at_) finish();
  }
  void finish() {
    busy_ = quick_busy_ = false;
    if (event_) [[unlikely]] cancel_event();
    dr_in_ = dr_next_;
    sr_ |= kSpif;
    int_ |= (set_.cr & 0x80u) ? 1u : 0u;
  }
  void cancel_event();
  void set_control(uint32_t cr, uint32_t ccr);
  void swap_setting() {  // set_ and other_
    board_.spi_changed();
    const bool fits = set_.fits;
    std::swap(set_, other_);
    quick_ = powered_ && set_.plain;
    quick_busy_ = quick_busy_ && quick_;
    // quick_card_ follows the frame only through fits (the rest is checked through selected_at_).
    if (set_.fits != fits) update_quick_card();
  }
  // An S0SPCR write (bits 11:2 given) that leaves the setting or returns to the one before:
  // a driver's save and restore around each of its frames. False, with nothing changed, for
  // any other value.
  bool write_spcr_known(uint32_t cr) {
    // A driver's save and restore writes the setting it found: nothing derived changes.
    if (cr == set_.cr) return true;
    // Its own setting, and then the one it saved: each was the one before.
    if (cr == other_.cr && set_.ccr == other_.ccr) {
      swap_setting();
      return true;
    }
    return false;
  }
  void select_devices();
  // The chip selects' levels, port 1's above port 0's.
  uint64_t cs_levels() const {
    return (pins_->port_levels(0) & cs_mask_[0]) | uint64_t{pins_->port_levels(1) & cs_mask_[1]} << 32;
  }
  void update_quick_card() {
    quick_card_ = set_.fits && pinsel_ && pinsel_->spi0_pins() ? sole_card_ : nullptr;
  }
  void update_cs_mask();
  struct Slave {
    SpiDevice *device;
    SdCard *card;  // the device, if it is an SD card
    Pin cs;
  };
  std::vector<Slave> slaves_;
  // The devices whose chip select is low, in attachment order, as of the pins' change
  // count `selected_at_` (a byte looks them up again only after a pin has changed).
  std::vector<SpiDevice *> selected_;
  SpiDevice *sole_ = nullptr;  // the one selected device, if only one is
  SdCard *sole_card_ = nullptr;  // sole_, if it is an SD card
  // sole_card_ while the frame is one the card takes (SdCard::frame_fits) and PINSEL0 gives
  // SPI0 its pins: its bytes go to the card's inline exchange, without a virtual call. Valid
  // while selected_at_ is (the board calls pinsel_changed on every PINSEL write).
  SdCard *quick_card_ = nullptr;
  uint64_t selected_at_ = ~uint64_t{0};
  // The chip selects' pins by port, and their levels when selected_ was last looked up
  // (cs_known_: since the last attach or detach).
  uint32_t cs_mask_[2] = {};
  uint64_t cs_levels_ = 0;
  bool cs_known_ = false;
  // S0SPCR, S0SPCCR and what follows from them, in one block: a driver that saves S0SPCR,
  // sets its own and restores it swaps set_ and other_ instead of working it out twice.
  struct Setting {
    uint32_t cr = 0, ccr = 0;
    Cycles byte_cycles = 0;  // 8 x S0SPCCR
    SpiFrame frame{};
    // A write of S0SPDR starts a plain transfer (master, no interrupt, S0SPCCR 8 or more).
    bool plain = false;
    bool fits = false;  // SdCard::frame_fits(frame)
  };
  // Both start with a key no register value has (S0SPCR's bits 11:2, S0SPCCR's 7:0), so that
  // other_ holds a setting worked out by set_control or none.
  Setting set_{~0u, ~0u};
  Setting other_{~0u, ~0u};  // the setting before the last change
  uint32_t sr_ = 0, dr_in_ = 0, int_ = 0;
  bool powered_ = true;  // PCONP's reset value powers SPI0
  bool quick_ = false;   // powered_ && set_.plain: the byte's quick forms may apply
  const Pinsel *pinsel_ = nullptr;
  const Pins *pins_ = nullptr;
  uint8_t dr_out_ = 0;
  uint8_t dr_next_ = 0;
  bool busy_ = false;
  // A transfer runs that started while quick_ held and quick_ still holds (so no interrupt
  // event): what the byte chain's status read needs of SPI0's state.
  bool quick_busy_ = false;
  Cycles done_at_ = 0;
  EventQueue::Id event_ = 0;
  bool sr_read_with_spif_ = false;
  uint64_t bytes_ = 0;
};

// Three accesses a byte (S0SPDR written, S0SPSR polled, S0SPDR read) come first; the rest
// of the registers and every fault go the long way.
inline uint32_t Spi0::access_read(uint32_t offset) {
  if (!powered_) [[unlikely]] return 0;
  // The firmware reads S0SPSR during a transfer only to poll for SPIF: the read waits for
  // the transfer's end (events and interrupts on the way are taken at their times), which
  // is what the poll loop would have done, in one access instead of a hundred.
  if (offset == 0x04) {
    if (busy_) {
      board_.stall_until(done_at_);
      finish_if_due();
    }
    if (sr_ & kSpif) sr_read_with_spif_ = true;
    return sr_;
  }
  if (offset != 0x08) [[unlikely]] {
    // S0SPCR: read by a driver's save before each of its frames.
    if (offset == 0x00) {
      finish_if_due();
      return set_.cr;
    }
    return read_other(offset);
  }
  finish_if_due();
  // SPIF clears on an S0SPSR read that saw it, followed by an S0SPDR access.
  if (sr_read_with_spif_) {
    sr_ &= ~(kSpif | kWcol);
    sr_read_with_spif_ = false;
  }
  return dr_in_;
}

inline void Spi0::access_write(uint32_t offset, uint32_t value) {
  if (offset != 0x08 || !powered_) [[unlikely]] {
    // S0SPCR's save and restore around each of a driver's frames, with no transfer to finish
    // first (write_other's start).
    if (offset == 0x00 && powered_ && !busy_ && write_spcr_known(value & 0xFFCu)) return;
    return write_other(offset, value);
  }
  finish_if_due();
  if (sr_read_with_spif_) {
    sr_ &= ~(kSpif | kWcol);
    sr_read_with_spif_ = false;
  }
  if (busy_ || !set_.plain || (sr_ & kSpif)) [[unlikely]] return start_with_faults(value);
  dr_out_ = static_cast<uint8_t>(value);
  busy_ = true;
  quick_busy_ = quick_;
  done_at_ = board_.now() + set_.byte_cycles;
  exchange();
}

}  // namespace sim
