// The simulated board: the clock and event queue, the bus, the CPU that runs the firmware
// (the host build on the host CPU, or the chip image on the ARM CPU), the on-chip
// peripherals and the external devices plugged into them.
//
// Usage from a test or a tool (one board at a time in a process):
//
//   sim::Board board;                       // a powered chip with fresh firmware RAM
//   MyDevice dev(board);                    // devices attach themselves to pins / SPI0 / UART
//   board.call([] { init_serial1(4800); }); // run a firmware function to its end
//   board.power_up(firmware_main);          // or start the whole firmware at its reset entry
//   board.run_for(sim::seconds(10));        // and let simulated time pass
//
// Only one side runs at a time: the harness waits while the firmware runs, and the CPU stops
// at its next boundary (a bus access, a delay or idle on the host CPU; a translated block on
// the ARM CPU) once simulated time reaches the harness's limit.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sim/chip/memory_map.h"
#include "sim/chip/vic.h"
#include "sim/clock.h"
#include "sim/cpu.h"
#include "sim/peripheral.h"
#include "sim/seam.h"

namespace sim {

class Pins;
class Gpio;
class Pinsel;
class Timer0;
class Rtc;
class Uart;
class Spi0;
class Adc1;
class Scb;
class Watchdog;
class Cpu;
class EnergyMeter;

struct BoardOptions {
  // Cycles charged for each register access (the instructions around it included).
  Cycles access_cycles = 4;
  // Cycles of one delay_ms unit: the uncalibrated 10000-iteration loop, about 1 ms.
  Cycles delay_unit_cycles = 60'000;
  // A polling loop (the same few registers read round and round, every value unchanged, no
  // write, no event, no interrupt) jumps to the next event: nothing can change it sooner.
  bool fast_forward = true;
  // The CPU that runs the firmware; empty: the host CPU (the firmware's host build).
  std::function<std::unique_ptr<Cpu>(Board &)> make_cpu;
};

struct Diagnostic {
  Cycles at;
  std::string text;
};

class Board {
 public:
  explicit Board(BoardOptions options = {});
  ~Board();
  Board(const Board &) = delete;
  Board &operator=(const Board &) = delete;

  // The board the firmware's register accesses go to.
  static Board &current() {
    if (!current_) [[unlikely]] no_board();
    return *current_;
  }
  static bool exists() { return current_ != nullptr; }

  const BoardOptions &options() const { return options_; }
  void set_fast_forward(bool on) { options_.fast_forward = on; }

  // ---- time ----
  Cycles now() const { return now_; }
  // The callable goes straight into the queue's slot.
  template <class F>
  EventQueue::Id at(Cycles when, F &&fn, const void *owner = nullptr) {
    if (when < now_) when = now_;
    if (when < quiet_until_) quiet_until_ = when;
    return events_.schedule(when, std::forward<F>(fn), owner);
  }
  template <class F>
  EventQueue::Id after(Cycles delay, F &&fn, const void *owner = nullptr) {
    return at(now_ + delay, std::forward<F>(fn), owner);
  }
  void cancel(EventQueue::Id id) { events_.cancel(id); }
  // Something the quick boundary does not watch may have changed (the CPU's limit, a VIC
  // source or enable): the next boundary looks at everything.
  void recheck() { quiet_until_ = 0; }
  EventQueue &events() { return events_; }

  // ---- firmware control (harness side) ----
  // Starts the firmware at its reset entry; every later reset restarts `entry` with fresh
  // firmware RAM and on-chip registers. Devices keep their state.
  void power_up(void (*entry)());
  // Runs a function on the simulated CPU to its end, without reset, letting simulated time
  // pass as it goes. Returns false if a reset or a halt ended it instead.
  bool call(const std::function<void()> &fn);
  void run_until(Cycles when);
  void run_for(Cycles span) { run_until(now_ + span); }
  // The board loses power: the firmware stops where it is, its RAM and every on-chip
  // register are lost. power_up starts it again; devices keep what they store.
  void power_off();
  bool firmware_running() const;
  bool powered() const { return powered_; }  // false from power_off to power_up
  bool firmware_halted() const;  // stopped for good: an exception vector's endless loop, a stall
  // Called at every chip reset (watchdog, power-up, power-off) just before the firmware's RAM
  // is restored, with the cause: a harness reads the firmware's state before it is lost.
  std::function<void(const std::string &cause)> before_reset;
  std::string halt_reason() const;

