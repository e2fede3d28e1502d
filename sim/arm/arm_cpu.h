// The ARM CPU: the chip image itself (build/lpc2148/logger.elf) on an ARMv4T core, Unicorn's
// TI925T model (QEMU's translator as a library; the only ARMv4T core with Thumb it offers),
// with flash, RAM, every on-chip peripheral and the VIC of the simulated board.
//
// - Memory: the ELF's load segments in flash from 0x10000, 32 KiB of RAM at 0x40000000 (at
//   power-up filled with a paint pattern that shows the stacks' high-water; a reset keeps
//   RAM, the image's own start-up prepares it), the APB peripherals and the VIC through MMIO
//   callbacks onto the board's bus. A boot stub below 0x10000 stands in for the board's boot
//   code: it sets the MAM up (MAMTIM = 3, fully enabled), starts the image's reset entry and
//   passes each exception vector on to the image's table.
// - Time: each translated block is charged its ARM7TDMI-S cycles (sim/arm/arm7.h) when the
//   next block starts, plus the bus's cycles for every register access.
// - IRQ and FIQ entry at block boundaries when the VIC presents one and CPSR allows it:
//   SPSR_irq, LR_irq, IRQ mode with I set, PC to the vector: the boot stub and the image's
//   own wrapper run. A reset restarts at the reset vector.
// - Fast paths, each with its switch: a polled wait (seen by the bus), idle, a countable
//   register-only loop (a delay), skipped to its end or to the next event and charged the
//   cycles it would take; a branch to itself with interrupts enabled waits for the next event.
// - Faults the chip suffers silently become diagnostics that name the PC: an unmapped
//   access, a write to flash, an abort, an undefined instruction, an endless loop with
//   interrupts off (an exception handler's), a stack pointer below its mode's stack, the heap
//   past RAM, and with `check_alignment` every unaligned data access (the emulator performs
//   them as ARMv6 does, the ARM7 rotates).
//
// Never stop the emulation from inside an MMIO callback (Unicorn runs the block again): a
// callback only notes what is pending; block hooks stop, switch modes and take interrupts.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/arm/arm7.h"
#include "sim/arm/elf.h"
#include "sim/cpu.h"
#include "sim/firmware_ram.h"

struct uc_struct;

namespace sim {

struct ArmOptions {
  std::string elf;               // the chip image
  bool fast_loops = true;        // skip countable loops and wait out branches to themselves
  bool check_alignment = false;  // report unaligned data accesses (a hook on every access)
};

// Figures of a run, for the summary and the benchmark.
struct ArmReport {
  uint64_t instructions = 0;          // as the chip executes them
  uint64_t skipped_instructions = 0;  // of those, in loop passes the fast path jumped over
  uint64_t blocks = 0;
  uint64_t busy_cycles = 0;   // executing: instructions and bus cycles, less loops skipped
  uint64_t awake_cycles = 0;  // powered and not idle
  struct Handler {
    std::string name;
    uint64_t calls = 0;
    uint64_t cycles = 0;      // first instruction to return, nested interrupts included
    uint64_t max_cycles = 0;
  };
  std::vector<Handler> handlers;
  struct Latency {
    int source = 0;
    uint64_t entries = 0;
    uint64_t max_cycles = 0;  // line rising to the handler's first instruction
  };
  std::vector<Latency> latencies;
  uint64_t delay_calls = 0;           // uninterrupted delay_ms calls measured
  double delay_unit_cycles = 0;       // their mean cycles per unit
  struct Stack {
    std::string mode;
    uint32_t size = 0;
    uint32_t high_water = 0;  // bytes ever used, from the paint
  };
  std::vector<Stack> stacks;
  uint32_t heap_room = 0;        // bytes from `end` to the end of RAM
  uint32_t heap_high_water = 0;  // the furthest break
};

class ArmCpu : public Cpu {
 public:
  ArmCpu(Board &board, ArmOptions options);
  ~ArmCpu() override;

  void power_up(void (*entry)()) override;
  void restart() override;
  void run(Cycles limit) override;
  void power_off() override;
  bool active() const override { return active_; }

  void chip_reset() override;
  bool executing() const override { return executing_; }
  void access_boundary() override;
  void stall_until(Cycles t) override;
  void idle() override;
  void halt(std::string reason) override;
  std::string location() const override;

  const ElfImage &image() const { return image_; }
  const FirmwareRam &ram() const { return *ram_; }
  // Samples the heap and scans the stacks first: call it while the board still runs.
  ArmReport report();
  // Replaces a word of the image in flash (a test's broken image). Before power-up.
  void patch(uint32_t addr, uint32_t word);

  struct Impl;

 private:
  std::unique_ptr<Impl> m_;
  ElfImage image_;
  std::unique_ptr<FirmwareRam> ram_;
  bool active_ = false;
  bool executing_ = false;
};

}  // namespace sim
