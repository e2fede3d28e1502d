// The simulator's speed, in simulated seconds per wall second, for the two shapes the
// logger's time is spent in:
//   (a) logging: a polled main loop (IOPIN0, as the acquisition loop tests P0.23) with the
//       10 Hz Timer0 tick and a trivial handler, with fast-forward on and off;
//   (b) sleeping: PCON idle with only the RTC alarm enabled, 25 minutes at a time.
// Goals: (a) at least 2000x real time; (b) well under 1 ms of wall time per simulated hour.
#include <chrono>
#include <cstdint>
#include <cstdio>

#include "board/lpc214x.h"
#include "sim/board.h"
#include "sim/chip/timer0.h"

namespace {

constexpr uint32_t kTimer0 = 1u << 4;
constexpr uint32_t kRtc = 1u << 13;

volatile char tick_flag;
uint64_t loop_passes;

void isr_timer0() {
  T0IR = 1;
  tick_flag = 1;
  VICVectAddr = 0;
}

// The acquisition loop's shape: Timer0 as the bring-up programs it, then poll.
void polled_main() {
  VPBDIV = 1;
  VICVectCntl2 = 0x24;
  VICVectAddr2 = reinterpret_cast<uintptr_t>(&isr_timer0);
  T0PR = 1200;
  T0TCR = 1;
  T0CTCR = 0;
  T0MCR = 3;
  T0MR0 = 5000;
  VICIntEnable = kTimer0;
  for (;;) {
    if (tick_flag) tick_flag = 0;
    const uint32_t pins = IOPIN0;
    (void)pins;
    ++loop_passes;
  }
}

void isr_rtc() {
  ILR = 3;  // clear the alarm and counter-increment flags
  VICVectAddr = 0;
}

// The sleep's shape: an RTC minute alarm 25 minutes ahead, only the RTC enabled, idle.
void idle_main() {
  VPBDIV = 1;
  VICVectCntl1 = 0x2D;
  VICVectAddr1 = reinterpret_cast<uintptr_t>(&isr_rtc);
  CCR = 2;  // stopped, clock-tick counter in reset
  CIIR = 0;
  AMR = 0xFF & ~(1u << 1);  // compare the minutes only
  PREINT = 1830;
  PREFRAC = 1792;
  HOUR = 0;
  MIN = 0;
  SEC = 0;
  CCR = 1;
  VICIntEnable = kRtc;
  for (;;) {
    ALMIN = (MIN + 25) % 60;
    PCON = 1;
  }
}

struct Run {
  double simulated_s;
  double wall_s;
};

Run run(sim::Board &board, void (*entry)(), double simulated_s) {
  board.power_up(entry);
  const auto t0 = std::chrono::steady_clock::now();
  board.run_for(sim::seconds(simulated_s));
  const auto t1 = std::chrono::steady_clock::now();
  return Run{simulated_s, std::chrono::duration<double>(t1 - t0).count()};
}

void report_polled(bool fast_forward, double simulated_s) {
  sim::BoardOptions options;
  options.fast_forward = fast_forward;
  sim::Board board(options);
  loop_passes = 0;
  const Run r = run(board, polled_main, simulated_s);
  std::printf("(a) polled loop + 10 Hz Timer0, fast-forward %-3s: %8.1f s simulated in %7.3f s wall"
              " = %10.0fx real time  (%llu ticks, %llu loop passes)\n",
              fast_forward ? "on" : "off", r.simulated_s, r.wall_s, r.simulated_s / r.wall_s,
              static_cast<unsigned long long>(board.timer0().matches()),
              static_cast<unsigned long long>(loop_passes));
  if (board.firmware_halted()) std::printf("    halted: %s\n", board.halt_reason().c_str());
}

}  // namespace

int main() {
  std::printf("simulator speed (simulated seconds per wall second)\n");
  report_polled(true, 3600.0);
  report_polled(false, 5.0);

  sim::Board board;
  const double hours = 100.0;
  const Run r = run(board, idle_main, hours * 3600.0);
  std::printf("(b) idle, RTC alarm every 25 min: %8.0f s simulated in %7.4f s wall"
              " = %10.0fx real time, %.4f ms wall per simulated hour  (%llu alarms, %llu wakeups)\n",
              r.simulated_s, r.wall_s, r.simulated_s / r.wall_s, r.wall_s * 1000.0 / hours,
              static_cast<unsigned long long>(board.counter("rtc.alarms")),
              static_cast<unsigned long long>(board.counter("cpu.wakeups")));
  if (board.firmware_halted()) std::printf("    halted: %s\n", board.halt_reason().c_str());
  return 0;
}