  // ---- firmware side (the CPU's accesses) ----
  // Every access of the firmware comes through here, three for each byte on SPI0: the
  // common case (a mapped register, nothing due at the access's end) takes a few compares.
  uint32_t bus_read(uint32_t addr);
  void bus_write(uint32_t addr, uint32_t value);
  // The same, inline, for the host build's register seam (board.cpp): the current board's.
  [[gnu::always_inline]] static inline uint32_t read_inline(uint32_t addr);
  [[gnu::always_inline]] static inline void write_inline(uint32_t addr, uint32_t value);
  // Every read the quick forms of read_inline leave (board.cpp).
  [[gnu::noinline]] uint32_t read_general(uint32_t addr);
  // GPIO's port registers, the SHT15's bit-banged bus: the general access with the decode
  // known and the call direct (board.cpp).
  [[gnu::noinline]] static uint32_t read_gpio(uint32_t addr);
  [[gnu::noinline]] static void write_gpio(uint32_t addr, uint32_t value);
  // The rest of the APB the same way, decoded by the quick tables below (board.cpp).
  [[gnu::noinline]] static uint32_t read_apb(uint32_t addr);
  [[gnu::noinline]] static void write_apb(uint32_t addr, uint32_t value);
  // Every write the byte's chain leaves: the S0SPDR write's full test, then the general one.
  [[gnu::noinline]] void write_unchained(uint32_t addr, uint32_t value);
  // Every write the quick forms of write_inline leave (board.cpp): write_unchained's body.
  [[gnu::always_inline]] inline void write_general(uint32_t addr, uint32_t value);
  uintptr_t bus_read_ptr(uint32_t addr);
  void bus_write_ptr(uint32_t addr, uintptr_t value);
  void delay_units(int count);
  // The same, inline, for the host build's delay_ms (board.cpp).
  [[gnu::always_inline]] static inline void delay_inline(int count);
  // PCON idle: the processor clock stops until an enabled interrupt arrives.
  void cpu_idle();
  // What ends the CPU's Idle: an enabled VIC source asserted; in Power-down, a source that
  // INTWAKE enables (Scb).
  bool wake_pending() const;
  // The CPU's Idle (or Power-down) has ended.
  void cpu_woke();
  // After Power-down until PLL0 is connected again: the clock is the 12 MHz oscillator's, and
  // a peripheral access (other than the system control block and the VIC) is reported.
  void set_slow_clock(bool on) {
    settle_spi_chain();
    slow_clock_ = on;
    slow_reported_ = false;
    update_spi_quick();
    update_quick_blocks();
  }
  // The firmware's access in progress completes at `t` (a peripheral's wait state); an
  // access from a harness completes at once.
  void stall_until(Cycles t) {
    if (t <= now_) return;
    // The usual wait (SPIF at a byte's end) has no event, no interrupt and no limit in it.
    if (t < quiet_until_ && quick_boundaries_ && cpu_->firmware_turn()) [[likely]] {
      end_poll();
      now_ = t;
      return;
    }
    slow_stall_until(t);
  }
  // SPI0's state changed outside the byte's chain (its registers, power, devices, reset):
  // the chain ends, and the next access takes the full test.
  void spi_changed() { settle_spi_chain(); }
  [[gnu::noinline]] void slow_stall_until(Cycles t);
  // The watchdog (or anything else) asks for a chip reset at the end of this access.
  void request_reset(std::string cause);
  // The CPU stops for good (a power cut): firmware code no longer runs until a reset.
  void cpu_halt(std::string reason);

