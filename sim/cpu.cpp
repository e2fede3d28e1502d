/*
 * Runs firmware code on a thread of its own that takes turns with the harness. start() stores a
 * job; run() hands over the turn and blocks until pause() or the job's end gives it back. Halts,
 * aborts and chip resets leave the firmware by exception, caught in run_job(). take_interrupts()
 * calls handlers as plain functions on the firmware's stack.
 */
#include "sim/cpu.h"

#include <cstdio>

#include "firmware/board/lpc214x.h"
#include "sim/board.h"
#include "sim/chip/vic.h"

namespace sim {

Cpu::Cpu(Board &board) : board_(board) {}

// Hand-overs are frequent (every harness step): the side that waits spins a little before it
// sleeps, since the other side usually answers within microseconds.
void Cpu::set_turn(bool cpu) {
  {
    // The lock keeps the store from falling between a waiter's check and its sleep, which would
    // lose the wake-up.
    std::lock_guard<std::mutex> lk(m_);
    cpu_turn_.store(cpu, std::memory_order_release);
  }
  cv_.notify_all();
}

void Cpu::wait_turn(bool cpu) {
  for (int i = 0; i < 4000; ++i) {
    if (cpu_turn_.load(std::memory_order_acquire) == cpu) return;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  std::unique_lock<std::mutex> lk(m_);
  cv_.wait(lk, [&] { return cpu_turn_.load(std::memory_order_acquire) == cpu; });
}

Cpu::~Cpu() {
  if (active_) abort();
  if (thread_.joinable()) {
    {
      std::lock_guard<std::mutex> lk(m_);
      quit_ = true;
      cpu_turn_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
}

namespace {
thread_local const Cpu *t_cpu = nullptr;  // the CPU model whose thread this is
}

bool Cpu::on_cpu_thread() const { return t_cpu == this; }

void Cpu::start(std::function<void()> job, void (*entry)()) {
  job_ = std::move(job);
  reset_entry_ = entry;
  active_ = true;
  halted_ = false;
  halt_reason_.clear();
  last_job_reset_ = false;
  if (!thread_.joinable()) {
    thread_ = std::thread([this] { thread_main(); });
    std::unique_lock<std::mutex> lk(m_);
    cv_.wait(lk, [this] { return cpu_thread_id_ != std::thread::id(); });
  }
}

void Cpu::run(Cycles limit) {
  if (!active_) return;
  limit_ = limit;
  set_turn(true);
  wait_turn(false);
}

// The thread wakes in pause(), which throws, or in run_job() ahead of a job not yet begun; either
// way the job ends and run() returns.
void Cpu::abort() {
  if (!active_) return;
  abort_ = true;
  run(kNever);
  abort_ = false;
}

void Cpu::pause() {
  set_turn(false);
  wait_turn(true);
  if (abort_ || quit_) throw HaltUnwind{};
}

void Cpu::thread_main() {
  t_cpu = this;
  {
    std::lock_guard<std::mutex> lk(m_);
    cpu_thread_id_ = std::this_thread::get_id();
  }
  cv_.notify_all();
  for (;;) {
    wait_turn(true);
    if (quit_) return;
    run_job();
    active_ = false;
    set_turn(false);
  }
}

void Cpu::run_job() {
  std::function<void()> fn = std::move(job_);
  for (;;) {
    // An unwind skips the decrement and the clearing in take_interrupts(), so a restart has to
    // begin from zero.
    depth_ = 0;
    in_entry_ = false;
    try {
      if (abort_) return;
      fn();
      return;
    } catch (const ResetUnwind &) {
      board_.chip_reset(board_.pending_reset_cause());
      if (!reset_entry_) {
        last_job_reset_ = true;
        return;
      }
      void (*entry)() = reset_entry_;
      // halt() throws, so an entry that returns ends as a halt, not as a finished job.
      fn = [this, entry] {
        entry();
        halt("main returned");
      };
    } catch (const HaltUnwind &) {
      return;
    }
  }
}

void Cpu::take_interrupts() {
  // The vector read below is itself a bus access; a call arising from it must not begin a second
  // entry.
  if (in_entry_) return;
  Vic &vic = board_.vic();
  if (!vic.any_enabled_pending()) return;  // the common case, after every access
  if (vic.fiq_pending()) halt("FIQ taken: FIQ_Handler loops forever");
  while (vic.irq_pending()) {
    // IRQ entry: the wrapper reads VICVectAddr, which starts service of the slot.
    in_entry_ = true;
    uintptr_t handler = board_.bus_read_ptr(0xFFFFF030u);
    in_entry_ = false;
    if (handler == 0) halt("IRQ with no handler address in VICVectAddr");
    // A higher slot can interrupt a running handler: slot 2 arriving during slot 5 makes depth_ 2.
    ++depth_;
    if (depth_ > max_depth_) max_depth_ = depth_;
    reinterpret_cast<void (*)()>(handler)();
    --depth_;
    if (vic.fiq_pending()) halt("FIQ taken: FIQ_Handler loops forever");
  }
}

void Cpu::halt(std::string reason) {
  halted_ = true;
  halt_reason_ = reason;
  board_.diag("CPU halted: " + reason);
  throw HaltUnwind{};
}

}  // namespace sim
