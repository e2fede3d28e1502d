// The simulator's speed, in simulated seconds per wall second (x real time), for the shapes
// the logger's time is spent in. Each figure is the median of several runs (3 unless
// --runs N), taken on the machine as it is: quote them beside its load, and compare builds
// by ratios taken back to back. Each line also gives the process's CPU time over the runs as
// a share of their wall time: well under 100 % says the runs waited for a processor (another
// process on the core), and the figures then say more about the machine than the simulator.
//   polled: a polled main loop (IOPIN0, as the acquisition loop tests P0.23) with the 10 Hz
//           Timer0 tick and a trivial handler, with fast-forward on and off;
//   idle:   PCON idle with only the RTC alarm enabled, 25 minutes at a time;
//   day:    the bundled day on the road (examples/day-on-the-road), the host CPU;
//   24h:    a plain 24-hour trip, bursts and sleeps, no events, the host CPU;
//   usb:    a 20-minute trip with a minute of USB mass storage in its first burst (the PC
//           copies the logs off), the host CPU;
//   arm:    the bundled day on the ARM CPU (build/lpc2148/logger.elf).
// Goals: the day and the 24-hour trip at 50 000x or more, the USB trip at 10 000x or more.
//
// Usage: bench_sim_speed [--runs N] [polled] [idle] [day] [24h] [usb] [arm]   (none: all)
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "board/lpc214x.h"
#include "harness/firmware_link.h"
#include "sim/board.h"
#include "sim/chip/spi0.h"
#include "sim/chip/timer0.h"
#include "sim/trip/runner.h"
#include "sim/trip/trip.h"

namespace fs = std::filesystem;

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
  double simulated_s = 0;
  double wall_s = 0;
  std::string detail;
  double cpu_s = 0;  // the process's user and system time over the same span
  double speed() const { return simulated_s / wall_s; }
};

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval &t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

// The wall and CPU time of one run's measured span.
class Span {
 public:
  Span() : wall0_(std::chrono::steady_clock::now()), cpu0_(cpu_seconds()) {}
  Run end(double simulated_s) const {
    Run r;
    r.simulated_s = simulated_s;
    r.cpu_s = cpu_seconds() - cpu0_;
    r.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0_).count();
    return r;
  }

 private:
  std::chrono::steady_clock::time_point wall0_;
  double cpu0_;
};

// The median run by speed (the middle one of an odd count, the slower middle of an even).
Run median(std::vector<Run> runs) {
  std::sort(runs.begin(), runs.end(), [](const Run &a, const Run &b) { return a.speed() < b.speed(); });
  return runs[(runs.size() - 1) / 2];
}

std::string speeds(const std::vector<Run> &runs) {
  std::string s;
  for (const Run &r : runs) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%s%.0f", s.empty() ? "" : " ", r.speed());
    s += buf;
  }
  return s;
}

void report(const char *what, const std::vector<Run> &runs) {
  const Run m = median(runs);
  double cpu = 0, wall = 0;
  for (const Run &r : runs) {
    cpu += r.cpu_s;
    wall += r.wall_s;
  }
  std::printf("%-44s %9.0f s simulated in %8.3f s wall = %9.0fx real time  (runs: %s; CPU %.0f%% of wall)\n", what,
              m.simulated_s, m.wall_s, m.speed(), speeds(runs).c_str(), 100.0 * cpu / wall);
  if (!m.detail.empty()) std::printf("    %s\n", m.detail.c_str());
  std::fflush(stdout);
}

Run run_board(void (*entry)(), double simulated_s, bool fast_forward, const char *kind) {
  sim::BoardOptions options;
  options.fast_forward = fast_forward;
  sim::Board board(options);
  loop_passes = 0;
  board.power_up(entry);
  const Span span;
  board.run_for(sim::seconds(simulated_s));
  Run r = span.end(simulated_s);
  char buf[160];
  if (std::strcmp(kind, "polled") == 0)
    std::snprintf(buf, sizeof buf, "%llu ticks, %llu loop passes",
                  static_cast<unsigned long long>(board.timer0().matches()),
                  static_cast<unsigned long long>(loop_passes));
  else
    std::snprintf(buf, sizeof buf, "%llu alarms, %llu wakeups, %.4f ms wall per simulated hour",
                  static_cast<unsigned long long>(board.counter("rtc.alarms")),
                  static_cast<unsigned long long>(board.counter("cpu.wakeups")),
                  r.wall_s * 1000.0 / (simulated_s / 3600.0));
  r.detail = buf;
  if (board.firmware_halted()) r.detail += "; halted: " + board.halt_reason();
  return r;
}

std::string work;

const std::string &template_card() {
  static const std::string path = [] {
    std::string p = work + "/template.img";
    sim::create_formatted_card(p, 600, sim::firmware_link());
    return p;
  }();
  return path;
}