  // ---- on-chip peripherals ----
  Vic &vic() { return *vic_; }
  Pins &pins() { return *pins_; }
  Gpio &gpio() { return *gpio_; }
  Pinsel &pinsel() { return *pinsel_; }
  Timer0 &timer0() { return *timer0_; }
  Rtc &rtc() { return *rtc_; }
  Uart &uart0() { return *uart0_; }
  Uart &uart1() { return *uart1_; }
  Spi0 &spi0() { return *spi0_; }
  Adc1 &adc1() { return *adc1_; }
  Scb &scb() { return *scb_; }
  Watchdog &watchdog() { return *wdt_; }
  EnergyMeter &energy() { return *energy_; }
  // A peripheral added from outside (the USB device controller) owns the APB block at base.
  void map_peripheral(uint32_t base, Peripheral *p);

  // ---- counters and diagnostics ----
  uint64_t &counter(std::string_view name);
  const std::map<std::string, uint64_t, std::less<>> &counters() const {
    settle_spi_chain();
    return counters_;
  }
  void diag(std::string text);
  const std::vector<Diagnostic> &diagnostics() const { return diagnostics_; }
  // Longest span any VIC source stayed disabled while asserted, by source number.
  Cycles longest_masked(int source) const;

  // ---- internal to the simulator: for the CPUs ----
  // Runs the events due up to `when`; returns early once one has asked for a reset.
  void run_events_until(Cycles when);
  bool reset_pending() const { return reset_pending_; }
  void chip_reset(const std::string &cause);
  const std::string &pending_reset_cause() const { return reset_cause_; }
  // Moves the clock forward to `when` (never back).
  void jump_to(Cycles when) {
    if (when > now_) now_ = when;
  }
  // What the CPU did between two reads is not a tight poll (a delay, an interrupt entry).
  static void end_poll() {
    settle_spi_chain();
    poll_size_ = 0;
    poll_repeats_ = 0;
  }
  Cpu &cpu() { return *cpu_; }

 private:
  // The peripheral an address belongs to: the VIC, or one of the APB's 16 KiB blocks by
  // table; null for an unmapped address.
  Peripheral *decode(uint32_t addr, uint32_t &offset) const {
    const uint32_t rel = addr - chip_map::kApbBase;  // wraps below the APB: out of range
    if (rel < kApbBlocks * chip_map::kApbBlock) [[likely]] {
      offset = rel % chip_map::kApbBlock;
      return apb_[rel / chip_map::kApbBlock];
    }
    if (addr < chip_map::kVic) return nullptr;
    offset = addr - chip_map::kVic;
    return vic_raw_;
  }
  uint32_t unmapped_read(uint32_t addr);
  void unmapped_write(uint32_t addr);
  // After an access: the CPU's boundary, skipped when it would only charge the access's
  // cycles (no event due, no reset, no interrupt, the limit not reached).
  static void boundary() {
    const Cycles t = now_ + access_cycles_;
    if (t < quiet_until_) [[likely]] {  // never without quick boundaries: quiet_until_ is 0
      now_ = t;
      return;
    }
    current_->full_boundary();
  }
  // boundary() where quick boundaries are known to hold (spi_quick_).
  static void spi_boundary() {
    const Cycles t = now_ + access_cycles_;
    if (t < quiet_until_) [[likely]] {
      now_ = t;
      return;
    }
    current_->full_boundary();
  }
  // The CPU's boundary, out of line: the access path above stays short.
  friend void ::sim_full_boundary();
  [[gnu::noinline]] void full_boundary();
 public:
  // The quiet span (quiet_until_) from what is due now: the end of each full boundary, and the
  // host CPU where it has just done all that was due. A source held off by one of higher
  // priority in service leaves the span quiet: the VIC calls recheck() when the service ends.
  void take_quiet_span() {
    quiet_until_ = reset_pending_ || vic_raw_->presents() ? 0 : std::min(events_.next_time(), cpu_->limit());
  }
  // An access ending before it has nothing to do but charge its cycles.
  static Cycles quiet_until() { return quiet_until_; }
 private:
  // A polled wait: the firmware goes round reading the same few registers, each value the
  // same as last time, writing none, with no event and no interrupt in between. Nothing
  // can change what it reads before the next event, so the clock may jump to it. A loop
  // counts as polling once it has gone round twice (for one register: the third read).
  // Static, like the poll's fields: after the peripheral's call the general read holds
  // nothing but the address and the value.
  static void note_read(uint32_t addr, uint32_t value) {
    if (poll_size_ == 0) {  // the common case: a write or a delay came just before
      poll_addr_[0] = addr;
      poll_value_[0] = value;
      poll_size_ = 1;
      return;
    }
    int i = 0;
    while (i < poll_size_ && poll_addr_[i] != addr) ++i;
    if (i == poll_size_) {
      if (poll_size_ == kPollSlots) {
        end_poll();
        i = 0;
      }
      poll_addr_[i] = addr;
      poll_value_[i] = value;
      poll_size_ = i + 1;
      return;
    }
    if (poll_value_[i] != value || current_->time_varying(addr)) {
      end_poll();
      poll_addr_[0] = addr;
      poll_value_[0] = value;
      poll_size_ = 1;
      return;
    }
    ++poll_repeats_;
    if (poll_repeats_ >= 2 * static_cast<uint64_t>(poll_size_)) current_->polled_wait(addr);
  }
  // A mapped address's register moves with time (Peripheral::time_varying). Out of line: the
  // general read need not keep the decode's results across its peripheral's call.
  [[gnu::noinline]] bool time_varying(uint32_t addr) const {
    uint32_t offset;
    return decode(addr, offset)->time_varying(offset);
  }
  void polled_wait(uint32_t addr) {
    if (options_.fast_forward) cpu_->polled_wait(addr, poll_repeats_);
  }

