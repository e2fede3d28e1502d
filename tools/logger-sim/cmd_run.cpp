// logger-sim run TRIP.toml [--card IMG] [--out DIR] [--seed N]: the firmware from power-up
// through a whole trip on the simulated board.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "command.h"
#include "sim/trip/firmware_link.h"
#include "sim/trip/runner.h"
#include "sim/trip/trip.h"

namespace {

int cmd_run(const logger_sim::Args &args) {
  auto pos = logger_sim::positional(args);
  if (pos.size() != 1) {
    std::fprintf(stderr, "usage: logger-sim run TRIP.toml [--card IMG] [--out DIR] [--seed N] [--write-busy-ms MS] [--force]\n");
    return 2;
  }
  sim::RunOptions options;
  std::string value;
  options.out_dir = logger_sim::option(args, "--out", value) ? value : "out";
  if (logger_sim::option(args, "--card", value)) options.card = value;
  if (logger_sim::option(args, "--seed", value)) {
    char *end = nullptr;
    unsigned long long seed = std::strtoull(value.c_str(), &end, 10);
    if (value.empty() || *end || value[0] == '-') {
      std::fprintf(stderr, "logger-sim run: --seed takes a non-negative integer, not '%s'\n", value.c_str());
      return 2;
    }
    options.seed = seed;
  }
  if (logger_sim::option(args, "--write-busy-ms", value)) options.write_busy_ms = std::atof(value.c_str());
  options.progress = ::isatty(2);
  options.guard_out = !logger_sim::flag(args, "--force");

  try {
    sim::Trip trip = sim::Trip::load(pos[0]);
    sim::TripRunner runner(std::move(trip), options, sim::firmware_link());
    sim::RunSummary s = runner.run();
    std::printf("%.0f s simulated in %.2f s (%.0fx), %llu bursts, %llu rows, %llu NMEA lines, %llu resets\n",
                s.sim_seconds, s.wall_seconds, s.wall_seconds > 0 ? s.sim_seconds / s.wall_seconds : 0.0,
                static_cast<unsigned long long>(s.bursts), static_cast<unsigned long long>(s.rows),
                static_cast<unsigned long long>(s.nmea_lines), static_cast<unsigned long long>(s.resets));
    std::printf("sentences: %llu completed, %llu accepted, %llu lost; UART overrun bytes %llu\n",
                static_cast<unsigned long long>(s.sentences_completed),
                static_cast<unsigned long long>(s.sentences_accepted),
                static_cast<unsigned long long>(s.sentences_lost),
                static_cast<unsigned long long>(s.uart_overrun_bytes));
    std::printf("card %s: %llu block reads, %llu block writes, %llu flushes; new files:",
                s.card_image.c_str(), static_cast<unsigned long long>(s.sd_block_reads),
                static_cast<unsigned long long>(s.sd_block_writes), static_cast<unsigned long long>(s.flushes));
    for (const auto &f : s.log_files) std::printf(" %s", f.c_str());
    std::printf("\n");
    for (const auto &u : s.usb_sessions) {
      if (!u.copy.empty())
        std::printf("USB at %.0f s: the logger connected at %.0f s; the PC copied %llu files into %s\n",
                    u.plugged_s, u.connected_s, static_cast<unsigned long long>(u.files), u.copy.c_str());
      else
        std::printf("USB at %.0f s for %.0f s: no copy: %s\n", u.plugged_s, u.unplugged_s - u.plugged_s,
                    u.failure.c_str());
    }
    if (s.halted) std::printf("firmware halted: %s\n", s.halt_reason.c_str());
    std::printf("console.txt and summary.json in %s\n", options.out_dir.c_str());
    return 0;
  } catch (const std::exception &e) {
    std::fprintf(stderr, "logger-sim run: %s\n", e.what());
    return 1;
  }
}

const logger_sim::Registration reg{"run", "run TRIP.toml [--card IMG] [--out DIR] [--seed N] [--write-busy-ms MS] [--force]\n"
    "      --out (default out/) must be empty or hold only an earlier run's outputs and this\n"
    "      trip's own files, unless --force; the trip's card is copied there, or used in place\n"
    "      when it is that folder's card.img", &cmd_run};

}  // namespace