// One trip on a fresh copy of the formatted card (the bundled day: its own card, if any);
// the wall time is the run's alone, not the card's copy.
Run run_trip(const sim::Trip &trip, const std::string &cpu) {
  const std::string dir = work + "/run";
  fs::remove_all(dir);
  fs::create_directories(dir);
  sim::RunOptions o;
  o.out_dir = dir;
  o.card = dir + "/card.img";
  o.cpu = cpu;
  o.elf = LOGGER_DEFAULT_ELF;
  if (!trip.card_image.empty() && fs::exists(trip.card_image))
    sim::copy_sparse(trip.card_image, o.card);
  else
    sim::copy_sparse(template_card(), o.card);
  sim::TripRunner runner(trip, o, sim::firmware_link());
  const Span span;
  runner.start();
  runner.run_to(trip.duration_s);
  const uint64_t spi_bytes = runner.board().spi0().bytes();
  const uint64_t card_bytes = runner.board().counter("sd.bytes");
  const sim::RunSummary s = runner.finish();
  Run r = span.end(s.sim_seconds);
  char buf[300];
  std::snprintf(buf, sizeof buf,
                "rows %llu, NMEA lines %llu, bursts %llu, resets %llu, block writes %llu, USB copies %zu; "
                "SPI0 bytes %llu (card %llu): %.1f ns wall each%s",
                static_cast<unsigned long long>(s.rows), static_cast<unsigned long long>(s.nmea_lines),
                static_cast<unsigned long long>(s.bursts), static_cast<unsigned long long>(s.resets),
                static_cast<unsigned long long>(s.sd_block_writes), s.usb_copies.size(),
                static_cast<unsigned long long>(spi_bytes), static_cast<unsigned long long>(card_bytes),
                r.wall_s * 1e9 / static_cast<double>(spi_bytes ? spi_bytes : 1), s.halted ? "; halted" : "");
  r.detail = buf;
  if (!s.diagnostics.empty()) r.detail += "; diagnostic: " + s.diagnostics[0];
  fs::remove_all(dir);
  return r;
}

std::vector<Run> repeat(int runs, const std::function<Run()> &fn) {
  std::vector<Run> v;
  for (int i = 0; i < runs; ++i) v.push_back(fn());
  return v;
}

const char kRoute[] = "[gps]\nwaypoints = [[0, 52.37, 9.73], [86400, 53.5, 10.0]]\nfix_after_s = 45\n";

}  // namespace

int main(int argc, char **argv) {
  int runs = 3;
  std::set<std::string> only;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (a == "polled" || a == "idle" || a == "day" || a == "24h" || a == "usb" || a == "arm") {
      only.insert(a);
    } else {
      std::fprintf(stderr, "usage: bench_sim_speed [--runs N] [polled] [idle] [day] [24h] [usb] [arm]\n");
      return 2;
    }
  }
  auto wanted = [&](const char *name) { return only.empty() || only.count(name) != 0; };
  work = (fs::temp_directory_path() / ("bench_sim_speed_" + std::to_string(::getpid()))).string();
  fs::create_directories(work);

  std::printf("simulator speed: simulated seconds per wall second, median of %d runs\n", runs);
  try {
    if (wanted("polled")) {
      report("polled loop + 10 Hz Timer0, fast-forward on", repeat(runs, [] {
               return run_board(polled_main, 3600.0, true, "polled");
             }));
      report("polled loop + 10 Hz Timer0, fast-forward off", repeat(runs, [] {
               return run_board(polled_main, 5.0, false, "polled");
             }));
    }
    if (wanted("idle"))
      report("idle, RTC alarm every 25 min", repeat(runs, [] { return run_board(idle_main, 100 * 3600.0, true, "idle"); }));
    const std::string day_path = std::string(LOGGER_SOURCE_DIR) + "/examples/day-on-the-road/trip.toml";
    if (wanted("day")) {
      const sim::Trip day = sim::Trip::load(day_path);
      report("the bundled day (6 h), host CPU", repeat(runs, [&] { return run_trip(day, "host"); }));
    }
    if (wanted("24h")) {
      const sim::Trip trip = sim::Trip::parse(std::string("duration = \"24h\"\nseed = 7\n") + kRoute, "24h.toml", work);
      report("a 24-hour trip, host CPU", repeat(runs, [&] { return run_trip(trip, "host"); }));
    }
    if (wanted("usb")) {
      const sim::Trip trip = sim::Trip::parse(std::string("duration = \"20m\"\nseed = 7\n") + kRoute +
                                                  "[[events]]\nat = \"5m\"\nkind = \"usb\"\nduration = 60\n",
                                              "usb.toml", work);
      report("a 20-minute trip with 60 s of USB, host CPU", repeat(runs, [&] { return run_trip(trip, "host"); }));
    }
    if (wanted("arm")) {
      if (!fs::exists(LOGGER_DEFAULT_ELF)) {
        std::printf("the bundled day, ARM CPU: no chip image at %s (build the lpc2148 preset)\n", LOGGER_DEFAULT_ELF);
      } else {
        const sim::Trip day = sim::Trip::load(day_path);
        report("the bundled day (6 h), ARM CPU", repeat(runs, [&] { return run_trip(day, "arm7"); }));
      }
    }
  } catch (const std::exception &e) {
    std::fprintf(stderr, "bench_sim_speed: %s\n", e.what());
    fs::remove_all(work);
    return 1;
  }
  fs::remove_all(work);
  return 0;
}