  [[noreturn, gnu::cold]] static void no_board();

  // What the seam's quick forms touch is static, there being one board at a time: the
  // firmware's accesses reach it with no pointer to load and test. The constructor sets it.
  static inline Board *current_ = nullptr;
  // The clock and the access's cycles (options_.access_cycles) are the seam's (sim/seam.h).
  static inline Cycles &now_ = seam::hot.now;
  static inline Cycles &access_cycles_ = seam::hot.access;
  static inline Cycles delay_unit_cycles_ = 0;  // options_.delay_unit_cycles
  // Until this time a boundary has nothing to do but charge the access: the earliest of the
  // next event and the CPU's limit, 0 while a reset is pending or the VIC presents an
  // interrupt (Vic::presents: one held off by a slot in service does not count). Taken at the
  // end of each full boundary, and by the host CPU where it has just done all that was due
  // (an interrupt's entry, a delay or stall that ran events), both by take_quiet_span;
  // lowered by every event scheduled, request_reset, recheck().
  // Without quick boundaries it stays 0.
  static inline Cycles &quiet_until_ = seam::hot.quiet_until;
  static inline Spi0 *spi0_raw_ = nullptr;  // SPI0, while it owns its block
  static inline Gpio *gpio_raw_ = nullptr;  // GPIO, while it owns its block
  // GPIO's quick forms may be taken: gpio_raw_ on the fast clock, else null.
  static inline Gpio *gpio_quick_ = nullptr;
  // What every quick form of a byte's access needs on the board's side, in one test: SPI0
  // owns its block, the clock is not the slow one, boundaries are quick, and a byte's
  // transfer outlasts the access of the S0SPDR write that starts it (the chain counts on it).
  static inline bool spi_quick_ = false;
  // The byte's chain: which of its quick forms the next access may take with no more test
  // than the clock's. Set only by those forms, on the firmware's turn, and only with what it
  // names true; every other path through the board settles it first (settle_spi_chain), and
  // so does SPI0 when anything else changes it.
  //   kWrote: a plain transfer runs (no event, spi_quick_), started by the last access, and
  //           ends after that access did; the poll is empty.
  //   kSaw:   the transfer is over and a status read saw SPIF; the poll is that read.
  //   kRead:  then S0SPDR was read and SPIF cleared; the poll is those two reads.
  //   kCard:  with kSaw or kRead (or kWrote, to come to them): the chain's bytes go to the SD
  //           card SPI0 hands its bytes to (quick_card_), SPI0's pins selected, the frame one
  //           the card takes, no pin changed since the card was chosen (any change comes
  //           through a settle); only the card's own state is left to test.
  // While the chain is not 0, the part of SPI0 and of the card it touches is held in the
  // seam's block (seam::Hot): SPI0's and the card's own fields are as the chain's start found
  // them until it is settled (Spi0::end_chain), and so are the poll's. The chain is 0 or one of
  // 1, 2, 4 and, for the card, 9, 10, 12; the seam's inline reads and writes (sim/seam.h) take
  // its steps.
  static inline uint8_t &spi_chain_ = seam::hot.chain;
  using enum seam::ChainState;
  BoardOptions options_;
  EventQueue events_;

