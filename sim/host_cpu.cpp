#include "sim/host_cpu.h"

#include <sched.h>

#include <cstdio>
#include <stdexcept>
#include <vector>

#include "sim/board.h"
#include "sim/chip/memory_map.h"
#include "sim/chip/vic.h"

// Bounds of the firmware library's RAM, from sim/fw.ld.
extern "C" char __fw_data_start[], __fw_data_end[], __fw_bss_start[], __fw_bss_end[];

namespace sim {

// ---------------------------------------------------------------- both CPUs

bool Cpu::call(const std::function<void()> &) {
  throw std::logic_error("sim: this CPU runs a chip image and cannot call a firmware function");
}

void Cpu::delay_units(int) { throw std::logic_error("sim: delay units belong to the host build"); }

void Cpu::mark_halted(std::string reason) {
  halted_ = true;
  halt_reason_ = reason;
  board_.diag("CPU halted: " + reason);
}

void Cpu::polled_wait(uint32_t addr, uint64_t repeats) {
  constexpr uint64_t kHangRepeats = 1'000'000;
  Cycles t = board_.events().next_time();
  Cycles target = t < limit_ ? t : limit_;
  if (target == kNever) {
    // On the chip this is a hang. Give ordinary code a long chance before calling it one.
    if (repeats < kHangRepeats) return;
    char buf[96];
    std::snprintf(buf, sizeof buf, "firmware polls 0x%08X forever: nothing pending can change it", addr);
    halt(buf);
    return;
  }
  const Cycles access = board_.options().access_cycles;
  if (target > board_.now() + access) board_.jump_to(target - access);
}

// ---------------------------------------------------------------- firmware RAM

namespace {

// The sections carry ASan's red zones: copy with plain byte loops the sanitizer does not see.
__attribute__((no_sanitize("address"))) void copy_bytes(char *dst, const char *src, size_t n) {
  for (size_t i = 0; i < n; ++i) dst[i] = src[i];
}
__attribute__((no_sanitize("address"))) void clear_bytes(char *dst, size_t n) {
  for (size_t i = 0; i < n; ++i) dst[i] = 0;
}

// The initialised data as the image holds it, taken before any firmware code has run.
std::vector<char> &pristine_data() {
  static std::vector<char> copy = [] {
    std::vector<char> v(static_cast<size_t>(__fw_data_end - __fw_data_start));
    copy_bytes(v.data(), __fw_data_start, v.size());
    return v;
  }();
  return copy;
}
// Taken at program start, before any test or tool can run firmware code.
[[maybe_unused]] const bool g_pristine_taken = (pristine_data(), true);

thread_local const HostCpu *t_cpu = nullptr;  // the CPU model whose thread this is

}  // namespace

void HostCpu::restore_firmware_ram() {
  auto &data = pristine_data();
  copy_bytes(__fw_data_start, data.data(), data.size());
  clear_bytes(__fw_bss_start, static_cast<size_t>(__fw_bss_end - __fw_bss_start));
}

// ---------------------------------------------------------------- the thread hand-over

HostCpu::HostCpu(Board &board) : Cpu(board), vic_(board.vic()) {
  quick_boundaries_ = true;  // access_boundary below: the access's cycles, then what is due
  quick_delays_ = true;      // delay_units below: the poll's end, then advance_to
  restore_firmware_ram();
}

// Hand-overs are frequent (every harness step): the side that waits spins a little before it
// sleeps, since the other side usually answers within microseconds.
void HostCpu::set_turn(bool cpu) {
  {
    std::lock_guard<std::mutex> lk(m_);
    cpu_turn_.store(cpu, std::memory_order_release);
  }
  cv_.notify_all();
}

// With one CPU to run on, the other side cannot answer while this one spins: sleep at once.
int HostCpu::spin_count() {
  static const int spins = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) <= 1) return 0;
    return 4000;
  }();
  return spins;
}

