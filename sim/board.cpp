#include "sim/board.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "sim/chip/adc1.h"
#include "sim/chip/gpio.h"
#include "sim/chip/rtc.h"
#include "sim/chip/scb.h"
#include "sim/chip/spi0.h"
#include "sim/chip/timer0.h"
#include "sim/chip/uart.h"
#include "sim/chip/vic.h"
#include "sim/energy.h"
#include "sim/chip/memory_map.h"
#include "sim/host_cpu.h"
#include "sim/pins.h"

namespace sim {

namespace {

constexpr size_t kMaxDiagnostics = 2000;

}  // namespace

Board::Board(BoardOptions options) : options_(options) {
  if (current_) throw std::logic_error("sim::Board: only one board at a time");
  current_ = this;
  now_ = 0;
  access_cycles_ = options_.access_cycles;
  delay_unit_cycles_ = options_.delay_unit_cycles;
  quiet_until_ = 0;
  spi0_raw_ = nullptr;
  gpio_raw_ = nullptr;
  clear_quick_blocks();
  slow_clock_ = false;
  spi_quick_ = false;
  spi_chain_ = 0;
  quick_boundaries_ = false;
  quick_delays_ = false;
  poll_size_ = 0;
  poll_repeats_ = 0;
  pins_ = std::make_unique<Pins>(*this);
  vic_ = std::make_unique<Vic>(*this);
  pinsel_ = std::make_unique<Pinsel>(*this);
  gpio_ = std::make_unique<Gpio>(*this);
  timer0_ = std::make_unique<Timer0>(*this);
  rtc_ = std::make_unique<Rtc>(*this);
  uart0_ = std::make_unique<Uart>(*this, 0, 6, 3);
  uart1_ = std::make_unique<Uart>(*this, 1, 7, 4);
  spi0_ = std::make_unique<Spi0>(*this);
  adc1_ = std::make_unique<Adc1>(*this);
  scb_ = std::make_unique<Scb>(*this);
  wdt_ = std::make_unique<Watchdog>(*this);
  spi0_->wire(pinsel_.get(), pins_.get());
  pinsel_raw_ = pinsel_.get();
  cpu_ = options_.make_cpu ? options_.make_cpu(*this) : std::make_unique<HostCpu>(*this);
  quick_boundaries_ = cpu_->quick_boundaries();
  quick_delays_ = cpu_->quick_delays();
  vic_raw_ = vic_.get();
  spi0_raw_ = spi0_.get();
  update_spi_quick();

  on_chip_.push_back(vic_.get());  // first: a reset clears the lines before sources drop them
  map_peripheral(chip_map::kWdt, wdt_.get());
  map_peripheral(chip_map::kTimer0, timer0_.get());
  map_peripheral(chip_map::kUart0, uart0_.get());
  map_peripheral(chip_map::kUart1, uart1_.get());
  map_peripheral(chip_map::kSpi0, spi0_.get());
  map_peripheral(chip_map::kRtc, rtc_.get());
  map_peripheral(chip_map::kGpio, gpio_.get());
  map_peripheral(chip_map::kPinsel, pinsel_.get());
  map_peripheral(chip_map::kAdc1, adc1_.get());
  map_peripheral(chip_map::kScb, scb_.get());
  energy_ = std::make_unique<EnergyMeter>(*this);
}

Board::~Board() {
  cpu_.reset();  // unwinds the firmware before the peripherals go
  spi_chain_ = 0;
  spi_quick_ = false;
  spi0_raw_ = nullptr;
  gpio_raw_ = nullptr;
  clear_quick_blocks();
  current_ = nullptr;
}

void Board::no_board() {
  std::fprintf(stderr, "sim: firmware touched a register with no board\n");
  std::abort();
}

void Board::map_peripheral(uint32_t base, Peripheral *p) {
  uint32_t index = (base - chip_map::kApbBase) / chip_map::kApbBlock;
  if (base < chip_map::kApbBase || index >= kApbBlocks) throw std::logic_error("sim: no APB block there");
  settle_spi_chain();
  apb_[index] = p;
  // SPI0's block takes the direct path only while SPI0 owns it.
  if (index == (chip_map::kSpi0 - chip_map::kApbBase) / chip_map::kApbBlock) {
    spi0_raw_ = p == spi0_.get() ? spi0_.get() : nullptr;
    update_spi_quick();
  }
  if (index == (chip_map::kGpio - chip_map::kApbBase) / chip_map::kApbBlock)
    gpio_raw_ = p == gpio_.get() ? gpio_.get() : nullptr;
  update_quick_blocks();
  on_chip_.push_back(p);
}

void Board::update_quick_blocks() {
  gpio_quick_ = slow_clock_ ? nullptr : gpio_raw_;
  for (uint32_t i = 0; i < kApbBlocks; ++i) {
    Peripheral *const p = slow_clock_ ? nullptr : apb_[i];
    quick_read_[i] = p;
    // SPI0 and the pin connect block have more to do after their writes (write_general).
    quick_write_[i] = p == spi0_raw_ || p == pinsel_raw_ ? nullptr : p;
  }
}

uint64_t &Board::counter(std::string_view name) {
  settle_spi_chain();  // sd.bytes takes the card chain's bytes
  // Models count in their hot paths, mostly with string literals: remember where a name's
  // counter lives in a slot chosen by the text's address, checked by content (map nodes
  // never move, so the key's view stays valid).
  size_t slot = (reinterpret_cast<uintptr_t>(name.data()) >> 3) % kCounterCache;
  CounterSlot &c = counter_cache_[slot];
  if (c.value && c.key == name) return *c.value;
  auto it = counters_.find(name);
  if (it == counters_.end()) it = counters_.emplace(std::string(name), 0).first;
  c = CounterSlot{std::string_view(it->first), &it->second};
  return it->second;
}

void Board::diag(std::string text) {
  ++counter("sim.diagnostics");
  if (diagnostics_.size() < kMaxDiagnostics) diagnostics_.push_back(Diagnostic{now_, std::move(text)});
  if (std::getenv("LOGGER_SIM_TRACE"))
    std::fprintf(stderr, "[%12.6f s] %s\n", to_seconds(now_), diagnostics_.back().text.c_str());
}

Cycles Board::longest_masked(int source) const { return vic_->longest_masked(source); }

// ---------------------------------------------------------------- harness side

void Board::power_up(void (*entry)()) {
  if (cpu_->active()) cpu_->power_off();
  energy_->update();
  powered_ = true;
  chip_reset("power-up");
  ++counter("board.power_ups");
  cpu_->power_up(entry);
}

// The harness's turn begins and ends with no byte's chain: it may change what a chain
// counts on, or call firmware code on its own thread.
bool Board::call(const std::function<void()> &fn) {
  settle_spi_chain();
  const bool done = cpu_->call(fn);
  settle_spi_chain();
  return done;
}

void Board::run_until(Cycles when) {
  while (now_ < when) {
    if (cpu_->active()) {
      settle_spi_chain();
      cpu_->run(when);
      settle_spi_chain();
      if (cpu_->active()) continue;  // paused at the limit
    }
    // No firmware runs: time passes on the devices and peripherals alone.
    Cycles t = events_.next_time();
    if (t > when) {
      now_ = when;
      break;
    }
    EventQueue::Fn fn;
    events_.pop(t, fn);
    if (t > now_) now_ = t;
    fn();
    energy_->update();
    if (reset_pending_) {
      chip_reset(reset_cause_);
      cpu_->restart();
    }
  }
}

void Board::power_off() {
  cpu_->power_off();
  energy_->update();
  powered_ = false;
  rtc_->power_lost();
  chip_reset("power-off");
}

bool Board::firmware_running() const { return cpu_->active(); }
bool Board::firmware_halted() const { return cpu_->halted(); }
std::string Board::halt_reason() const { return cpu_->halt_reason(); }

void Board::chip_reset(const std::string &cause) {
  settle_spi_chain();
  if (before_reset) before_reset(cause);
  reset_pending_ = false;
  quiet_until_ = 0;
  if (cause != "power-up" && cause != "power-off") ++counter("board.resets");
  if (!cause.empty() && cause != "power-up" && cause != "power-off")
    ++counter("board.resets." + cause);
  for (Peripheral *p : on_chip_) events_.cancel_owner(p);
  for (Peripheral *p : on_chip_) p->reset();
  gpio_->update(0);
  gpio_->update(1);
  cpu_->chip_reset();
  end_poll();
}

// ---------------------------------------------------------------- CPU side

void Board::request_reset(std::string cause) {
  reset_pending_ = true;
  quiet_until_ = 0;
  reset_cause_ = std::move(cause);
}

void Board::cpu_halt(std::string reason) {
  if (cpu_->executing()) {
    cpu_->halt(std::move(reason));
    return;
  }
  diag("halt requested outside the CPU: " + reason);
}

void Board::delay_units(int count) { cpu_->delay_units(count); }

// Most delays have nothing due in them (a delay unit is 1 ms; the SHT15 driver's half-clocks
// are one each): quiet_until_ is never later than the next event or the limit.
inline void Board::delay_inline(int count) {
  if (count > 0) [[likely]] {
    const Cycles t = now_ + static_cast<Cycles>(count) * delay_unit_cycles_;
    if (t < quiet_until_ && quick_delays_) [[likely]] {
      end_poll();
      now_ = t;
      return;
    }
  }
  current().delay_units(count);
}
void Board::cpu_idle() { cpu_->idle(); }

void Board::cpu_woke() { scb_->woke(); }

bool Board::wake_pending() const {
  if (scb_->sleep_mode() == Scb::Sleep::PowerDown) return scb_->power_down_wake();
  return vic_->any_enabled_pending();
}

void Board::slow_access(uint32_t addr) {
  if (addr >= chip_map::kVic || (addr >= chip_map::kScb && addr < chip_map::kScb + chip_map::kApbBlock))
    return;
  ++counter("scb.slow_clock_accesses");
  if (slow_reported_) return;
  slow_reported_ = true;
  char buf[96];
  std::snprintf(buf, sizeof buf, "access to 0x%08X before PLL0 is connected again after power-down", addr);
  diag(buf + cpu_->location());
}

void Board::run_events_until(Cycles when) {
  for (;;) {
    const Cycles saved = now_;
    if (!events_.run_next(when, [this](Cycles t) {
          end_poll();
          if (t > now_) now_ = t;
        }))
      return;
    energy_->update();
    if (saved > now_) now_ = saved;
    if (reset_pending_) return;
  }
}

void Board::settle_spi_chain_now() {
  const uint8_t chain = spi_chain_;
  spi_chain_ = 0;
  poll_repeats_ = 0;
  Spi0 &spi = *spi0_raw_;
  spi.end_chain(chain & kCard);
  if (chain & kWrote) {
    poll_size_ = 0;
    return;
  }
  poll_addr_[0] = seam::kS0spsr;
  poll_value_[0] = spi.chain_status();
  poll_size_ = 1;
  spi.settle_chain(chain & kRead);
  if (chain & kRead) {
    poll_addr_[1] = seam::kS0spdr;
    poll_value_[1] = spi.received();
    poll_size_ = 2;
  }
}

// The byte's chain is the seam's (sim/seam.h); the board's own accesses take it too.
inline uint32_t Board::read_inline(uint32_t addr) { return seam::read(addr); }

// Every peripheral, SPI0's block among them, is decoded by table and called through its
// vtable; what follows the call is static, so that only the address and the value outlive it.
uint32_t Board::read_general(uint32_t addr) {
  settle_spi_chain();
  if (slow_clock_) [[unlikely]] slow_access(addr);
  uint32_t offset;
  Peripheral *const p = decode(addr, offset);
  if (!p) [[unlikely]] return unmapped_read(addr);
  const uint32_t v = p->read(offset);
  note_read(addr, v);
  boundary();
  return v;
}

// On the fast clock the general read's slow-clock report has nothing to do, and the table
// would give GPIO.
uint32_t Board::read_gpio(uint32_t addr) {
  Gpio *const gpio = gpio_quick_;
  if (!gpio) [[unlikely]] return current().read_general(addr);
  settle_spi_chain();
  const uint32_t v = gpio->Gpio::read(addr - chip_map::kGpio);
  note_read(addr, v);
  boundary();
  return v;
}

// The same for the general write: neither SPI0 nor the pin connect block.
void Board::write_gpio(uint32_t addr, uint32_t value) {
  Gpio *const gpio = gpio_quick_;
  if (!gpio) [[unlikely]] return current().write_unchained(addr, value);
  end_poll();
  gpio->Gpio::write(addr - chip_map::kGpio, value);
  boundary();
}

uint32_t Board::read_apb(uint32_t addr) {
  const uint32_t rel = addr - chip_map::kApbBase;  // wraps below the APB: out of range
  if (rel < chip_map::kApbSize) [[likely]] {
    if (Peripheral *const p = quick_read_[rel / chip_map::kApbBlock]) [[likely]] {
      settle_spi_chain();
      const uint32_t v = p->read(rel % chip_map::kApbBlock);
      note_read(addr, v);
      boundary();
      return v;
    }
  }
  return current().read_general(addr);
}

void Board::write_apb(uint32_t addr, uint32_t value) {
  const uint32_t rel = addr - chip_map::kApbBase;
  if (rel < chip_map::kApbSize) [[likely]] {
    if (Peripheral *const p = quick_write_[rel / chip_map::kApbBlock]) [[likely]] {
      end_poll();  // the chain's settle first
      p->write(rel % chip_map::kApbBlock, value);
      return boundary();
    }
  }
  return current().write_unchained(addr, value);
}

inline void Board::write_inline(uint32_t addr, uint32_t value) { seam::write(addr, value); }

// Decoded by table as the read is; nothing of the write outlives the peripheral's call.
inline void Board::write_general(uint32_t addr, uint32_t value) {
  if (slow_clock_) [[unlikely]] slow_access(addr);
  end_poll();
  uint32_t offset;
  Peripheral *const p = decode(addr, offset);
  if (p == spi0_raw_ && p) {
    spi0_raw_->access_write(offset, value);
    // A byte for another device (or a card byte in a state of its own) begins a chain too,
    // for its status and data reads.
    if (offset == 0x08 && spi_quick_ && spi0_raw_->quick_busy() &&
        spi0_raw_->done_at() > now_ + access_cycles_ && cpu_->firmware_turn()) {
      spi0_raw_->begin_chain(false);
    }
    return boundary();
  }
  if (!p) [[unlikely]] return unmapped_write(addr);
  if (p == pinsel_.get()) [[unlikely]] {
    p->write(offset, value);
    // SPI0 holds which devices a byte goes to, and whether its pins are selected.
    spi0_->pinsel_changed();
    return boundary();
  }
  p->write(offset, value);
  boundary();
}

void Board::write_unchained(uint32_t addr, uint32_t value) {
  settle_spi_chain();
  // SPI0's writes while spi_quick_ holds (SPI0 owns its block, the fast clock): the general
  // write's SPI0 case without its slow-clock test and decode.
  const uint32_t offset = addr - chip_map::kSpi0;
  if (offset < chip_map::kApbBlock && spi_quick_) [[likely]] {
    poll_size_ = 0;  // end_poll, the chain settled above
    poll_repeats_ = 0;
    Spi0 &spi = *spi0_raw_;
    if (offset == 0x08) {
      if (spi.quick_write(value)) {
        if (cpu_->firmware_turn()) {
          spi.begin_chain(true);
        }
        return spi_boundary();
      }
      spi.access_write(0x08, value);
      // A byte for another device (or a card byte in a state of its own) begins a chain too.
      if (spi.quick_busy() && spi.done_at() > now_ + access_cycles_ && cpu_->firmware_turn()) {
        spi.begin_chain(false);
      }
      return spi_boundary();
    }
    spi.access_write(offset, value);
    return spi_boundary();
  }
  return write_general(addr, value);
}

void Board::full_boundary() {
  settle_spi_chain();
  if (!quick_boundaries_) return cpu_->access_boundary();
  const Cycles t = now_ + access_cycles_;
  if (t < quiet_until_) {
    now_ = t;
    return;
  }
  cpu_->access_boundary();
  take_quiet_span();
}

// An event, an interrupt or the limit may come during the wait, or a harness reads.
void Board::slow_stall_until(Cycles t) {
  if (cpu_->executing()) cpu_->stall_until(t);
}

uint32_t Board::bus_read(uint32_t addr) { return read_inline(addr); }
void Board::bus_write(uint32_t addr, uint32_t value) { write_inline(addr, value); }

uint32_t Board::unmapped_read(uint32_t addr) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "read of unmapped address 0x%08X", addr);
  diag(buf + cpu_->location());
  cpu_->access_boundary();
  return 0;
}

