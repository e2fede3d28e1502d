// 16C550-style UART (UM10139 ch. 10/11): divisor latch, LCR, LSR, IER, IIR/FCR with the
// receive trigger level, 16-byte receive and transmit FIFOs, overrun, and transmission at
// the programmed rate. A device plugs into the line and sees each byte at the end of its
// frame; it sends bytes to the chip with line_receive.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "sim/chip/vic.h"
#include "sim/clock.h"
#include "sim/peripheral.h"

namespace sim {

class Uart : public Peripheral {
 public:
  Uart(Board &board, int index, int vic_source, uint32_t pconp_bit);
  uint32_t read(uint32_t offset) override;
  void write(uint32_t offset, uint32_t value) override;
  void reset() override;
  // Each read of RBR takes a byte from the FIFO: equal bytes in a row are no polling loop.
  bool time_varying(uint32_t offset) const override { return offset == 0x00; }

  void attach(UartDevice *device) { device_ = device; }
  // A byte whose stop bit has just ended on the receive line, sent at `baud`. Bytes sent at
  // a rate more than 3 % off the receiver's arrive damaged, with a framing error.
  void line_receive(uint8_t byte, uint32_t baud);
  // The rate the divisor gives (PCLK / (16 x divisor)), 0 while the divisor is 0.
  uint32_t baud() const;
  Cycles char_cycles() const;  // one 10-bit frame
  bool powered() const;

  const std::string &transcript() const { return transcript_; }  // every byte transmitted
  void clear_transcript() { transcript_.clear(); }
  uint64_t overrun_bytes() const { return overruns_; }
  uint64_t received_bytes() const { return received_; }
  // Called with each byte the CPU takes from the receive buffer register, before the read
  // returns: a harness watches the firmware's receive path without changing it. A plain
  // callback (null: none), called with `context`.
  using ReceiveHook = void (*)(void *context, uint8_t byte);
  void on_receive_read(ReceiveHook hook, void *context) {
    receive_hook_ = hook;
    receive_context_ = context;
  }

 private:
  void start_tx();
  void tx_done();
  // The line to the VIC follows the interrupt sources after every change of their state.
  void update_irq() {
    const bool rls = (ier_ & 4u) && (lsr_errors_ & kLineErrors);
    const bool rda = (ier_ & 1u) && (rx_.size() >= trigger_ || cti_);
    const bool thre = (ier_ & 2u) && thre_int_;
    vic_.set_line(vic_source_, rls || rda || thre);
  }
  static constexpr uint32_t kLineErrors = 0x02 | 0x04 | 0x08 | 0x10;  // LSR OE, PE, FE, BI
  uint32_t read_rbr();
  uint32_t read_lsr();
  // Character time-out: bytes below the trigger level wait 4 character times. At trigger
  // level 1 (the logger's) a byte is read as it comes: no timer to stop or start.
  void schedule_timeout() {
    cti_ = false;
    if (cti_event_ || (!rx_.empty() && rx_.size() < trigger_)) [[unlikely]]
      restart_timeout();
  }
  [[gnu::noinline]] void restart_timeout();
  [[gnu::cold, gnu::noinline]] void count_event(const char *what);  // ++ counter uartN.<what>
  [[gnu::cold, gnu::noinline]] void count_overrun();
  [[gnu::cold, gnu::noinline]] bool rate_matches(uint32_t line_baud);
  bool fifo_enabled() const { return fcr_ & 1u; }
  unsigned trigger() const { return trigger_; }
  void divisor_changed();

  // A 16-byte FIFO (the chip's depth: a byte past it is never stored), as a ring.
  class Fifo {
   public:
    bool empty() const { return size_ == 0; }
    size_t size() const { return size_; }
    uint8_t front() const { return bytes_[head_]; }
    void pop_front() {
      head_ = (head_ + 1) % kDepth;
      --size_;
    }
    void push_back(uint8_t b) {
      bytes_[(head_ + size_) % kDepth] = b;
      ++size_;
    }
    void clear() { head_ = size_ = 0; }

   private:
    static constexpr unsigned kDepth = 16;
    std::array<uint8_t, kDepth> bytes_{};
    unsigned head_ = 0, size_ = 0;
  };

  int index_, vic_source_;
  uint32_t pconp_bit_;
  Vic &vic_;
  UartDevice *device_ = nullptr;
  uint32_t dll_ = 0, dlm_ = 0, ier_ = 0, fcr_ = 0, lcr_ = 0, scr_ = 0, lsr_errors_ = 0;
  unsigned trigger_ = 1;        // the receive trigger level FCR gives
  unsigned rx_depth_ = 1;       // the receive FIFO's depth: 16 with the FIFOs enabled, else 1
  uint32_t baud_ = 0;           // baud() for the divisor as it stands
  uint32_t matching_baud_ = 0;  // a line rate found to match baud_ (0: none yet)
  uint64_t *overrun_counter_ = nullptr;  // the board's uartN.overrun_bytes, once counted
  ReceiveHook receive_hook_ = nullptr;
  void *receive_context_ = nullptr;
  bool thre_int_ = false;  // THRE interrupt pending (cleared by IIR read or THR write)
  Fifo rx_, tx_;
  bool tx_busy_ = false;
  EventQueue::Id cti_event_ = 0;
  bool cti_ = false;
  std::string transcript_;
  uint64_t overruns_ = 0, received_ = 0;
};

}  // namespace sim
