// The host CPU: runs the firmware's host build, the very same source as the chip image, on a
// thread of its own, and does what the chip's core does around it: the IRQ entry (read
// VICVectAddr, call the slot's handler with interrupts enabled), the reset unwind, the idle
// state and the delay loop's time.
//
// Only one side runs at a time: the harness hands the CPU a time limit and waits; the CPU
// runs the firmware until simulated time reaches the limit (checked at every bus access,
// inside delays and in idle) or the firmware job ends, then hands control back.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "sim/board.h"
#include "sim/chip/vic.h"
#include "sim/cpu.h"

namespace sim {

// Thrown on the CPU's thread to unwind the firmware's stack: to the reset entry, or out of
// the firmware for good (power off, halt, board destroyed).
struct ResetUnwind {};
struct HaltUnwind {};

class HostCpu : public Cpu {
 public:
  explicit HostCpu(Board &board);
  ~HostCpu() override;

  void power_up(void (*entry)()) override;
  void restart() override;
  void run(Cycles limit) override;
  void power_off() override;
  bool call(const std::function<void()> &fn) override;
  bool active() const override { return active_; }

  void chip_reset() override;
  bool executing() const override;
  void access_boundary() override;
  void stall_until(Cycles t) override {
    board_.end_poll();
    advance_to(t);
  }
  void delay_units(int count) override;
  void idle() override;
  [[noreturn]] void halt(std::string reason) override;

  int irq_depth() const { return depth_; }
  int max_irq_depth() const { return max_depth_; }
  // Firmware RAM (the firmware library's .data and .bss) to its power-up contents.
  static void restore_firmware_ram();

 private:
  // Starts a job. With `entry` as reset entry, a reset restarts `entry` with fresh firmware
  // RAM; without one a reset ends the job.
  void start(std::function<void()> job, void (*reset_entry)());
  void abort();            // ends the current job at its next pause point
  void pause();            // hand control back; returns when resumed (or unwinds on abort)
  // The IRQ entry, for every IRQ the VIC presents now.
  void take_interrupts() {
    if (!in_entry_ && vic_.any_enabled_pending()) enter_interrupts();
  }
  void enter_interrupts();
  // Lets time pass to `when`: events, interrupts, the limit. Most delays have nothing due in
  // them (a delay unit is 1 ms; the SHT15 driver's half-clocks are one each).
  void advance_to(Cycles when) {
    if (board_.events().next_time() > when && limit_ >= when) [[likely]] {
      board_.jump_to(when);
      return;
    }
    advance_through(when);
  }
  void advance_through(Cycles when);
  void run_events_until(Cycles when);
  void thread_main();
  void run_job();
  void set_turn(bool cpu);
  void wait_turn(bool cpu);
  static int spin_count();  // how long a waiting side spins before it sleeps

  std::thread thread_;
  std::thread::id cpu_thread_id_;
  std::mutex m_;
  std::condition_variable cv_;
  std::atomic<bool> cpu_turn_{false};
  bool quit_ = false;
  bool abort_ = false;

  std::function<void()> job_;
  void (*reset_entry_)() = nullptr;
  bool active_ = false;
  bool last_job_reset_ = false;

  Vic &vic_;
  bool in_entry_ = false;  // reading VICVectAddr: no nested entry
  int depth_ = 0;
  int max_depth_ = 0;
};

}  // namespace sim