  std::unique_ptr<Pins> pins_;
  std::unique_ptr<Vic> vic_;
  std::unique_ptr<Gpio> gpio_;
  std::unique_ptr<Pinsel> pinsel_;
  std::unique_ptr<Timer0> timer0_;
  std::unique_ptr<Rtc> rtc_;
  std::unique_ptr<Uart> uart0_;
  std::unique_ptr<Uart> uart1_;
  std::unique_ptr<Spi0> spi0_;
  std::unique_ptr<Adc1> adc1_;
  std::unique_ptr<Scb> scb_;
  std::unique_ptr<Watchdog> wdt_;
  std::unique_ptr<Cpu> cpu_;
  std::unique_ptr<EnergyMeter> energy_;
  static inline bool slow_clock_ = false;
  bool slow_reported_ = false;
  bool powered_ = true;
  void slow_access(uint32_t addr);

  static constexpr uint32_t kApbBlocks = chip_map::kApbSize / chip_map::kApbBlock;  // 128
  Peripheral *apb_[kApbBlocks] = {};  // 16 KiB blocks from 0xE0000000
  // The blocks whose general access has nothing to do but the chain's settle, the peripheral's
  // call, the poll and the boundary: apb_ on the fast clock, else null; for writes neither
  // SPI0 nor the pin connect block. Static, as the seam's fields are.
  static inline Peripheral *quick_read_[kApbBlocks] = {};
  static inline Peripheral *quick_write_[kApbBlocks] = {};
  Peripheral *pinsel_raw_ = nullptr;
  Vic *vic_raw_ = nullptr;
  // The CPU's access_boundary may be skipped (Cpu::quick_boundaries).
  static inline bool quick_boundaries_ = false;
  // A delay with nothing due in it may move the clock here (Cpu::quick_delays).
  static inline bool quick_delays_ = false;
  void update_spi_quick() {
    spi_quick_ = spi0_raw_ && !slow_clock_ && quick_boundaries_ && access_cycles_ < kMinByteCycles;
  }
  // After a change of the mapping or the clock.
  void update_quick_blocks();
  static void clear_quick_blocks() {
    gpio_quick_ = nullptr;
    std::fill(std::begin(quick_read_), std::end(quick_read_), nullptr);
    std::fill(std::begin(quick_write_), std::end(quick_write_), nullptr);
  }
  static constexpr Cycles kMinByteCycles = 64;  // 8 x S0SPCCR, S0SPCCR 8 at least
  // Leaves the chain: the poll as it implies, the full tests from the next access on.
  static void settle_spi_chain() {
    if (spi_chain_) [[unlikely]] settle_spi_chain_now();
  }
  [[gnu::noinline]] static void settle_spi_chain_now();
  std::vector<Peripheral *> on_chip_;

  bool reset_pending_ = false;
  std::string reset_cause_;

  // fast-forward state: the registers a polling loop reads, with the values they gave
  // (static as the seam's fields are: the constructor clears them)
  static constexpr int kPollSlots = 8;
  static inline uint32_t poll_addr_[kPollSlots] = {};
  static inline uint32_t poll_value_[kPollSlots] = {};
  static inline int poll_size_ = 0;
  static inline uint64_t poll_repeats_ = 0;

  std::map<std::string, uint64_t, std::less<>> counters_;
  struct CounterSlot {
    std::string_view key;
    uint64_t *value = nullptr;
  };
  static constexpr size_t kCounterCache = 64;
  CounterSlot counter_cache_[kCounterCache];
  std::vector<Diagnostic> diagnostics_;
};

}  // namespace sim
