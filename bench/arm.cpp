// Figures of the chip image on the ARM CPU (not a test; nothing here is timed against a
// limit): the bundled day on the road run by build/lpc2148/logger.elf, with
//   - the simulator's speed: simulated seconds per wall second, and the instructions the
//     emulator ran per wall second (MIPS; delay-loop passes jumped over not counted);
//   - what the core did, in cycles of its 60 MHz clock: busy share while awake, each
//     handler's cycles per call, the longest line-to-handler latency per VIC source, the
//     longest UART1 hold-off, a delay_ms unit, and each stack's and the heap's high-water.
//
// Usage: bench_arm [ELF]   (default: the lpc2148 preset's logger.elf)
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "harness/firmware_link.h"
#include "sim/trip/runner.h"
#include "sim/trip/trip.h"

int main(int argc, char **argv) {
  const std::string day = std::string(LOGGER_SOURCE_DIR) + "/examples/day-on-the-road/trip.toml";
  sim::RunOptions o;
  o.cpu = "arm7";
  o.elf = argc > 1 ? argv[1] : LOGGER_DEFAULT_ELF;
  o.out_dir = (std::filesystem::temp_directory_path() / ("bench_arm_" + std::to_string(::getpid()))).string();
  sim::RunSummary s;
  try {
    sim::TripRunner r(sim::Trip::load(day), o, sim::firmware_link());
    s = r.run();
  } catch (const std::exception &e) {
    std::fprintf(stderr, "bench_arm: %s\n", e.what());
    return 1;
  }
  std::filesystem::remove_all(o.out_dir);
  const sim::ArmReport &a = *s.arm;
  std::printf("the bundled day on the ARM CPU (%s)\n", o.elf.c_str());
  std::printf("  simulated %.0f s in %.2f s wall: %.0fx real time\n", s.sim_seconds, s.wall_seconds,
              s.sim_seconds / s.wall_seconds);
  const uint64_t emulated = a.instructions - a.skipped_instructions;
  std::printf("  instructions %llu as the chip runs them, %llu of them in delay-loop passes jumped over\n",
              static_cast<unsigned long long>(a.instructions), static_cast<unsigned long long>(a.skipped_instructions));
  std::printf("  emulated %llu instructions in %llu translated blocks: %.0f MIPS of wall time\n",
              static_cast<unsigned long long>(emulated), static_cast<unsigned long long>(a.blocks),
              emulated / s.wall_seconds / 1e6);
  std::printf("  rows %llu, NMEA lines %llu, bursts %llu, resets %llu, diagnostics %zu\n",
              static_cast<unsigned long long>(s.rows), static_cast<unsigned long long>(s.nmea_lines),
              static_cast<unsigned long long>(s.bursts), static_cast<unsigned long long>(s.resets),
              s.diagnostics.size());
  std::printf("  core busy while awake (instructions and bus cycles, less polled waits and skipped loops): %.2f %%\n",
              a.awake_cycles ? 100.0 * static_cast<double>(a.busy_cycles) / static_cast<double>(a.awake_cycles) : 0);
  for (const auto &h : a.handlers)
    std::printf("  %-12s %8llu calls, %6.1f cycles a call (nested interrupts included), longest %llu\n", h.name.c_str(),
                static_cast<unsigned long long>(h.calls),
                h.calls ? static_cast<double>(h.cycles) / static_cast<double>(h.calls) : 0.0,
                static_cast<unsigned long long>(h.max_cycles));
  for (const auto &l : a.latencies)
    std::printf("  VIC source %2d: longest from its line (or its enable) to the handler's first instruction %llu cycles (%.1f us)\n",
                l.source, static_cast<unsigned long long>(l.max_cycles), l.max_cycles / 60.0);
  std::printf("  longest UART1 held off with a byte waiting: %.3f ms\n", s.max_uart_masked_ms);
  std::printf("  delay_ms unit: %.1f cycles (%.3f ms), over %llu uninterrupted calls\n", a.delay_unit_cycles,
              a.delay_unit_cycles / 60000.0, static_cast<unsigned long long>(a.delay_calls));
  for (const auto &st : a.stacks)
    std::printf("  stack %-8s high-water %4u of %4u bytes\n", st.mode.c_str(), st.high_water, st.size);
  std::printf("  heap high-water %u of %u bytes\n", a.heap_high_water, a.heap_room);
  return 0;
}
