// Runs the firmware through a whole trip on the simulated board: builds the board with every
// device the trip needs, powers the firmware up, plays the trip's sensor readings and events
// and gathers the figures of the run. The same trip and seed give the same card bytes.
//
// The runner knows the firmware only through FirmwareLink (harness/firmware_link.h fills it
// in for the host build) and, on the ARM CPU, through the chip image's symbol table, so that
// the simulator library does not depend on the firmware's symbols.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/arm/arm_cpu.h"
#include "sim/clock.h"
#include "sim/devices/gps_receiver.h"
#include "sim/firmware_ram.h"
#include "sim/trip/trip.h"

namespace sim {

class Board;
class SdCard;
class GpsReceiver;
class Adxl345;

// Counters the firmware keeps in RAM, read before every reset and at the end.
struct FirmwareStats {
  uint64_t sentences_taken = 0;
  uint64_t sentences_accepted = 0;
  uint64_t rows = 0;
  uint64_t flushes = 0;
  uint64_t wakes = 0;
};

struct FirmwareLink {
  void (*entry)() = nullptr;                   // the host build's reset entry (its main)
  std::function<char(char)> format_card;       // the firmware's card formatter
  char format_guard = 0;                       // the value format_card must be given
  std::shared_ptr<const FirmwareRam> ram;      // the host build's RAM objects, by name
  GpsDialect gps_dialect = GpsDialect::sirf;   // the receiver the firmware is built for
};

// The loop's counters (`core_stats`) as the firmware holds them now.
FirmwareStats read_firmware_stats(const FirmwareRam &ram);
// A sentence the receive handler completed and the loop has not copied out yet.
bool sentence_waiting(const FirmwareRam &ram);
// Rows and sentences in the RAM buffers (`log_data`, `nmea_data`), not yet on the card.
int buffered_rows(const FirmwareRam &ram);
int buffered_sentences(const FirmwareRam &ram);

struct RunOptions {
  std::string out_dir = ".";
  std::string card;                    // overrides the trip's [card] image
  std::optional<uint64_t> seed;        // overrides the trip's seed
  bool progress = false;               // redraw a progress line on stderr
  std::optional<double> write_busy_ms; // the card's busy time after a block write
  std::string card_kind;               // overrides the trip's [card] kind
  bool keep_console = true;            // write console.txt
  // The CPU: "host" (the firmware's host build) or "arm7" (the chip image on the ARM CPU).
  std::string cpu = "host";
  std::string elf;                     // the chip image for "arm7"
  bool fast_forward = true;            // polled waits jump to the next event
  bool arm_fast_loops = true;          // the ARM CPU's loop fast path
  bool arm_check_alignment = false;    // report unaligned accesses (slow)
};

struct RunSummary {
  double sim_seconds = 0;
  double wall_seconds = 0;
  uint64_t resets = 0;                 // watchdog resets
  uint64_t power_cuts = 0;
  uint64_t bursts = 0;                 // starts and wakes: GPS receiver powered up
  uint64_t ticks = 0;                  // Timer0 matches
  uint64_t rows = 0;                   // sensor-log rows the loop appended
  uint64_t nmea_lines = 0;             // NMEA lines in this run's files on the card
  uint64_t sentences_completed = 0;    // line feeds the receive handler took
  uint64_t sentences_accepted = 0;
  uint64_t sentences_lost = 0;         // completed, then overwritten before the hand-off
  uint64_t uart_overrun_bytes = 0;
  uint64_t sd_block_reads = 0;
  uint64_t sd_block_writes = 0;
  uint64_t flushes = 0;
  double max_uart_masked_ms = 0;       // longest UART1 stayed masked with a byte waiting
  double asleep_seconds = 0;
  double boot_to_first_row_ms = -1;    // first power-up to the first row; -1: none
  uint64_t wakes = 0;
  uint64_t free_falls = 0;             // falls the accelerometer latched
  std::string card_image;
  std::vector<std::string> log_files;  // files this run created on the card
  std::vector<std::string> usb_copies;
  std::vector<std::string> diagnostics;  // the simulator's, first ones
  bool halted = false;
  std::string halt_reason;
  std::string cpu = "host";
  std::optional<ArmReport> arm;        // the ARM CPU's figures
};

std::string summary_json(const RunSummary &s);

class TripRunner {
 public:
  TripRunner(Trip trip, RunOptions options, FirmwareLink link);
  ~TripRunner();
  TripRunner(const TripRunner &) = delete;
  TripRunner &operator=(const TripRunner &) = delete;

  // Runs the whole trip; writes the card image, console.txt and summary.json into out_dir.
  RunSummary run();

  // For tests: run up to trip time t (seconds), then look at the board.
  void start();
  void run_to(double t_s);
  RunSummary finish();
  Board &board();
  SdCard &card();
  GpsReceiver &gps();
  Adxl345 &accel();
  const std::string &card_path() const;
  // Called at every chip reset, after the runner has read the firmware's counters.
  void on_reset(std::function<void(const std::string &cause)> fn);
  // Trip time now, seconds.
  double now_s() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Creates `path` with `size_mib` MiB (sparse) and formats it with the firmware's formatter
// on a board of its own. Throws std::runtime_error when the formatter fails.
void create_formatted_card(const std::string &path, uint32_t size_mib, const FirmwareLink &link);
// Copies a sparse card image without filling its holes; from byte `skip` of `from` on (a
// volume out of a partitioned card, for tools that take no offset).
void copy_sparse(const std::string &from, const std::string &to, uint64_t skip = 0);

}  // namespace sim