void HostCpu::wait_turn(bool cpu) {
  const int spins = spin_count();
  for (int i = 0; i < spins; ++i) {
    if (cpu_turn_.load(std::memory_order_acquire) == cpu) return;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  std::unique_lock<std::mutex> lk(m_);
  cv_.wait(lk, [&] { return cpu_turn_.load(std::memory_order_acquire) == cpu; });
}

HostCpu::~HostCpu() {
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

bool HostCpu::executing() const { return t_cpu == this; }

void HostCpu::start(std::function<void()> job, void (*entry)()) {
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

void HostCpu::power_up(void (*entry)()) {
  if (!entry) throw std::logic_error("sim: the host CPU needs the firmware's reset entry");
  start(
      [this, entry] {
        entry();
        halt("main returned");
      },
      entry);
}

void HostCpu::restart() {
  if (reset_entry_) power_up(reset_entry_);
}

bool HostCpu::call(const std::function<void()> &fn) {
  if (active_) throw std::logic_error("sim::Board::call while the firmware is running");
  start(fn, nullptr);
  run(kNever);
  return !last_job_reset_ && !halted_;
}

void HostCpu::run(Cycles limit) {
  if (!active_) return;
  limit_ = limit;
  board_.recheck();
  set_turn(true);
  wait_turn(false);
}

void HostCpu::abort() {
  if (!active_) return;
  abort_ = true;
  run(kNever);
  abort_ = false;
}

void HostCpu::power_off() {
  if (active_) abort();
  reset_entry_ = nullptr;
}

void HostCpu::pause() {
  firmware_turn_ = false;
  set_turn(false);
  wait_turn(true);
  firmware_turn_ = true;
  if (abort_ || quit_) throw HaltUnwind{};
}

void HostCpu::thread_main() {
  t_cpu = this;
  {
    std::lock_guard<std::mutex> lk(m_);
    cpu_thread_id_ = std::this_thread::get_id();
  }
  cv_.notify_all();
  for (;;) {
    wait_turn(true);
    if (quit_) return;
    firmware_turn_ = true;
    run_job();
    firmware_turn_ = false;
    active_ = false;
    set_turn(false);
  }
}

void HostCpu::run_job() {
  std::function<void()> fn = std::move(job_);
  for (;;) {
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
      fn = [this, entry] {
        entry();
        halt("main returned");
      };
    } catch (const HaltUnwind &) {
      return;
    }
  }
}

// ---------------------------------------------------------------- the core's behaviour

void HostCpu::chip_reset() { restore_firmware_ram(); }

void HostCpu::enter_interrupts() {
  if (vic_.fiq_pending()) halt("FIQ taken: FIQ_Handler loops forever");
  while (vic_.irq_pending()) {
    // IRQ entry: the wrapper reads VICVectAddr, which starts service of the slot.
    // The read as the board's bus_read_ptr does it, with the address known. With the slot in
    // service the span is quiet again, unless something is due: the read's boundary and the
    // handler's accesses are then quick.
    in_entry_ = true;
    Board::end_poll();
    const uintptr_t handler = vic_.read_ptr(chip_map::kVicVectAddr);
    board_.take_quiet_span();
    access_boundary();
    in_entry_ = false;
    if (handler == 0) halt("IRQ with no handler address in VICVectAddr");
    ++depth_;
    if (depth_ > max_depth_) max_depth_ = depth_;
    reinterpret_cast<void (*)()>(handler)();
    --depth_;
    if (vic_.fiq_pending()) halt("FIQ taken: FIQ_Handler loops forever");
  }
}

void HostCpu::halt(std::string reason) {
  mark_halted(std::move(reason));
  throw HaltUnwind{};
}

void HostCpu::run_events_until(Cycles when) {
  board_.run_events_until(when);
  if (board_.reset_pending()) throw ResetUnwind{};
}

void HostCpu::access_boundary() {
  // Nothing due before the access ends (the board's own boundary has looked already; this
  // is for the accesses that come here directly: VICVectAddr's).
  const Cycles end = board_.now() + board_.options().access_cycles;
  if (end < Board::quiet_until()) {
    board_.jump_to(end);
    return;
  }
  board_.jump_to(end);
  if (board_.events().next_time() <= board_.now()) run_events_until(board_.now());
  if (board_.reset_pending()) throw ResetUnwind{};
  take_interrupts();
  if (board_.now() >= limit_) pause();
}

void HostCpu::advance_through(Cycles when) {
  for (;;) {
    Cycles t = board_.events().next_time();
    Cycles step = t < when ? t : when;
    if (limit_ < step) {
      board_.jump_to(limit_);
      pause();  // the harness may give a later limit
      continue;
    }
    if (t <= when) {
      run_events_until(t);
      take_interrupts();
      continue;
    }
    board_.jump_to(when);
    board_.take_quiet_span();
    return;
  }
}

void HostCpu::delay_units(int count) {
  if (count <= 0) return;
  // Reads on either side of a delay are not a tight poll: a loop that counts its delays to
  // bound a wait must see each of them pass, not a jump to the next event.
  board_.end_poll();
  advance_to(board_.now() + static_cast<Cycles>(count) * board_.options().delay_unit_cycles);
}

void HostCpu::idle() {
  // The processor clock stops; peripherals run on. Any enabled interrupt wakes it.
  Cycles start = board_.now();
  board_.end_poll();
  while (!board_.wake_pending()) {
    Cycles t = board_.events().next_time();
    if (t == kNever && limit_ == kNever) halt("idle with nothing that can wake the processor");
    if (limit_ < t) {
      board_.jump_to(limit_);
      board_.counter("cpu.idle_cycles") += board_.now() - start;
      start = board_.now();
      pause();
      continue;
    }
    run_events_until(t);
  }
  board_.counter("cpu.idle_cycles") += board_.now() - start;
  ++board_.counter("cpu.wakeups");
  board_.cpu_woke();
}

}  // namespace sim
