// LPC214x USB device controller (UM10139 ch. 14) in slave mode, at register level, with the
// bus side a simulated host drives (sim/devices/usb_host.h).
//
// Modelled:
// - USBDevIntSt/En/Clr/Set/Pri (reset value 0x10, CCEMPTY), USBEpIntSt/En/Clr/Set/Pri;
//   endpoint events set USBEpIntSt only for endpoints enabled in USBEpIntEn (slave mode) and
//   raise EP_SLOW, or EP_FAST for those in USBEpIntPri. USBIntSt in the system control
//   block and VIC source 22 follow the enabled device interrupts.
// - The serial interface engine through USBCmdCode/USBCmdData: Set Address (applied after
//   the next status stage on endpoint 0, or at once when issued twice), Configure Device,
//   Set Mode (the NAK interrupt bits), Read Current Frame Number, Read Test Register,
//   Set/Get Device Status, Get Error Code, Read Error Status, Select Endpoint, Select
//   Endpoint/Clear Interrupt, Set Endpoint Status, Clear Buffer, Validate Buffer. A command
//   completes (CCEMPTY, and CDFULL for data) 16 peripheral clocks after it is written;
//   writing another before that is reported.
// - USBCtrl, USBRxData/USBRxPLen, USBTxData/USBTxPLen; endpoint realisation through USBReEp,
//   USBEpInd and USBMaxPSize (EP_RLZED 32 clocks later), with the packet sizes each
//   endpoint type allows. Control and interrupt endpoints have one buffer, bulk and
//   isochronous ones two (B_1_FULL, B_2_FULL).
// - Soft connect (CON) drives the D+ pull-up through CONNECT on P0.31 (PINSEL1 31:30 = 10);
//   VBUS on P0.23 (PINSEL1 15:14 = 01): its loss while connected sets CON_CH.
// - PCONP bit 31: with the block unpowered its registers read 0 and ignore writes. The
//   engine needs the 48 MHz clock from PLL1: without it commands never complete and the
//   device does not answer on the bus.
// - The bus: SETUP (always taken, overwriting an unread packet: PO; it clears endpoint 0's
//   stalls and pending IN data), OUT and IN with DATA0/DATA1 toggles (a repeated OUT packet
//   is acknowledged and dropped, USB 2.0 8.6.3), NAK when no buffer is ready, with an endpoint
//   event when Set Mode asks for one, STALL on a stalled endpoint, no answer to a wrong
//   address, an unrealised or disabled endpoint, or (but endpoint 0) an unconfigured device.
//   A bus reset drops address, configuration, buffers and stalls and sets RST.
// Not modelled: DMA, the frame interrupt (no SOF), suspend and resume, isochronous timing.
//
// Everything reported about the controller's use (a register written out of turn, an
// impossible packet) is a diagnostic and counts in usb.misuse.
//
// Counters: usb.misuse, usb.setups, usb.out_packets, usb.in_packets, usb.naks, usb.stalls,
// usb.bytes_out, usb.bytes_in, usb.bus_resets.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/clock.h"
#include "sim/peripheral.h"

namespace sim {

enum class UsbHandshake : uint8_t { Ack, Nak, Stall, Timeout };
const char *to_string(UsbHandshake h);

// A board counter a model bumps on a hot path, looked up by name once, at its first use (an
// unused counter stays unlisted): the board's map nodes never move.
class CounterRef {
 public:
  explicit constexpr CounterRef(const char *name) : name_(name) {}
  uint64_t &get(Board &board) { return value_ ? *value_ : find(board); }

 private:
  uint64_t &find(Board &board);
  const char *name_;
  uint64_t *value_ = nullptr;
};

class UsbDevice : public Peripheral {
 public:
  static constexpr int kVicSource = 22;
  // Maps itself at 0xE0090000 and supplies USBIntSt. Lives as long as its board.
  explicit UsbDevice(Board &board);
  ~UsbDevice() override;

  uint32_t read(uint32_t offset) override;
  void write(uint32_t offset, uint32_t value) override;
  void reset() override;
  // USBRxData pops the packet a word a read: equal words in a row are no poll. USBDevIntSt
  // changes without an event while a command is under way (finish_command).
  bool time_varying(uint32_t offset) const override {
    return offset == 0x18 || (offset == 0x00 && done_at_ != kNever);
  }

  // ---- bus side ----
  // The D+ pull-up: what a host sees as an attached full-speed device.
  bool pullup() const;
  void bus_reset();
  UsbHandshake setup(uint8_t address, const uint8_t packet[8]);
  UsbHandshake out(uint8_t address, uint8_t ep, bool data1, const uint8_t *data, size_t n);
  UsbHandshake in(uint8_t address, uint8_t ep, std::vector<uint8_t> &data, bool &data1);

