// What a processor core does on the simulated board, behind one interface: where a firmware
// access ends (its cycles, the events due, a reset, the interrupts the VIC presents, the
// harness's time limit), what a stalled access, a delay and idle cost, and whether a polled
// wait may jump to the next event. Two cores implement it: the host CPU (sim/host_cpu.h) runs
// the firmware's host build on a thread of its own; the ARM CPU (sim/arm/arm_cpu.h) runs the
// chip image in an ARMv4T emulator. Peripherals and devices talk to the board only; the board
// hands every core behaviour to the CPU it was given.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "sim/clock.h"

namespace sim {

class Board;

class Cpu {
 public:
  explicit Cpu(Board &board) : board_(board) {}
  virtual ~Cpu() = default;
  Cpu(const Cpu &) = delete;
  Cpu &operator=(const Cpu &) = delete;

  // ---- harness side ----
  // Starts the firmware at its reset entry. `entry` is the host build's reset entry (its
  // main); a CPU that runs the chip image starts at the reset vector and ignores it.
  virtual void power_up(void (*entry)()) = 0;
  // After a chip reset taken while no firmware code ran (the harness ran the events): start
  // again at the reset entry, if the CPU has one.
  virtual void restart() = 0;
  // Runs the firmware until simulated time reaches `limit`, or it stops for good.
  virtual void run(Cycles limit) = 0;
  // The power goes: the firmware stops where it is and will not restart by itself.
  virtual void power_off() = 0;
  // Runs one firmware function to its end (host CPU only: unit tests call into the firmware).
  // False if a reset or a halt ended it instead.
  virtual bool call(const std::function<void()> &fn);
  virtual bool active() const = 0;
  bool halted() const { return halted_; }
  const std::string &halt_reason() const { return halt_reason_; }
  Cycles limit() const { return limit_; }

  // True when access_boundary does nothing but charge the access's cycles unless, at the
  // access's end, an event is due, a reset is pending, the VIC has an enabled source
  // asserted or the harness's limit is reached: the board then skips the call when none is.
  bool quick_boundaries() const { return quick_boundaries_; }
  // With quick boundaries: true while the firmware has the turn, the same as executing()
  // (only one side runs at a time), without the virtual call.
  bool firmware_turn() const { return firmware_turn_; }
  // True when delay_units(n > 0), with nothing due before its end and the limit not before
  // it, does nothing but end the poll and move the clock: the board then does it itself.
  bool quick_delays() const { return quick_delays_; }

  // ---- chip side: called by the board ----
  // The board has reset every peripheral; the core takes its own reset state.
  virtual void chip_reset() = 0;
  // True while firmware code runs (an access then comes from the firmware, not a harness).
  virtual bool executing() const = 0;
  // After each firmware access to the bus.
  virtual void access_boundary() = 0;
  // The access in progress completes at `t` (a wait state: SPI0's status during a transfer).
  virtual void stall_until(Cycles t) = 0;
  // The host build's delay_ms: `count` units of simulated time.
  virtual void delay_units(int count);
  // PCON's IDL bit: the core stops until an enabled interrupt.
  virtual void idle() = 0;
  // The board saw a polled wait on `addr` (`repeats` reads of it unchanged): the value cannot
  // change before the next event, so the clock jumps to it, or to the harness's limit. With
  // neither, the wait is a hang on the chip: after a long chance the core halts.
  void polled_wait(uint32_t addr, uint64_t repeats);
  // The core stops for good (an exception vector's endless loop, a power cut, a hang).
  virtual void halt(std::string reason) = 0;
  // Where the firmware is, for a diagnostic (" at PC 0x... in fn"); empty if unknown.
  virtual std::string location() const { return {}; }

 protected:
  void mark_halted(std::string reason);

  Board &board_;
  Cycles limit_ = kNever;
  bool quick_boundaries_ = false;
  bool quick_delays_ = false;
  bool firmware_turn_ = false;
  bool halted_ = false;
  std::string halt_reason_;
};

}  // namespace sim
