// The host CPU model: runs the firmware's own code on a thread of its own and does what the
// chip's core does around it — the IRQ entry (read VICVectAddr, call the slot's handler with
// interrupts enabled), the reset unwind, the idle state and the delay loop's time. An
// instruction-set emulator would replace this class and nothing else.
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

#include "sim/clock.h"

namespace sim {

class Board;

// Thrown on the CPU's thread to unwind the firmware's stack: to the reset entry, or out of
// the firmware for good (power off, halt, board destroyed).
struct ResetUnwind {};
struct HaltUnwind {};

class Cpu {
 public:
  explicit Cpu(Board &board);
  ~Cpu();

  // ---- harness side ----
  // Starts a job. With `entry` as reset entry, a reset restarts `entry` with fresh firmware
  // RAM; without one a reset ends the job.
  void start(std::function<void()> job, void (*reset_entry)());
  // Runs the firmware until simulated time reaches `limit` or the job ends.
  void run(Cycles limit);
  void abort();            // ends the current job at its next pause point
  bool active() const { return active_; }
  bool halted() const { return halted_; }
  const std::string &halt_reason() const { return halt_reason_; }
  bool last_job_reset() const { return last_job_reset_; }
  void forget_reset_entry() { reset_entry_ = nullptr; }
  void (*reset_entry() const)() { return reset_entry_; }

  // ---- CPU side (firmware thread) ----
  bool on_cpu_thread() const;
  Cycles limit() const { return limit_; }
  void pause();            // hand control back; returns when resumed (or unwinds on abort)
  void take_interrupts();  // the IRQ entry, for every IRQ the VIC presents now
  [[noreturn]] void halt(std::string reason);
  int irq_depth() const { return depth_; }
  int max_irq_depth() const { return max_depth_; }

 private:
  void thread_main();
  void run_job();

  Board &board_;
  std::thread thread_;
  std::thread::id cpu_thread_id_;
  std::mutex m_;
  std::condition_variable cv_;
  std::atomic<bool> cpu_turn_{false};
  void set_turn(bool cpu);
  void wait_turn(bool cpu);
  bool quit_ = false;
  bool abort_ = false;

  std::function<void()> job_;
  void (*reset_entry_)() = nullptr;
  bool active_ = false;
  bool halted_ = false;
  bool last_job_reset_ = false;
  std::string halt_reason_;
  Cycles limit_ = kNever;

  bool in_entry_ = false;  // reading VICVectAddr: no nested entry
  int depth_ = 0;
  int max_depth_ = 0;
};

}  // namespace sim
