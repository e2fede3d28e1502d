// logger-sim run TRIP.toml [--card IMG] [--out DIR] [--seed N] [--write-busy-ms MS] [--force]
// [--cpu host|arm7 [--elf PATH]]: the firmware from power-up through a whole trip on the
// simulated board, as the host build (the default) or as the chip image on the ARM CPU.
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>

#include "command.h"
#include "harness/firmware_link.h"
#include "sim/trip/runner.h"
#include "sim/trip/trip.h"

namespace {

struct RunArgs {
  std::string trip;
  sim::RunOptions options;
  std::string seed;
  double write_busy_ms = -1;
  bool force = false;
};

// Exit statuses beyond 0, 1 (the run could not be made) and 2 (the command line).
constexpr int kNoLog = 3;         // the run ended, but the firmware created no log file
constexpr int kInterrupted = 130; // Ctrl-C: stopped early, the outputs written as they stood

std::atomic<bool> interrupt_asked{false};

extern "C" void on_interrupt(int) {
  interrupt_asked.store(true);
  std::signal(SIGINT, SIG_DFL);  // a second Ctrl-C ends the program at once
}

int cmd_run(RunArgs &a) {
  sim::RunOptions &options = a.options;
  if (!a.seed.empty()) options.seed = std::stoull(a.seed);
  if (a.write_busy_ms >= 0) options.write_busy_ms = a.write_busy_ms;
  options.progress = ::isatty(2);
  options.guard_out = !a.force;
  options.stop = &interrupt_asked;
  std::signal(SIGINT, on_interrupt);

  try {
    sim::Trip trip = sim::Trip::load(a.trip);
    const double trip_seconds = trip.duration_s;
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
    std::printf("free falls latched: %llu\n", static_cast<unsigned long long>(s.free_falls));
    if (!s.diagnostics.empty()) {
      std::printf("diagnostics of the simulator (first time, count):\n");
      for (const auto &d : s.diagnostics) std::printf("  %s\n", d.c_str());
    }
    if (s.halted) std::printf("firmware halted: %s\n", s.halt_reason.c_str());
    std::printf("console.txt, timeline.csv and summary.json in %s\n", options.out_dir.c_str());
    if (s.interrupted) {
      std::printf("interrupted at %.0f s of %.0f s of trip\n", s.sim_seconds, trip_seconds);
      return kInterrupted;
    }
    if (!s.no_log_reason.empty()) {
      std::printf("no log file was created: %s\n", s.no_log_reason.c_str());
      return kNoLog;
    }
    return 0;
  } catch (const std::exception &e) {
    std::fprintf(stderr, "logger-sim run: %s\n", e.what());
    return 1;
  }
}

void setup_run(CLI::App &app) {
  CLI::App *cmd = app.add_subcommand("run", "run the firmware from power-up through a whole trip");
  auto a = std::make_shared<RunArgs>();
  a->options.out_dir = "out";
  cmd->add_option("TRIP", a->trip, "the trip file (TOML; docs/trips.md)")->required();
  cmd->add_option("--card", a->options.card,
                  "the card image to use and change in place, instead of the trip's [card] image "
                  "(created and formatted when missing)");
  cmd->add_option("--out", a->options.out_dir,
                  "the folder for card.img, console.txt, summary.json and the USB copies")
      ->capture_default_str();
  cmd->add_option("--seed", a->seed, "line noise and anything else random, instead of the trip's seed")
      ->check(logger_sim::decimal());
  cmd->add_option("--write-busy-ms", a->write_busy_ms,
                  "the card's busy time after each block write (default 1.5; real cards take from a "
                  "fraction of a millisecond to 250 ms)")
      ->check(CLI::Range(0.0, 1000.0));
  cmd->add_flag("--force", a->force, "run into an --out that holds files no earlier run wrote");
  cmd->add_option("--cpu", a->options.cpu,
                  "host: the firmware's host build (the default); arm7: the chip image on the ARM CPU")
      ->check(CLI::IsMember({"host", "arm7"}))
      ->capture_default_str();
  a->options.elf = LOGGER_DEFAULT_ELF;
  cmd->add_option("--elf", a->options.elf, "the chip image for --cpu arm7")->capture_default_str();
  cmd->footer(
      "Exit status: 0 done; 1 the run could not be made (the trip, its files, --out); 2 the command\n"
      "line; 3 the run ended but the firmware created no log file (the last line says why); 130\n"
      "interrupted (Ctrl-C), with console.txt, timeline.csv and summary.json as they stood.\n\n"
      "A run never writes a file it was given (the trip, its card and the files it names) except as\n"
      "the firmware writes the card. The trip's card is copied into --out through a temporary file,\n"
      "or used in place when it is that folder's card.img. --out must be new, empty, or hold only\n"
      "earlier runs' outputs and the trip's own files, unless --force; a run removes the outputs of\n"
      "an earlier run that it does not write again, and nothing else.");
  cmd->callback([a] { logger_sim::finish(cmd_run(*a)); });
}

const logger_sim::Registration reg_run{&setup_run};

}  // namespace
