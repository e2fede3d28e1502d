/*
 * Runs a UART on the board's event clock: bytes from the line wait in rx_ until the CPU reads
 * them, and bytes the CPU writes wait in tx_ and leave one at a time, each taking a frame's
 * cycles. Register accesses and line_receive have no effect while the UART is unpowered. Code that
 * changes an interrupt source calls update_irq afterwards, which works out the single VIC line
 * from the shared flags. A change of dll_ or dlm_ needs divisor_changed, because the receive check
 * uses the cached baud_.
 */
#include "sim/chip/uart.h"

#include <cmath>
#include <string>

#include "sim/board.h"
#include "sim/chip/scb.h"
#include "sim/chip/vic.h"

namespace sim {

namespace {
constexpr uint32_t kLsrRdr = 0x01, kLsrOe = 0x02, kLsrPe = 0x04, kLsrFe = 0x08, kLsrBi = 0x10,
                   kLsrThre = 0x20, kLsrTemt = 0x40, kLsrRxfe = 0x80;
constexpr unsigned kFifo = 16;  // Uart::Fifo's depth
}  // namespace

Uart::Uart(Board &board, int index, int vic_source, uint32_t pconp_bit)
    : Peripheral(board), index_(index), vic_source_(vic_source), pconp_bit_(pconp_bit), vic_(board.vic()) {
  // The inline update_irq tests the header's literal mask, which must cover the same LSR bits as
  // the names here.
  static_assert((kLsrOe | kLsrPe | kLsrFe | kLsrBi) == kLineErrors);
  reset();
}

void Uart::reset() {
  dll_ = 1;
  dlm_ = 0;
  ier_ = fcr_ = lcr_ = scr_ = lsr_errors_ = 0;
  trigger_ = rx_depth_ = 1;
  divisor_changed();
  thre_int_ = false;
  rx_.clear();
  tx_.clear();
  tx_busy_ = false;
  cti_ = false;
  cti_event_ = 0;
  vic_.set_line(vic_source_, false);
}

bool Uart::powered() const { return board_.scb().powered(pconp_bit_); }

uint32_t Uart::baud() const { return baud_; }

void Uart::divisor_changed() {
  const uint32_t div = dlm_ << 8 | dll_;
  baud_ = div == 0 ? 0 : static_cast<uint32_t>(kPclkHz / (16u * div));
  matching_baud_ = 0;
}

// Within 3 % of the receiver's rate; a rate that matches is remembered until the divisor
// changes, so that each byte of a stream at one rate compares one integer.
bool Uart::rate_matches(uint32_t line_baud) {
  const uint32_t mine = baud_;
  if (mine == 0 || std::fabs(double(line_baud) - mine) > 0.03 * mine) return false;
  matching_baud_ = line_baud;
  return true;
}

// Start bit, 5 to 8 data bits, 1 or 2 stop bits and optional parity, at 16 x divisor cycles a bit:
// LCR 3 with divisor 1 gives 10 bits, 160 cycles. A zero divisor counts as 65536, so a frame still
// takes time although baud_ is then 0.
Cycles Uart::char_cycles() const {
  uint32_t div = dlm_ << 8 | dll_;
  if (div == 0) div = 65536;
  unsigned bits = 1 + 5 + (lcr_ & 3u) + ((lcr_ & 4u) ? 2 : 1) + ((lcr_ & 8u) ? 1 : 0);
  return Cycles{16} * div * bits;
}

// Out of the byte paths' way: the name is built only when something goes wrong.
void Uart::count_event(const char *what) {
  ++board_.counter("uart" + std::to_string(index_) + "." + what);
}

void Uart::count_overrun() {
  lsr_errors_ |= kLsrOe;
  ++overruns_;
  // Every byte overruns while nobody reads the receiver (the logger in USB mode).
  if (!overrun_counter_) overrun_counter_ = &board_.counter("uart" + std::to_string(index_) + ".overrun_bytes");
  ++*overrun_counter_;
}

void Uart::restart_timeout() {
  if (cti_event_) board_.cancel(cti_event_);
  cti_event_ = 0;
  if (!rx_.empty() && rx_.size() < trigger_) {
    cti_event_ = board_.after(4 * char_cycles(), [this] {
      // The event has fired, so its id is dropped before a later restart could cancel it.
      cti_event_ = 0;
      if (!rx_.empty()) cti_ = true;
      update_irq();
    }, this);
  }
}

void Uart::line_receive(uint8_t byte, uint32_t line_baud) {
  if (!powered()) return;
  ++received_;
  // matching_baud_ is 0 until a rate has matched, so a line rate of 0 must not pass as equal to
  // it.
  if ((line_baud != matching_baud_ || line_baud == 0) && !rate_matches(line_baud)) [[unlikely]] {
    // The receiver samples the wrong bit times: a damaged byte with a framing error.
    byte = static_cast<uint8_t>(byte ^ 0xA5u);
    lsr_errors_ |= kLsrFe;
    count_event("framing_errors");
  }
  if (rx_.size() >= rx_depth_) [[unlikely]]
    count_overrun();
  else
    rx_.push_back(byte);
  // Clears cti_, so it comes before update_irq reads that flag.
  schedule_timeout();
  update_irq();
}

void Uart::start_tx() {
  if (tx_busy_ || tx_.empty()) return;
  tx_busy_ = true;
  uint8_t byte = tx_.front();
  tx_.pop_front();
  if (tx_.empty()) thre_int_ = true;  // holding register (FIFO) empty again
  Cycles frame = char_cycles();
  board_.after(frame, [this, byte] {
    // start_tx returns at once while this is set, so it is cleared before the next byte is
    // started.
    tx_busy_ = false;
    transcript_.push_back(static_cast<char>(byte));
    if (device_) device_->uart_receive(byte, baud());
    start_tx();
    update_irq();
  }, this);
  update_irq();
}

uint32_t Uart::read_rbr() {
  if (rx_.empty()) return 0;
  const uint8_t b = rx_.front();
  rx_.pop_front();
  schedule_timeout();
  update_irq();
  // The hook runs after the FIFO and the VIC line are up to date; a read of an empty FIFO never
  // reaches it.
  if (receive_hook_) receive_hook_(receive_context_, b);
  return b;
}

// The receive path's two reads (RBR, LSR) ahead of the rest.
uint32_t Uart::read(uint32_t offset) {
  if (!powered()) return 0;
  const bool dlab = lcr_ & 0x80u;
  if (offset == 0x00 && !dlab) [[likely]]
    return read_rbr();
  if (offset == 0x14) return read_lsr();
  switch (offset) {
    case 0x00: return dll_;
    case 0x04: return dlab ? dlm_ : ier_;
    case 0x08: {
      uint32_t fifo_bits = fifo_enabled() ? 0xC0u : 0u;
      uint32_t id;
      // The first enabled source in this order is reported: line error, receive level, time-out,
      // THRE. A THRE interrupt hidden by an earlier one stays pending.
      if ((ier_ & 4u) && (lsr_errors_ & (kLsrOe | kLsrPe | kLsrFe | kLsrBi)))
        id = 0x6;
      else if ((ier_ & 1u) && rx_.size() >= trigger())
        id = 0x4;
      else if ((ier_ & 1u) && cti_)
        id = 0xC;
      else if ((ier_ & 2u) && thre_int_) {
        id = 0x2;
        thre_int_ = false;  // reading IIR with the THRE id clears it
        update_irq();
      } else
        id = 0x1;
      return fifo_bits | id;
    }
    case 0x0C: return lcr_;
    case 0x1C: return scr_;
    default: return 0;
  }
}

uint32_t Uart::read_lsr() {
  uint32_t lsr = lsr_errors_;
  if (!rx_.empty()) lsr |= kLsrRdr;
  // THRE needs only an empty FIFO; TEMT also needs the last frame to have ended.
  if (tx_.empty()) lsr |= kLsrThre | (tx_busy_ ? 0 : kLsrTemt);
  if (lsr_errors_) [[unlikely]] {
    if (lsr_errors_ & (kLsrPe | kLsrFe | kLsrBi)) lsr |= kLsrRxfe;
    // Error bits clear on read; without one the interrupt sources stay as they were.
    lsr_errors_ = 0;
    update_irq();
  }
  return lsr;
}

void Uart::write(uint32_t offset, uint32_t value) {
  if (!powered()) return;
  bool dlab = lcr_ & 0x80u;
  switch (offset) {
    case 0x00:
      if (dlab) {
        dll_ = value & 0xFFu;
        divisor_changed();
        return;
      }
      // Cleared before start_tx, which sets it again when an idle transmitter takes the byte
      // straight out of the FIFO.
      thre_int_ = false;
      if (tx_.size() < (fifo_enabled() ? kFifo : 1)) {
        tx_.push_back(static_cast<uint8_t>(value));
      } else {
        count_event("tx_dropped");
        board_.diag("UART" + std::to_string(index_) + ": THR written while the FIFO is full");
      }
      start_tx();
      update_irq();
      return;
    case 0x04:
      if (dlab) {
        dlm_ = value & 0xFFu;
        divisor_changed();
        return;
      }
      // Enabling the THRE interrupt with nothing queued raises it at once, so a driver can send
      // its first byte from the handler.
      if ((value & 2u) && !(ier_ & 2u) && tx_.empty()) thre_int_ = true;
      ier_ = value & 0x307u;
      update_irq();
      return;
    case 0x08: {
      bool was = fifo_enabled();
      // The FIFO reset bits act below but are not stored. A value of 0x81 enables the FIFOs with
      // trigger level 8.
      fcr_ = value & 0xC1u;
      static constexpr unsigned kLevels[4] = {1, 4, 8, 14};
      trigger_ = fifo_enabled() ? kLevels[(fcr_ >> 6) & 3u] : 1;
      rx_depth_ = fifo_enabled() ? unsigned{kFifo} : 1u;
      if ((value & 2u) || was != fifo_enabled()) rx_.clear();
      if ((value & 4u) || was != fifo_enabled()) tx_.clear();
      update_irq();
      return;
    }
    case 0x0C: lcr_ = value & 0xFFu; return;
    case 0x1C: scr_ = value & 0xFFu; return;
    default: return;
  }
}

}  // namespace sim
