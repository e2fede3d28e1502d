#include "sim/chip/usb_device.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "sim/chip/memory_map.h"
#include "sim/board.h"
#include "sim/chip/gpio.h"
#include "sim/chip/scb.h"
#include "sim/chip/vic.h"
#include "sim/pins.h"

namespace sim {

namespace {

// USBDevIntSt bits.
constexpr uint32_t kFrame = 1u << 0;
constexpr uint32_t kEpFast = 1u << 1;
constexpr uint32_t kEpSlow = 1u << 2;
constexpr uint32_t kDevStat = 1u << 3;
constexpr uint32_t kCcEmpty = 1u << 4;
constexpr uint32_t kCdFull = 1u << 5;
constexpr uint32_t kEpRealised = 1u << 8;
constexpr uint32_t kDevIntMask = 0x3FFu;

constexpr uint32_t kRxDataValid = 1u << 10;
constexpr uint32_t kRxPktReady = 1u << 11;

constexpr Cycles kCommandCycles = 16;
constexpr Cycles kRealiseCycles = 32;
constexpr uint32_t kUsbClockHz = 48'000'000;

constexpr Pin kVbusPin = P0(23);
constexpr Pin kConnectPin = P0(31);
constexpr unsigned kVbusFunction = 1;
constexpr unsigned kConnectFunction = 2;

enum class EpType { Control, Interrupt, Bulk, Iso };
constexpr EpType type_of(int phys) {
  const int n = phys >> 1;
  if (n == 0) return EpType::Control;
  switch (n % 3) {
    case 1: return EpType::Interrupt;
    case 2: return EpType::Bulk;
    default: return EpType::Iso;
  }
}

// Set Mode bits that ask for an endpoint event on a NAK (UM10139 14.10), by physical endpoint.
constexpr uint8_t nak_mode_bit_of(int phys) {
  const bool in = phys & 1;
  switch (type_of(phys)) {
    case EpType::Control: return in ? 0x02 : 0x04;
    case EpType::Interrupt: return in ? 0x08 : 0x10;
    case EpType::Bulk: return in ? 0x20 : 0x40;
    default: return 0;
  }
}
constexpr std::array<uint8_t, 32> kNakModeBit = [] {
  std::array<uint8_t, 32> m{};
  for (int p = 0; p < 32; p++) m[p] = nak_mode_bit_of(p);
  return m;
}();

// Buffers a physical endpoint has: bulk and isochronous ones two, the others one.
constexpr std::array<uint8_t, 32> kCapacity = [] {
  std::array<uint8_t, 32> c{};
  for (int p = 0; p < 32; p++) c[p] = (type_of(p) == EpType::Bulk || type_of(p) == EpType::Iso) ? 2 : 1;
  return c;
}();

// Select Endpoint's bits that follow from how many buffers are full, by physical endpoint
// and count: FE (for IN the AND of the buffers' full flags, for OUT their OR: UM10139 14.10),
// B_1_FULL and B_2_FULL.
constexpr std::array<std::array<uint8_t, 3>, 32> kCountStatus = [] {
  std::array<std::array<uint8_t, 3>, 32> t{};
  for (int p = 0; p < 32; p++) {
    for (unsigned n = 0; n < 3; n++) {
      const bool out = !(p & 1);
      const bool fe = out ? n > 0 : n >= kCapacity[p];
      t[p][n] = static_cast<uint8_t>(fe | ((n >= 1) << 5) | ((n >= 2) << 6));
    }
  }
  return t;
}();

std::string hex(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%02X", v);
  return buf;
}

}  // namespace

inline void UsbDevice::settle() {
  if (board_.now() >= done_at_) [[unlikely]]
    apply_done();
}

uint64_t &CounterRef::find(Board &board) {
  value_ = &board.counter(name_);
  return *value_;
}

void UsbDevice::misuse(std::string text) {
  ++board_.counter("usb.misuse");
  board_.diag(std::move(text));
}

const char *to_string(UsbHandshake h) {
  switch (h) {
    case UsbHandshake::Ack: return "ACK";
    case UsbHandshake::Nak: return "NAK";
    case UsbHandshake::Stall: return "STALL";
    default: return "no answer";
  }
}

UsbDevice::UsbDevice(Board &board) : Peripheral(board), alive_(std::make_shared<bool>(true)) {
  reset();
  board.map_peripheral(chip_map::kUsb, this);
  board.scb().usb_int_status = [this] {
    settle();
    uint32_t v = 1u << 31;  // EN_USB_INTS
    const uint32_t active = dev_int_st_ & dev_int_en_;
    const uint32_t high = active & (kEpFast | ((dev_int_pri_ & 1u) ? kFrame : 0u));
    if (active & ~high) v |= 1u;
    if (high) v |= 2u;
    return v;
  };
  std::weak_ptr<bool> alive = alive_;
  board.pins().on_change(kVbusPin, [this, alive](bool level) {
    if (auto a = alive.lock(); a && *a) vbus_changed(level);
  });
  vbus_ = board.pins().level(kVbusPin);
}

UsbDevice::~UsbDevice() {
  *alive_ = false;
  board_.scb().usb_int_status = nullptr;
}

void UsbDevice::reset() {
  for (auto &e : ep_) e = Endpoint{};
  // EP0 OUT and IN come out of reset realised with 8-byte packets.
  ep_[0].realised = ep_[1].realised = true;
  ep_[0].max_packet = ep_[1].max_packet = 8;
  re_ep_ = 0x3;
  dev_int_st_ = kCcEmpty;
  dev_int_en_ = dev_int_pri_ = 0;
  ep_int_st_ = ep_int_en_ = ep_int_pri_ = 0;
  ep_ind_ = 0;
  cmd_data_ = 0;
  cmd_ = 0;
  cmd_read_index_ = 0;
  cmd_busy_ = false;
  done_at_ = kNever;
  selected_ = 0;
  clear_buffer_result_ = 0;
  ctrl_ = 0;
  rx_plen_ = 0;
  rx_packet_.clear();
  rx_pos_ = 0;
  rx_active_ = false;
  tx_phys_ = -1;
  tx_len_ = 0;
  tx_fill_ = 0;
  tx_ready_phys_ = -1;
  tx_ready_len_ = 0;
  address_ = 0;
  dev_en_ = false;
  address_pending_ = false;
  pending_address_ = 0;
  pending_dev_en_ = false;
  configured_ = false;
  mode_ = 0;
  con_ = con_ch_ = sus_ = sus_ch_ = rst_ = false;
  warned_unpowered_ = false;
  board_.pins().drive(kConnectPin, this, Drive::Release);
  board_.vic().set_line(kVicSource, false);
}

bool UsbDevice::powered() const { return board_.scb().powered(31); }

bool UsbDevice::clocked() const { return board_.scb().usb_clock_hz() == kUsbClockHz; }

bool UsbDevice::pullup() const {
  return con_ && powered() && board_.pinsel().function(kConnectPin) == kConnectFunction;
}

// The device's own fields first: a host's polls of an idle endpoint are most of the calls.
bool UsbDevice::answers(uint8_t address) const {
  return dev_en_ && address == address_ && pullup() && clocked();
}

int UsbDevice::capacity(int phys) { return kCapacity[phys]; }

bool UsbDevice::stalled(uint8_t ep_address) const {
  return ep_[((ep_address & 0x0F) << 1) | (ep_address >> 7)].stalled;
}

inline uint8_t UsbDevice::ep_status(int phys) const {
  const Endpoint &e = ep_[phys];
  const unsigned n = e.buffers.count;
  // A SETUP is only ever the front packet of an OUT endpoint.
  const bool stp = n > 0 && e.buffers.front().setup;
  return static_cast<uint8_t>(kCountStatus[phys][n] | (e.stalled << 1) | (stp << 2) | (e.overwritten << 3) |
                              (e.naked << 4));
}

void UsbDevice::update_irq() {
  board_.vic().set_line(kVicSource, (dev_int_st_ & dev_int_en_) != 0);
}

void UsbDevice::raise_dev(uint32_t bits) {
  settle();
  dev_int_st_ |= bits;
  update_irq();
}

inline void UsbDevice::raise_ep(int phys) {
  const uint32_t bit = 1u << phys;
  if (!(ep_int_en_ & bit)) return;  // DMA mode: not modelled
  ep_int_st_ |= bit;
  raise_dev((ep_int_pri_ & bit) ? kEpFast : kEpSlow);
}

inline void UsbDevice::nak(int phys) {
  ep_[phys].naked = true;
  ++naks_.get(board_);
  if (mode_ & kNakModeBit[phys]) raise_ep(phys);
}

// ---------------------------------------------------------------- registers

void UsbDevice::unpowered(const char *text) {
  if (!warned_unpowered_) misuse(text);
  warned_unpowered_ = true;
}

uint32_t UsbDevice::read(uint32_t offset) {
  if (!powered()) [[unlikely]] {
    unpowered("USB register read with the block unpowered (PCONP bit 31)");
    return 0;
  }
  // USBDevIntSt first: the engine's command waits poll it.
  if (offset == 0x00) [[likely]] {
    settle();
    return dev_int_st_;
  }
  switch (offset) {
    case 0x04: return dev_int_en_;
    case 0x14: return cmd_data_;
    case 0x18: return rx_data();
    case 0x20: return rx_plen_;
    case 0x28: return ctrl_;
    case 0x30: return ep_int_st_;
    case 0x34: return ep_int_en_;
    case 0x44: return re_ep_;
    case 0x4C: return ep_[ep_ind_ & 31].max_packet;
    default: return 0;
  }
}

// The registers the firmware writes for every packet and command; the rest out of line.
void UsbDevice::write(uint32_t offset, uint32_t value) {
  if (!powered()) [[unlikely]] {
    unpowered("USB register written with the block unpowered (PCONP bit 31)");
    return;
  }
  if (offset == 0x08) {
    settle();
    dev_int_st_ &= ~value;
    update_irq();
  } else if (offset == 0x10) {
    command(value);
  } else if (offset == 0x1C) {
    tx_data(value);
  } else {
    write_other(offset, value);
  }
}

void UsbDevice::write_other(uint32_t offset, uint32_t value) {
  switch (offset) {
    case 0x04:
      // The line follows the enabled bits from now on: a completion still to come that may
      // raise it is an event again.
      settle();
      if (done_at_ != kNever) completion_as_event();
      dev_int_en_ = value & kDevIntMask;
      update_irq();
      return;
    case 0x0C: raise_dev(value & kDevIntMask); return;
    case 0x24:
      if (tx_phys_ < 0) {
        misuse("USBTxPLen written without WR_EN");
        return;
      }
      tx_len_ = value & 0x3FFu;
      if (tx_len_ > ep_[tx_phys_].max_packet)
        misuse("USBTxPLen " + std::to_string(tx_len_) + " exceeds the endpoint's max packet");
      if (tx_len_ == 0) {
        tx_ready_phys_ = tx_phys_;
        tx_ready_len_ = 0;
      }
      return;
    case 0x28: ctrl_write(value); return;
    case 0x2C: dev_int_pri_ = value & 3u; update_irq(); return;
    case 0x34: ep_int_en_ = value; return;
    case 0x38:
      settle();
      if (cmd_busy_) misuse("USBEpIntClr written before the engine took the previous command");
      for (int p = 0; p < 32; p++) {
        if (value & (1u << p)) select_clear_interrupt(p);
      }
      if (value) finish_command(kCdFull);
      return;
    case 0x3C:
      for (int p = 0; p < 32; p++) {
        if (value & (1u << p)) {
          ep_int_st_ |= 1u << p;
          raise_dev((ep_int_pri_ & (1u << p)) ? kEpFast : kEpSlow);
        }
      }
      return;
    case 0x40: ep_int_pri_ = value; return;
    case 0x44:
      for (int p = 0; p < 32; p++) {
        if ((re_ep_ & (1u << p)) && !(value & (1u << p))) {
          ep_[p].realised = false;
          ep_[p].buffers.clear();
        }
      }
      re_ep_ = value;
      return;
    case 0x48: ep_ind_ = value & 31u; return;
    case 0x4C: realise(static_cast<int>(ep_ind_), value & 0x3FFu); return;
    default:
      if (offset >= 0x50) misuse("USB DMA registers are not modelled");
      return;
  }
}

void UsbDevice::realise(int phys, uint32_t size) {
  bool ok = false;
  switch (type_of(phys)) {
    case EpType::Control:
    case EpType::Bulk: ok = size == 8 || size == 16 || size == 32 || size == 64; break;
    case EpType::Interrupt: ok = size >= 1 && size <= 64; break;
    case EpType::Iso: ok = size >= 1 && size <= 1023; break;
  }
  if (!ok) misuse("USBMaxPSize " + std::to_string(size) + " not allowed for physical endpoint " +
                       std::to_string(phys));
  if (!(re_ep_ & (1u << phys)))
    misuse("USBMaxPSize for physical endpoint " + std::to_string(phys) + " not set in USBReEp");
  Endpoint &e = ep_[phys];
  e.max_packet = static_cast<uint16_t>(size);
  e.realised = (re_ep_ & (1u << phys)) != 0;
  board_.after(kRealiseCycles, [this] { raise_dev(kEpRealised); }, this);
}

// ---------------------------------------------------------------- serial interface engine

// The engine takes kCommandCycles. The firmware polls USBDevIntSt for CCEMPTY and CDFULL
// and enables neither as an interrupt, so the completion is no event (one a command: a
// quarter of a USB session's events) but is applied by settle(), which every access that
// reads or changes USBDevIntSt calls first; an access at or after done_at_ comes after the
// boundary an event would have run at, so it sees the same bits at the same time, and
// time_varying keeps the fast-forward from jumping over it. A completion that may raise the
// interrupt line, or one of a command written while another is under way, is an event.
void UsbDevice::finish_command(uint32_t bits) {
  if (!clocked()) {
    misuse("USB command with no 48 MHz USB clock (PLL1): the engine does not answer");
    return;
  }
  settle();
  if (done_at_ != kNever) completion_as_event();
  start_command(bits);
}

// finish_command's part once the engine is clocked and no completion waits.
inline void UsbDevice::start_command(uint32_t bits) {
  cmd_busy_ = true;
  if (bits & dev_int_en_) [[unlikely]] {
    board_.after(kCommandCycles, [this, bits] {
      cmd_busy_ = false;
      raise_dev(bits);
    }, this);
    return;
  }
  done_at_ = board_.now() + kCommandCycles;
  done_bits_ = bits;
}

void UsbDevice::apply_done() {
  done_at_ = kNever;
  cmd_busy_ = false;
  dev_int_st_ |= done_bits_;
  update_irq();
}

void UsbDevice::completion_as_event() {
  const Cycles at = done_at_;
  done_at_ = kNever;
  board_.at(at, [this, bits = done_bits_] {
    cmd_busy_ = false;
    raise_dev(bits);
  }, this);
}

// Select Endpoint's command and read phases (the firmware's endpoint polls) first; the rest
// out of line.
void UsbDevice::command(uint32_t value) {
  settle();
  const uint32_t phase = (value >> 8) & 0xFFu;
  const uint8_t code = static_cast<uint8_t>(value >> 16);
  if (code < 0x20 && !cmd_busy_ && done_at_ == kNever && clocked()) [[likely]] {
    if (phase == 0x05) {
      cmd_ = code;
      cmd_read_index_ = 0;
      selected_ = code;
      start_command(kCcEmpty);
      return;
    }
    if (phase == 0x02 && code == cmd_) {
      cmd_data_ = ep_status(code);
      start_command(kCcEmpty | kCdFull);
      return;
    }
  }
  command_other(phase, code);
}

void UsbDevice::command_other(uint32_t phase, uint8_t code) {
  if (cmd_busy_) misuse("USBCmdCode written before the engine took the previous command");
  switch (phase) {
    case 0x05:
      cmd_ = code;
      cmd_read_index_ = 0;
      sie_command(code);
      finish_command(kCcEmpty);
      return;
    case 0x01:
      sie_write(cmd_, code);
      finish_command(kCcEmpty);
      return;
    case 0x02:
      if (code != cmd_) misuse("USB read phase for " + hex(code) + " after command " + hex(cmd_));
      cmd_data_ = sie_read(code);
      finish_command(kCcEmpty | kCdFull);
      return;
    default:
      misuse("USBCmdCode with an unknown phase " + hex(phase));
      return;
  }
}

void UsbDevice::sie_command(uint8_t code) {
  if (code < 0x20) {
    selected_ = code;
  } else if (code >= 0x40 && code < 0x60) {
    selected_ = code - 0x40;
  } else if (code == 0xF2) {  // Clear Buffer
    Endpoint &e = ep_[selected_];
    if (e.overwritten) {
      clear_buffer_result_ = 1;  // the new SETUP stays to be read
    } else {
      clear_buffer_result_ = 0;
      if (!e.buffers.empty()) e.buffers.pop_front();
    }
    rx_active_ = false;
    rx_plen_ = 0;
  } else if (code == 0xFA) {  // Validate Buffer
    if (selected_ & 1) {
      Endpoint &e = ep_[selected_];
      if (tx_ready_phys_ != selected_) {
        misuse("Validate Buffer with no packet written to physical endpoint " + std::to_string(selected_));
      } else if (e.buffers.size() >= static_cast<size_t>(capacity(selected_))) {
        misuse("Validate Buffer with no free buffer on physical endpoint " + std::to_string(selected_));
      } else {
        push_packet(e, tx_ready_.data(), tx_ready_len_, false);
      }
      tx_ready_phys_ = -1;
    }
  } else if (code != 0xD0 && code != 0xD8 && code != 0xF3 && code != 0xF5 && code != 0xFB &&
             code != 0xFD && code != 0xFE && code != 0xFF) {
    misuse("unknown USB engine command " + hex(code));
  }
}

void UsbDevice::sie_write(uint8_t code, uint8_t data) {
  switch (code) {
    case 0xD0: {  // Set Address: applied after the status stage, at once when issued twice
      const uint8_t address = data & 0x7F;
      const bool enable = data & 0x80;
      if (address_pending_ && pending_address_ == address && pending_dev_en_ == enable) {
        address_ = address;
        dev_en_ = enable;
        address_pending_ = false;
      } else {
        address_pending_ = true;
        pending_address_ = address;
        pending_dev_en_ = enable;
      }
      return;
    }
    case 0xD8: configured_ = data & 1u; return;
    case 0xF3: mode_ = data; return;
    case 0xFE: {
      const bool was = pullup();
      con_ = data & 1u;
      sus_ = data & 4u;
      board_.pins().drive(kConnectPin, this, pullup() ? Drive::Low : Drive::Release);
      if (was != pullup()) ++board_.counter(pullup() ? "usb.connects" : "usb.disconnects");
      return;
    }
    default:
      if (code >= 0x40 && code < 0x60) {  // Set Endpoint Status
        const int p = code - 0x40;
        Endpoint &e = ep_[p];
        e.stalled = data & 1u;
        e.disabled = data & 0x20u;
        // Writing ST, 1 or 0, re-initialises the endpoint (UM10139, Set Endpoint Status): its
        // buffers are flushed and it restarts at DATA0; the interrupt status stays. A control
        // endpoint's buffers belong to its transfer, which a SETUP starts over (setup()).
        e.toggle = false;
        if (p >= 2) e.buffers.clear();
        if ((data & 0x80u) && p < 2 && !(ep_[0].buffers.size() && ep_[0].buffers.front().setup))
          ep_[0].stalled = ep_[1].stalled = true;  // CND_ST
        return;
      }
      misuse("write phase for USB command " + hex(code) + ", which takes no data");
      return;
  }
}

uint8_t UsbDevice::sie_read(uint8_t code) {
  switch (code) {
    case 0xF5: return 0;  // frame number: no SOF modelled
    case 0xFD: return (cmd_read_index_++ == 0) ? 0x0F : 0xA5;
    case 0xFE: {
      const uint8_t v = (con_ ? 1 : 0) | (con_ch_ ? 2 : 0) | (sus_ ? 4 : 0) | (sus_ch_ ? 8 : 0) |
                        (rst_ ? 16 : 0);
      con_ch_ = sus_ch_ = rst_ = false;
      return v;
    }
    case 0xFF:
    case 0xFB:
      return 0;
    case 0xF2: return clear_buffer_result_;
    default:
      if (code < 0x20) return ep_status(code);
      if (code >= 0x40 && code < 0x60) {
        const int p = code - 0x40;
        const uint8_t st = ep_status(p);
        ep_int_st_ &= ~(1u << p);
        ep_[p].overwritten = false;
        ep_[p].naked = false;
        return st;
      }
      misuse("read phase for USB command " + hex(code) + ", which returns no data");
      return 0;
  }
}

// One Select Endpoint/Clear Interrupt per bit written; USBCmdData keeps the last status.
void UsbDevice::select_clear_interrupt(int phys) {
  cmd_ = static_cast<uint8_t>(0x40 + phys);
  selected_ = phys;
  cmd_data_ = sie_read(cmd_);
}

// ---------------------------------------------------------------- data registers

void UsbDevice::push_packet(Endpoint &e, const uint8_t *data, size_t n, bool setup) {
  Packet &p = e.buffers.push_back();
  p.data.assign(data, data + n);
  p.setup = setup;
}

void UsbDevice::ctrl_write(uint32_t value) {
  if (tx_phys_ >= 0 && tx_len_ > 0 && tx_fill_ < tx_len_)
    misuse("USBCtrl rewritten in the middle of a packet write");
  ctrl_ = value & 0x3Fu;
  const int log = static_cast<int>((value >> 2) & 0x0Fu);
  rx_active_ = value & 1u;
  if (rx_active_) {
    load_rx();
  } else {
    rx_plen_ &= ~kRxPktReady;
  }
  if (value & 2u) {
    tx_phys_ = log * 2 + 1;
    tx_len_ = 0;
    tx_fill_ = 0;
    if (!ep_[tx_phys_].realised) misuse("WR_EN on unrealised endpoint " + std::to_string(log));
  } else {
    tx_phys_ = -1;
  }
}

void UsbDevice::load_rx() {
  const int p = static_cast<int>((ctrl_ >> 2) & 0x0Fu) * 2;
  const Endpoint &e = ep_[p];
  if (!e.realised || e.buffers.empty()) {
    rx_plen_ = 0;
    return;
  }
  rx_packet_ = e.buffers.front().data;
  rx_pos_ = 0;
  rx_plen_ = static_cast<uint32_t>(rx_packet_.size()) | kRxDataValid | kRxPktReady;
}

uint32_t UsbDevice::rx_data() {
  if (!rx_active_ || !(rx_plen_ & kRxPktReady)) {
    misuse("USBRxData read with no packet ready");
    return 0;
  }
  uint32_t w = 0;
  for (int k = 0; k < 4; k++) {
    if (rx_pos_ + k < rx_packet_.size()) w |= static_cast<uint32_t>(rx_packet_[rx_pos_ + k]) << (8 * k);
  }
  rx_pos_ += 4;
  if (rx_pos_ >= rx_packet_.size()) {
    rx_active_ = false;  // RD_EN ends with the packet's last word
    ctrl_ &= ~1u;
  }
  return w;
}

// A packet's words but its last, as the firmware writes them (bytes in bus order, the low
// one first); the rest out of line.
inline void UsbDevice::tx_data(uint32_t value) {
  const uint32_t fill = tx_fill_;
  if (tx_phys_ >= 0 && fill + 4 < tx_len_) [[likely]] {
    uint8_t *p = tx_buf_.data() + fill;
    p[0] = static_cast<uint8_t>(value);
    p[1] = static_cast<uint8_t>(value >> 8);
    p[2] = static_cast<uint8_t>(value >> 16);
    p[3] = static_cast<uint8_t>(value >> 24);
    tx_fill_ = fill + 4;
    return;
  }
  tx_data_other(value);
}

void UsbDevice::tx_data_other(uint32_t value) {
  if (tx_phys_ < 0) {
    misuse("USBTxData written without WR_EN");
    return;
  }
  if (tx_len_ == 0) return;  // a zero-length packet was complete with its length
  // Bytes in bus order, the low one first; those past the length are dropped.
  uint32_t fill = tx_fill_;
  if (fill < tx_len_ && tx_len_ - fill >= 4) {
    tx_buf_[fill] = static_cast<uint8_t>(value);
    tx_buf_[fill + 1] = static_cast<uint8_t>(value >> 8);
    tx_buf_[fill + 2] = static_cast<uint8_t>(value >> 16);
    tx_buf_[fill + 3] = static_cast<uint8_t>(value >> 24);
    fill += 4;
  } else {
    for (int k = 0; k < 4 && fill < tx_len_; k++) tx_buf_[fill++] = static_cast<uint8_t>(value >> (8 * k));
  }
  tx_fill_ = fill;
  if (tx_fill_ >= tx_len_) {
    tx_ready_phys_ = tx_phys_;
    tx_ready_len_ = tx_fill_;
    std::memcpy(tx_ready_.data(), tx_buf_.data(), tx_fill_);
    tx_phys_ = -1;
    ctrl_ &= ~2u;  // WR_EN ends with the packet's last byte
  }
}

// ---------------------------------------------------------------- pins

void UsbDevice::vbus_changed(bool level) {
  const bool was = vbus_;
  vbus_ = level;
  if (was && !level && con_ && powered() && board_.pinsel().function(kVbusPin) == kVbusFunction) {
    con_ch_ = true;
    raise_dev(kDevStat);
  }
}

// ---------------------------------------------------------------- bus side

void UsbDevice::bus_reset() {
  if (!powered() || !clocked()) return;
  ++board_.counter("usb.bus_resets");
  address_ = 0;
  dev_en_ = true;
  address_pending_ = false;
  configured_ = false;
  for (auto &e : ep_) {
    e.buffers.clear();
    e.stalled = e.disabled = e.toggle = e.overwritten = e.naked = false;
  }
  rx_active_ = false;
  rx_plen_ = 0;
  tx_phys_ = -1;
  tx_ready_phys_ = -1;
  rst_ = true;
  raise_dev(kDevStat);
}

UsbHandshake UsbDevice::setup(uint8_t address, const uint8_t packet[8]) {
  if (!answers(address) || !ep_[0].realised) return UsbHandshake::Timeout;
  ++setups_.get(board_);
  Endpoint &o = ep_[0];
  Endpoint &i = ep_[1];
  // USB 2.0 8.5.3: a SETUP is always taken and starts a new control transfer.
  o.stalled = i.stalled = false;
  i.buffers.clear();
  if (!o.buffers.empty()) {
    o.overwritten = true;
    o.buffers.clear();
  }
  push_packet(o, packet, 8, true);
  o.toggle = i.toggle = true;
  if (rx_active_ && ((ctrl_ >> 2) & 0x0Fu) == 0) load_rx();
  raise_ep(0);
  return UsbHandshake::Ack;
}

UsbHandshake UsbDevice::out(uint8_t address, uint8_t ep, bool data1, const uint8_t *data, size_t n) {
  const int p = (ep & 0x0F) * 2;
  Endpoint &e = ep_[p];
  if (!answers(address) || !e.realised || e.disabled || (p != 0 && !configured_)) return UsbHandshake::Timeout;
  if (n > e.max_packet) {
    board_.diag("host sent " + std::to_string(n) + " bytes to OUT endpoint " + std::to_string(ep & 0x0F) +
                " of max packet " + std::to_string(e.max_packet));
    return UsbHandshake::Timeout;  // babble
  }
  if (e.stalled) {
    ++stalls_.get(board_);
    return UsbHandshake::Stall;
  }
  if (e.buffers.size() >= static_cast<size_t>(capacity(p))) {
    nak(p);
    return UsbHandshake::Nak;
  }
  if (data1 != e.toggle) return UsbHandshake::Ack;  // a repeat of a packet already taken
  e.toggle = !e.toggle;
  push_packet(e, data, n, false);
  ++out_packets_.get(board_);
  bytes_out_.get(board_) += n;
  if (rx_active_ && static_cast<int>((ctrl_ >> 2) & 0x0Fu) * 2 == p && !(rx_plen_ & kRxPktReady)) load_rx();
  raise_ep(p);
  return UsbHandshake::Ack;
}

UsbHandshake UsbDevice::in(uint8_t address, uint8_t ep, std::vector<uint8_t> &data, bool &data1) {
  const int p = (ep & 0x0F) * 2 + 1;
  Endpoint &e = ep_[p];
  if (!answers(address) || !e.realised || e.disabled || (p != 1 && !configured_)) return UsbHandshake::Timeout;
  if (e.stalled) {
    ++stalls_.get(board_);
    return UsbHandshake::Stall;
  }
  if (e.buffers.empty()) {
    nak(p);
    return UsbHandshake::Nak;
  }
  // The packet's storage goes to the host; the buffer takes the host's in exchange.
  data.swap(e.buffers.front().data);
  e.buffers.pop_front();
  data1 = e.toggle;
  e.toggle = !e.toggle;
  ++in_packets_.get(board_);
  bytes_in_.get(board_) += data.size();
  if (p == 1 && address_pending_) {  // the status stage of SET_ADDRESS has gone
    address_ = pending_address_;
    dev_en_ = pending_dev_en_;
    address_pending_ = false;
  }
  raise_ep(p);
  return UsbHandshake::Ack;
}

}  // namespace sim