void Board::unmapped_write(uint32_t addr) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "write of unmapped address 0x%08X", addr);
  diag(buf + cpu_->location());
  cpu_->access_boundary();
}

uintptr_t Board::bus_read_ptr(uint32_t addr) {
  end_poll();
  uintptr_t v = addr >= chip_map::kVic ? vic_->read_ptr(addr - chip_map::kVic) : 0;
  cpu_->access_boundary();
  return v;
}

void Board::bus_write_ptr(uint32_t addr, uintptr_t value) {
  end_poll();
  if (addr >= chip_map::kVic) vic_->write_ptr(addr - chip_map::kVic, value);
  cpu_->access_boundary();
}

}  // namespace sim

// ---------------------------------------------------------------- the firmware's seam

sim::seam::Hot sim::seam::hot;

extern "C" uintptr_t sim_bus_read_ptr(uint32_t addr) { return sim::Board::current().bus_read_ptr(addr); }
extern "C" void sim_bus_write_ptr(uint32_t addr, uintptr_t value) {
  sim::Board::current().bus_write_ptr(addr, value);
}
extern "C" void sim_delay_units(int count) { sim::Board::delay_inline(count); }

// What seam::read and seam::write leave to the board.
extern "C" uint32_t sim_read_gpio(uint32_t addr) { return sim::Board::read_gpio(addr); }
extern "C" uint32_t sim_read_apb(uint32_t addr) { return sim::Board::read_apb(addr); }
extern "C" void sim_write_spi0(uint32_t addr, uint32_t value) {
  sim::Board::current().write_unchained(addr, value);
}
extern "C" void sim_write_gpio(uint32_t addr, uint32_t value) { sim::Board::write_gpio(addr, value); }
extern "C" void sim_write_apb(uint32_t addr, uint32_t value) { sim::Board::write_apb(addr, value); }
extern "C" void sim_full_boundary() { sim::Board::current().full_boundary(); }