  // ---- observation ----
  uint8_t address() const { return address_; }
  bool configured() const { return configured_; }
  bool soft_connect() const { return con_; }
  bool stalled(uint8_t ep_address) const;
  uint8_t mode() const { return mode_; }

 private:
  struct Packet {
    std::vector<uint8_t> data;
    bool setup = false;
  };
  // An endpoint's buffers (at most two), oldest first. A buffer's bytes keep their storage
  // from one packet to the next.
  struct Buffers {
    Packet slot[2];
    uint8_t head = 0, count = 0;
    size_t size() const { return count; }
    bool empty() const { return count == 0; }
    Packet &front() { return slot[head]; }
    const Packet &front() const { return slot[head]; }
    Packet &push_back() { return slot[(head + count++) & 1]; }
    void pop_front() {
      head ^= 1;
      --count;
    }
    void clear() { head = count = 0; }
  };
  struct Endpoint {
    bool realised = false;
    uint16_t max_packet = 0;
    bool stalled = false;
    bool disabled = false;
    bool toggle = false;  // DATA1 next
    bool overwritten = false;
    bool naked = false;
    Buffers buffers;
  };
  void push_packet(Endpoint &e, const uint8_t *data, size_t n, bool setup);

  [[gnu::cold, gnu::noinline]] void misuse(std::string text);
  [[gnu::cold, gnu::noinline]] void unpowered(const char *text);
  [[gnu::noinline]] void write_other(uint32_t offset, uint32_t value);
  bool powered() const;
  bool clocked() const;
  bool answers(uint8_t address) const;
  static int capacity(int phys);
  uint8_t ep_status(int phys) const;
  void raise_dev(uint32_t bits);
  void raise_ep(int phys);
  void nak(int phys);
  void update_irq();
  void command(uint32_t value);
  [[gnu::noinline]] void command_other(uint32_t phase, uint8_t code);
  void finish_command(uint32_t bits);
  void start_command(uint32_t bits);
  // A command's completion that no interrupt waits for is applied where it can be seen: at
  // the first access to USBDevIntSt (or anything that changes it) at or after its time.
  void settle();
  void apply_done();
  void completion_as_event();
  void sie_command(uint8_t code);
  void sie_write(uint8_t code, uint8_t data);
  uint8_t sie_read(uint8_t code);
  void select_clear_interrupt(int phys);
  void ctrl_write(uint32_t value);
  void load_rx();
  uint32_t rx_data();
  void tx_data(uint32_t value);
  [[gnu::noinline]] void tx_data_other(uint32_t value);
  void realise(int phys, uint32_t size);
  void vbus_changed(bool level);

  std::shared_ptr<bool> alive_;
  Endpoint ep_[32];
  uint32_t dev_int_st_ = 0, dev_int_en_ = 0, dev_int_pri_ = 0;
  uint32_t ep_int_st_ = 0, ep_int_en_ = 0, ep_int_pri_ = 0;
  uint32_t re_ep_ = 0, ep_ind_ = 0;
  uint32_t cmd_data_ = 0;
  uint8_t cmd_ = 0;        // code of the command in progress
  int cmd_read_index_ = 0; // byte of a two-byte read
  bool cmd_busy_ = false;
  Cycles done_at_ = kNever;  // when a completion waits to be applied (settle); kNever: none
  uint32_t done_bits_ = 0;
  int selected_ = 0;       // physical endpoint of the last select
  uint8_t clear_buffer_result_ = 0;
  // data transfer
  uint32_t ctrl_ = 0;
  uint32_t rx_plen_ = 0;
  std::vector<uint8_t> rx_packet_;
  size_t rx_pos_ = 0;
  bool rx_active_ = false;
  int tx_phys_ = -1;
  uint32_t tx_len_ = 0;
  uint32_t tx_fill_ = 0;  // bytes of tx_buf_ written
  std::array<uint8_t, 1024> tx_buf_{};
  int tx_ready_phys_ = -1;  // a fully written packet waiting for Validate Buffer
  uint32_t tx_ready_len_ = 0;
  std::array<uint8_t, 1024> tx_ready_{};
  // device state
  uint8_t address_ = 0;
  bool dev_en_ = false;
  bool address_pending_ = false;
  uint8_t pending_address_ = 0;
  bool pending_dev_en_ = false;
  bool configured_ = false;
  uint8_t mode_ = 0;
  bool con_ = false, con_ch_ = false, sus_ = false, sus_ch_ = false, rst_ = false;
  bool vbus_ = false;
  bool warned_unpowered_ = false;
  CounterRef naks_{"usb.naks"}, stalls_{"usb.stalls"}, setups_{"usb.setups"};
  CounterRef out_packets_{"usb.out_packets"}, bytes_out_{"usb.bytes_out"};
  CounterRef in_packets_{"usb.in_packets"}, bytes_in_{"usb.bytes_in"};
};

}  // namespace sim
