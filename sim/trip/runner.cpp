#include "sim/trip/runner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <stdexcept>

#include "sim/board.h"
#include "sim/energy.h"
#include "sim/chip/adc1.h"
#include "sim/chip/timer0.h"
#include "sim/chip/uart.h"
#include "sim/chip/vic.h"
#include "sim/devices/adxl345.h"
#include "sim/devices/battery.h"
#include "sim/devices/gps_receiver.h"
#include "sim/trip/gps_setup.h"
#include "sim/devices/scp1000.h"
#include "sim/devices/sd_card.h"
#include "sim/devices/sht15.h"
#include "sim/devices/usb_host.h"
#include "sim/chip/usb_device.h"
#include "sim/pins.h"
#include "sim/trip/card_image.h"

#include <nlohmann/json.hpp>

namespace sim {

namespace fs = std::filesystem;

namespace {

constexpr int kUart1Source = 7;
// Longest run between two looks at the board: each look is a hand-over between the harness's
// thread and the CPU's, which costs more wall time than a minute of logging's events. While
// a card power cut is armed, the runner looks every second, so that it restores the power
// close to the fault's time.
constexpr Cycles kChunk = seconds(60);
constexpr Cycles kChunkCutArmed = seconds(1);
constexpr double kBootWatch_s = 60;    // how long the first row is waited for at 1 ms steps

// What a run writes into its out_dir. Only these names are taken from a manifest: whatever
// else one says, a run removes or replaces nothing but its own kind of output.
constexpr const char *kCardName = "card.img";
constexpr const char *kCardPartial = ".card.img.partial";  // the copy until it is complete

bool is_output_name(const std::string &name) {
  if (name == kCardName || name == "console.txt" || name == "summary.json" || name == "timeline.csv") return true;
  const std::string pre = "usb-copy-", post = ".img";
  if (name.size() <= pre.size() + post.size() || name.rfind(pre, 0) != 0 ||
      name.compare(name.size() - post.size(), post.size(), post) != 0)
    return false;
  return std::all_of(name.begin() + static_cast<ptrdiff_t>(pre.size()),
                     name.end() - static_cast<ptrdiff_t>(post.size()), [](char c) { return c >= '0' && c <= '9'; });
}

std::vector<std::string> read_manifest(const fs::path &dir) {
  std::vector<std::string> names;
  std::ifstream in(dir / kOutputsManifest);
  if (!in) {
    // Runs before the manifest left none: a summary.json of theirs vouches for the folder's
    // outputs by name.
    std::ifstream summary(dir / "summary.json");
    std::string text((std::istreambuf_iterator<char>(summary)), std::istreambuf_iterator<char>());
    if (text.rfind("{\n  \"sim_seconds\": ", 0) != 0 || text.find("\"card_image\": ") == std::string::npos)
      return names;
    for (const auto &e : fs::directory_iterator(dir))
      if (is_output_name(e.path().filename().string())) names.push_back(e.path().filename().string());
    return names;
  }
  for (std::string line; std::getline(in, line);)
    if (is_output_name(line)) names.push_back(line);
  return names;
}

bool same_file(const fs::path &a, const std::string &b) {
  std::error_code ec;
  return !b.empty() && fs::equivalent(a, b, ec) && !ec;
}

bool is_input(const fs::path &p, const std::vector<std::string> &inputs) {
  return std::any_of(inputs.begin(), inputs.end(), [&](const std::string &in) { return same_file(p, in); });
}

}  // namespace

std::string foreign_output(const std::string &out_dir, const std::vector<std::string> &inputs) {
  std::error_code ec;
  const fs::file_status st = fs::status(out_dir, ec);
  if (!fs::exists(st)) return "";
  if (!fs::is_directory(st)) throw std::runtime_error(out_dir + " is not a folder");
  const auto ours = read_manifest(out_dir);
  std::vector<std::string> names;
  for (const auto &e : fs::directory_iterator(out_dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());  // the same answer every time
  for (const auto &name : names) {
    if (name == kOutputsManifest || name == kCardPartial) continue;
    if (std::find(ours.begin(), ours.end(), name) != ours.end()) continue;
    if (is_input(fs::path(out_dir) / name, inputs)) continue;
    return name;
  }
  return "";
}

void copy_sparse(const std::string &from, const std::string &to, uint64_t skip) {
  int in = ::open(from.c_str(), O_RDONLY);
  if (in < 0) throw std::runtime_error(from + ": cannot open");
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (out < 0) {
    ::close(in);
    throw std::runtime_error(to + ": cannot create");
  }
  off_t size = ::lseek(in, 0, SEEK_END);
  off_t base = static_cast<off_t>(skip);
  std::vector<char> buf(1 << 16);
  off_t pos = base;
  bool ok = base <= size;
  while (ok && pos < size) {
    off_t data = ::lseek(in, pos, SEEK_DATA);
    if (data < 0) break;  // only a hole is left
    off_t hole = ::lseek(in, data, SEEK_HOLE);
    if (hole < 0) hole = size;
    for (off_t p = data; ok && p < hole;) {
      size_t n = static_cast<size_t>(std::min<off_t>(hole - p, static_cast<off_t>(buf.size())));
      ssize_t r = ::pread(in, buf.data(), n, p);
      ok = r > 0 && ::pwrite(out, buf.data(), static_cast<size_t>(r), p - base) == r;
      p += r > 0 ? r : 0;
    }
    pos = hole;
  }
  ok = ok && ::ftruncate(out, size - base) == 0;
  ::close(in);
  ::close(out);
  if (!ok) throw std::runtime_error("copying " + from + " to " + to + " failed");
}

namespace {

std::string fmt_time(double s) {
  long t = static_cast<long>(s);
  char b[32];
  std::snprintf(b, sizeof b, "%ld:%02ld:%02ld", t / 3600, t / 60 % 60, t % 60);
  return b;
}

bool is_log_file(const std::string &name) { return name.rfind("Corvandelquist", 0) == 0; }
bool is_nmea_file(const std::string &name) { return name.rfind("CorvandelquistNMEA", 0) == 0; }

}  // namespace

FirmwareStats read_firmware_stats(const FirmwareRam &ram) {
  // struct CoreStats: five 32-bit counters, the same layout in both builds.
  FirmwareStats s;
  s.sentences_taken = ram.value<uint32_t>("core_stats", 0);
  s.sentences_accepted = ram.value<uint32_t>("core_stats", 4);
  s.rows = ram.value<uint32_t>("core_stats", 8);
  s.flushes = ram.value<uint32_t>("core_stats", 12);
  s.wakes = ram.value<uint32_t>("core_stats", 16);
  return s;
}

bool sentence_waiting(const FirmwareRam &ram) {
  const int32_t size = ram.value<int32_t>("gps_message_size");
  if (ram.value<char>("gps_message_complete") != 1 || size < 1 ||
      static_cast<size_t>(size) > ram.size("gps_message"))
    return false;
  return ram.value<char>("gps_message", static_cast<size_t>(size) - 1) == '\n';
}

namespace {
int buffered_lines(const FirmwareRam &ram, const char *buffer, const char *index) {
  const int32_t n = ram.value<int32_t>(index);
  if (n <= 0 || static_cast<size_t>(n) > ram.size(buffer)) return 0;
  std::vector<char> text(static_cast<size_t>(n));
  ram.read(buffer, 0, text.data(), text.size());
  return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}
}  // namespace

int buffered_rows(const FirmwareRam &ram) { return buffered_lines(ram, "log_data", "log_data_index"); }
int buffered_sentences(const FirmwareRam &ram) { return buffered_lines(ram, "nmea_data", "nmea_data_index"); }

void create_formatted_card(const std::string &path, uint32_t size_mib, const FirmwareLink &link,
                           SdCardKind kind) {
  if (!link.format_card) throw std::runtime_error("no card formatter");
  // Made under a name of its own and renamed when formatted: an interrupted or failed
  // format leaves no half-made card under the name asked for.
  std::string tmp = path + ".partial-XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) throw std::runtime_error(path + ": cannot create");
  ::close(fd);
  char result = 0;
  try {
    SdCard::create_image(tmp, uint64_t{size_mib} << 20);
    Board board;
    SdCard card(board, tmp, SdCardTiming{}, kind);
    board.call([&] { result = link.format_card(link.format_guard); });
  } catch (...) {
    ::unlink(tmp.c_str());
    throw;
  }
  if (result != 0x55) {
    ::unlink(tmp.c_str());
    throw std::runtime_error(path + ": the firmware's formatter did not format the card (" +
                             std::to_string(size_mib) + " MiB; it needs at least 490)");
  }
  ::chmod(tmp.c_str(), 0644);  // mkstemp's 0600: a card image like any other file
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    throw std::runtime_error(path + ": cannot create");
  }
}

struct TripRunner::Impl {
  Trip trip;
  RunOptions opt;
  FirmwareLink link;
  std::string card_path;
  uint64_t seed = 1;

  std::unique_ptr<Board> board;
  std::unique_ptr<SdCard> sd;
  std::unique_ptr<GpsReceiver> gps;
  std::unique_ptr<Adxl345> adxl;
  std::unique_ptr<Scp1000> scp;
  std::unique_ptr<Sht15> sht;
  std::unique_ptr<Battery> battery;
  std::unique_ptr<UsbDevice> usb;  // a peripheral of the board: it goes just before the board
  std::unique_ptr<UsbHost> host;
  SensorReading reading;

  struct Action {
    double at_s;
    int order;  // ties: in the order the trip lists them
    std::function<void()> fn;
  };
  std::vector<Action> actions;
  size_t next_action = 0;

  FirmwareStats folded;  // counts of earlier runs of the firmware (before resets)
  uint64_t rows_lost = 0;  // rows in RAM at a reset or power cut
  uint64_t line_feeds = 0, lost = 0, bursts = 0, power_cuts = 0, usb_sessions = 0;
  bool may_wait = true;  // the last byte received was a line feed: a sentence may be waiting
  double boot_ms = -1;
  double power_cut_duration_s = 1;
  bool halted_cut_pending = false;
  std::optional<Cycles> restore_at;  // power back after a card's power cut
  bool cut_armed = false;
  std::set<std::string> files_before;
  std::vector<std::string> usb_copies;
  std::vector<UsbSession> usb_log;
  // The timeline, and what it needs to know of bursts and resets.
  std::vector<TimelineEntry> timeline;
  std::optional<size_t> open_burst, open_usb, open_cut;
  std::string next_burst_cause = "power-up";  // empty: the next burst begins at a wake
  uint64_t falls_at_sleep = 0;
  size_t console_mark = 0;  // UART1's transcript at the last reset
  uint64_t write_errors_mark = 0;
  bool stopped = false;
  Cycles usb_plugged_at = 0;
  std::vector<std::string> outputs;  // names written into out_dir, for its manifest
  std::chrono::steady_clock::time_point wall_start, last_progress;
  bool started = false;
  std::function<void(const std::string &)> on_reset;
  bool in_usb = false;
  Cycles held_off = 0;
  uint64_t overruns_at_plug = 0, usb_overruns = 0;  // USB mode reads no GPS bytes

  Cycles trip_cycles(double t_s) const { return seconds(t_s); }

  size_t log_entry(std::string kind, std::string detail, double start, double end = -1) {
    timeline.push_back(TimelineEntry{start, end, std::move(kind), std::move(detail)});
    return timeline.size() - 1;
  }
  void end_entry(std::optional<size_t> &entry) {
    if (entry) timeline[*entry].end_s = now_s();
    entry.reset();
  }

  // The firmware's last message since `from`: the last line on its console that is no
  // sentence to the GPS receiver.
  std::string last_message(size_t from) const {
    const std::string &t = board->uart1().transcript();
    std::string last, line;
    for (size_t i = std::min(from, t.size()); i < t.size(); ++i) {  // whole lines only
      const char c = t[i];
      if (c == '\n' || c == '\r') {
        if (!line.empty() && line[0] != '$') last = line;
        line.clear();
      } else if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) {
        line += c;
      }
    }
    return last;
  }

  // Why the firmware reset itself, from what the board saw since the last reset.
  std::string reset_reason(bool logged) const {
    if (in_usb) return "the end of USB mode";
    const uint64_t errors = board->counter("sd.write_errors") - write_errors_mark;
    const std::string said = last_message(console_mark);
    std::string why;
    if (errors) why = std::to_string(errors) + " card writes answered with an error";
    else if (!logged) why = "start-up failure";
    else why = "cause unknown";
    return said.empty() ? why : why + " (console: " + said + ")";
  }

  bool stop_asked() {
    if (opt.stop && opt.stop->load()) stopped = true;
    return stopped;
  }

  std::vector<std::string> inputs() const {
    return {trip.source, trip.card_image, trip.nmea_path, trip.waypoints_path, trip.profile_path, opt.card};
  }

  // Records a name before the file is written, so that even a run that dies leaves its
  // files known to the next one.
  void note_output(const std::string &name) {
    if (std::find(outputs.begin(), outputs.end(), name) != outputs.end()) return;
    outputs.push_back(name);
    std::ofstream out(fs::path(opt.out_dir) / kOutputsManifest, std::ios::trunc);
    for (const auto &n : outputs) out << n << "\n";
  }

  // An earlier run's outputs go, but for a card this run replaces whole once ready.
  void remove_stale_outputs() {
    for (const auto &name : read_manifest(opt.out_dir)) {
      const fs::path p = fs::path(opt.out_dir) / name;
      if (name == kCardName && opt.card.empty()) continue;
      if (!is_input(p, inputs())) fs::remove(p);
    }
  }

  // The card of the run: --card in place; else out_dir's card.img, which is the trip's card
  // itself when that is the same file (used in place), or else a copy or a fresh card made
  // under a temporary name and renamed when complete, so that no failure or interruption
  // leaves the trip's card or a half-made copy behind.
  // The card model of the run: --card-kind, else the trip's [card] kind.
  SdCardKind card_kind() const {
    SdCardKind kind{};
    const std::string &kind_name = opt.card_kind.empty() ? trip.card_kind : opt.card_kind;
    if (!parse_sd_card_kind(kind_name, kind))
      throw std::runtime_error("unknown card kind \"" + kind_name + "\" (sdsc-v1, sdsc-v2, sdhc, sdxc)");
    return kind;
  }

  void choose_card() {
    if (!opt.card.empty()) {
      card_path = opt.card;
      if (!fs::exists(card_path)) create_formatted_card(card_path, trip.card_size_mib, link, card_kind());
      return;
    }
    const fs::path out_card = fs::path(opt.out_dir) / kCardName;
    card_path = out_card.string();
    if (!trip.card_image.empty() && !fs::exists(trip.card_image))
      create_formatted_card(trip.card_image, trip.card_size_mib, link, card_kind());
    if (!trip.card_image.empty() && same_file(out_card, trip.card_image)) return;
    note_output(kCardName);
    const std::string partial = (fs::path(opt.out_dir) / kCardPartial).string();
    fs::remove(partial);
    if (!trip.card_image.empty()) copy_sparse(trip.card_image, partial);
    else create_formatted_card(partial, trip.card_size_mib, link, card_kind());
    fs::rename(partial, out_card);
  }
  double now_s() const { return to_seconds(board->now()); }

  ArmCpu *arm = nullptr;  // the board's CPU, when it runs the chip image
  const FirmwareRam *ram() const { return arm ? &arm->ram() : link.ram.get(); }

  FirmwareStats current_stats() const {
    FirmwareStats s = folded;
    if (const FirmwareRam *r = ram()) {
      FirmwareStats f = read_firmware_stats(*r);
      s.sentences_taken += f.sentences_taken;
      s.sentences_accepted += f.sentences_accepted;
      s.rows += f.rows;
      s.flushes += f.flushes;
      s.wakes += f.wakes;
    }
    return s;
  }

  void fold() {
    folded = current_stats();
  }

  void apply_reading() {
    if (adxl) adxl->set_acceleration(reading.acceleration_g[0], reading.acceleration_g[1], reading.acceleration_g[2]);
    if (adxl) adxl->set_vibration_g(reading.vibration_g[0], reading.vibration_g[1], reading.vibration_g[2]);
    if (scp) {
      scp->set_pressure_pa(reading.pressure_pa);
      scp->set_temperature_c(reading.temperature_c);
    }
    if (sht) {
      sht->set_temperature_c(reading.temperature_c);
      sht->set_humidity_pct(reading.humidity_pct);
    }
    if (battery) battery->set_battery_mv(reading.battery_mv);
  }

  // Profile readings change through events on the board's queue, every few seconds of trip.
  void schedule_profile(double t) {
    if (trip.profile.empty() || t > trip.duration_s) return;
    board->at(trip_cycles(t), [this, t] {
      reading = trip.reading_at(t);
      apply_reading();
      double step = 5;
      schedule_profile(t + step);
    });
  }

  void build_board() {
    BoardOptions bo;
    bo.fast_forward = opt.fast_forward;
    if (opt.cpu == "arm7") {
      ArmOptions ao;
      ao.elf = opt.elf;
      ao.fast_loops = opt.arm_fast_loops;
      ao.check_alignment = opt.arm_check_alignment;
      bo.make_cpu = [this, ao](Board &b) {
        auto c = std::make_unique<ArmCpu>(b, ao);
        arm = c.get();
        return c;
      };
    } else if (opt.cpu != "host") {
      throw std::runtime_error("unknown CPU '" + opt.cpu + "': host or arm7");
    }
    board = std::make_unique<Board>(bo);
    SdCardTiming timing;
    if (opt.write_busy_ms) timing.write_busy = ms(*opt.write_busy_ms);
    sd = std::make_unique<SdCard>(*board, card_path, timing, card_kind());

    GpsOptions go;
    go.trip_start = 0;
    go.dialect = link.gps_dialect;
    go.start_utc = trip.start_utc;
    go.fix_after = trip_cycles(trip.fix_after_s);
    gps = std::make_unique<GpsReceiver>(*board, go);
    Trip seeded = trip;
    seeded.seed = seed;
    configure_gps_for_trip(*gps, seeded);
    usb = std::make_unique<UsbDevice>(*board);
    // A PC waits for a device as long as its port is powered: the whole cable event.
    UsbHost::Options host_options;
    host_options.attach_timeout = trip_cycles(trip.duration_s) + seconds(1);
    host = std::make_unique<UsbHost>(*board, *usb, host_options);

    adxl = std::make_unique<Adxl345>(*board);
    scp = std::make_unique<Scp1000>(*board);
    sht = std::make_unique<Sht15>(*board);
    // Data-sheet noise in every sensor, one seed for the run ([sensors] noise = false: exact).
    adxl->set_noise(trip.sensor_noise, seed);
    scp->set_noise(trip.sensor_noise, seed);
    sht->set_noise(trip.sensor_noise, seed);
    board->adc1().set_noise(trip.sensor_noise, seed);
    reading = trip.reading_at(0);
    battery = std::make_unique<Battery>(*board, reading.battery_mv);
    EnergyMeter &meter = board->energy();
    meter.attach(*gps);
    meter.attach(*sd);
    meter.attach(*adxl);
    meter.attach(*scp);
    meter.attach(*sht);
    meter.attach(*battery);
    meter.clear();
    apply_reading();
    schedule_profile(0);

    // Each byte read from U1RBR the firmware's receive handler takes next: a line feed may
    // complete a sentence, any other byte clears gps_message_complete, and nothing else sets
    // it. So a sentence can be waiting only when the byte before was a line feed (or a reset
    // came between), and only then is the RAM read.
    board->uart1().on_receive_read(
        [](void *self, uint8_t b) {
          Impl &m = *static_cast<Impl *>(self);
          if (m.may_wait && m.ram() && sentence_waiting(*m.ram())) ++m.lost;
          m.may_wait = b == '\n';
          if (b == '\n') ++m.line_feeds;
        },
        this);
    board->before_reset = [this](const std::string &cause) {
      // A power-up starts from nothing; every other reset ends a run of the firmware, whose
      // counters are added up once, here, before its RAM is restored.
      const bool logged = ram() && read_firmware_stats(*ram()).rows > 0;
      may_wait = true;
      if (cause != "power-up") {
        if (ram()) rows_lost += static_cast<uint64_t>(std::max(0, buffered_rows(*ram())));
        fold();
        end_entry(open_burst);
      }
      if (cause == "power-up" || cause == "power-off") {
        next_burst_cause = "power-up";
      } else {
        log_entry("reset", cause + ": " + reset_reason(logged), now_s());
        next_burst_cause = "reset";
      }
      console_mark = board->uart1().transcript().size();
      write_errors_mark = board->counter("sd.write_errors");
      if (in_usb) {
        // Once the reset is through (the UART's line drops in it, after a USB mode's span).
        in_usb = false;
        usb_overruns += board->counter("uart1.overrun_bytes") - overruns_at_plug;
        board->at(board->now(), [this] { board->vic().clear_longest(); });
      }
      if (on_reset) on_reset(cause);
    };
    board->pins().on_change(P0(21), [this](bool level) {
      if (!level) {
        end_entry(open_burst);
        falls_at_sleep = adxl ? adxl->free_falls() : 0;
        return;
      }
      ++bursts;
      std::string cause = next_burst_cause;
      if (cause.empty()) cause = adxl && adxl->free_falls() > falls_at_sleep ? "free fall" : "RTC";
      next_burst_cause.clear();
      end_entry(open_burst);
      open_burst = log_entry("burst", cause, now_s());
    });
    // The USB device's soft-connect pin pulls D+ up (low on CONNECT): the logger connects.
    board->pins().on_change(P0(31), [this](bool level) {
      if (!level && !usb_log.empty() && usb_log.back().unplugged_s < 0 && usb_log.back().connected_s < 0)
        usb_log.back().connected_s = now_s();
    });
  }

  // The firmware stops first (power off), then the devices go, then the board.
  void teardown() {
    board->energy().detach_devices();
    board->before_reset = nullptr;
    board->uart1().on_receive_read(nullptr, nullptr);
    board->power_off();
    sd.reset();
    gps.reset();
    adxl.reset();
    scp.reset();
    sht.reset();
    battery.reset();
    host.reset();
    usb.reset();
    board.reset();
  }

  void watch_first_row(double t) {
    if (boot_ms >= 0 || t > kBootWatch_s || !ram()) return;
    board->at(trip_cycles(t), [this, t] {
      if (read_firmware_stats(*ram()).rows > 0) {
        boot_ms = to_ms(board->now());
        return;
      }
      watch_first_row(t + 0.001);
    });
  }

  void add(double at, int order, std::function<void()> fn) { actions.push_back({at, order, std::move(fn)}); }

  void plan_events() {
    int order = 0;
    for (const TripEvent &e : trip.events) {
      switch (e.kind) {
        case EventKind::FreeFall:
          add(e.at_s, order++, [this, d = e.duration_s] {
            const uint64_t falls = adxl->free_falls();
            const size_t entry = log_entry("free_fall", "", now_s(), now_s() + d);
            adxl->free_fall(seconds(d));
            // What the accelerometer made of it, once the fall is over.
            board->at(board->now() + seconds(d), [this, falls, entry] {
              timeline[entry].detail = adxl->free_falls() > falls ? "latched by the accelerometer"
                                                                   : "not latched (free-fall detection off)";
            });
          });
          break;
        case EventKind::GpsNoise:
          add(e.at_s, order++, [this, e] {
            char detail[96];
            std::snprintf(detail, sizeof detail, "per byte: %g flipped, %g dropped, %g inserted", e.flip_rate,
                          e.drop_rate, e.insert_rate);
            log_entry("gps_noise", detail, now_s(), e.at_s + e.duration_s);
            gps->set_noise(e.flip_rate, e.drop_rate, e.insert_rate);
          });
          add(e.at_s + e.duration_s, order++, [this] { gps->set_noise(0, 0, 0); });
          break;
        case EventKind::PowerCut:
          add(e.at_s, order++, [this] { cut_power("trip event"); });
          add(e.at_s + e.duration_s, order++, [this] { restore_power(); });
          break;
        case EventKind::Usb:
          add(e.at_s, order++, [this] { usb_plug(true); });
          add(e.at_s + e.duration_s, order++, [this] { usb_plug(false); });
          break;
        case EventKind::CardFault: {
          const TripEvent ev = e;
          add(e.at_s, order++, [this, ev] { card_fault(ev, true); });
          // A power cut's duration is how long the power stays off, not how long it is armed.
          if (ev.duration_s > 0 && ev.fault != CardFault::PowerCutAfterWrites)
            add(e.at_s + ev.duration_s, order++, [this, ev] { card_fault(ev, false); });
          break;
        }
      }
    }
    std::stable_sort(actions.begin(), actions.end(), [](const Action &a, const Action &b) {
      return a.at_s != b.at_s ? a.at_s < b.at_s : a.order < b.order;
    });
  }

  void cut_power(const std::string &why) {
    if (!board->firmware_running() && !board->firmware_halted()) return;  // already off
    ++power_cuts;
    open_cut = log_entry("power_cut", why, now_s());
    board->power_off();  // its reset adds up the counters
  }

  void restore_power() {
    if (board->firmware_running()) return;
    end_entry(open_cut);
    sd->power_cycle();
    board->power_up(link.entry);
  }

  // The cable goes in; the PC keeps the port powered and, whenever the logger connects (it
  // notices the cable only while awake), enumerates it and copies every file off the card.
  void usb_plug(bool in) {
    if (!in) {
      settle_usb();
      host->unplug();
      return;
    }
    ++usb_sessions;
    open_usb = log_entry("usb", "", now_s());
    usb_log.push_back(UsbSession{});
    usb_log.back().plugged_s = now_s();
    usb_plugged_at = board->now();
    // USB mode masks UART1 for good and the reset ends it: not a figure of logging.
    held_off = std::max(held_off, board->vic().longest_held_off(kUart1Source));
    overruns_at_plug = board->counter("uart1.overrun_bytes");
    in_usb = true;
    const std::string name = "usb-copy-" + std::to_string(usb_sessions) + ".img";
    std::string copy = (fs::path(opt.out_dir) / name).string();
    note_output(name);
    usb_log.back().copy = copy;
    host->plug_in();
    host->copy_all_files(copy);
  }

  // What came of the cable session now ending (unplugged, or the trip's end): a copy is
  // listed only when the PC finished it; a copy the cable cut short is removed.
  void settle_usb() {
    if (usb_log.empty() || usb_log.back().unplugged_s >= 0) return;
    UsbSession &u = usb_log.back();
    u.unplugged_s = now_s();
    TimelineEntry &entry = timeline[*open_usb];
    entry.end_s = u.unplugged_s;
    open_usb.reset();
    char at[64] = "";
    if (u.connected_s >= 0) std::snprintf(at, sizeof at, "connected at %.3f s; ", u.connected_s);
    const UsbHost::CopyReport &rep = host->last_copy();
    const bool this_session = rep.started >= usb_plugged_at && u.connected_s >= 0;
    if (this_session && rep.ok) {
      u.copied_s = to_seconds(rep.finished);
      u.files = rep.files.size();
      usb_copies.push_back(u.copy);
      entry.detail = std::string(at) + "enumerated; " + std::to_string(u.files) + " files copied into " +
                     fs::path(u.copy).filename().string();
      return;
    }
    std::error_code ec;
    fs::remove(u.copy, ec);
    if (u.connected_s < 0) u.failure = "the logger never connected (it notices a cable only while awake)";
    else if (this_session && !rep.error.empty()) u.failure = "the copy failed: " + rep.error;
    else u.failure = "the cable went before the copy was done";
    u.copy.clear();
    entry.detail = std::string(at) + "no copy: " + u.failure;
  }

  void card_fault(const TripEvent &e, bool on) {
    if (on) {
      std::string detail = card_fault_name(e.fault);
      if (e.count) detail += ", count " + std::to_string(e.count);
      const bool timed = e.duration_s > 0 && e.fault != CardFault::PowerCutAfterWrites;
      log_entry("card_fault", detail, now_s(), timed ? now_s() + e.duration_s : -1);
    }
    switch (e.fault) {
      case CardFault::WriteError: sd->fail_writes(on ? (e.count ? static_cast<int>(e.count) : 1 << 30) : 0); break;
      case CardFault::Absent: sd->set_present(!on); break;
      case CardFault::NeverReady: sd->set_never_ready(on); break;
      case CardFault::BusyForever:
        sd->set_busy_forever(on);
        if (!on) sd->power_cycle();
        break;
      case CardFault::Refuse:
        if (on) sd->refuse(24, 0x04, e.count ? static_cast<int>(e.count) : -1);
        else sd->clear_refusals();
        break;
      case CardFault::PowerCutAfterWrites:
        cut_armed = on;
        if (on) {
          sd->power_cut_after_writes(e.count ? e.count : 1);
          power_cut_duration_s = e.duration_s > 0 ? e.duration_s : 1;
        } else {
          sd->power_cut_after_writes(0);
        }
        break;
    }
  }

  void progress(bool last) {
    if (!opt.progress) return;
    auto now = std::chrono::steady_clock::now();
    if (!last && now - last_progress < std::chrono::milliseconds(200)) return;
    last_progress = now;
    FirmwareStats s = current_stats();
    std::fprintf(stderr,
                 "\r[%s / %s] burst %llu  rows %llu  sentences %llu  resets %llu  power cuts %llu  free falls %llu"
                 "  card writes %llu   %s",
                 fmt_time(now_s()).c_str(), fmt_time(trip.duration_s).c_str(),
                 static_cast<unsigned long long>(bursts), static_cast<unsigned long long>(s.rows),
                 static_cast<unsigned long long>(s.sentences_accepted),
                 static_cast<unsigned long long>(board->counter("board.resets")),
                 static_cast<unsigned long long>(power_cuts),
                 static_cast<unsigned long long>(adxl ? adxl->free_falls() : 0),
                 static_cast<unsigned long long>(board->counter("sd.block_writes")), last ? "\n" : "");
    std::fflush(stderr);
  }

  // Runs to trip time `until` in chunks, noticing a card's power cut (the CPU halts) and
  // bringing the power back after the fault's duration.
  void advance(double until) {
    const Cycles target = trip_cycles(std::min(until, trip.duration_s));
    while (board->now() < target && !stop_asked()) {
      Cycles stop = restore_at ? std::min(target, *restore_at) : target;
      Cycles step = std::min<Cycles>(stop - board->now(), cut_armed ? kChunkCutArmed : kChunk);
      if (step > 0) board->run_for(step);
      if (restore_at && board->now() >= *restore_at) {
        restore_at.reset();
        halted_cut_pending = false;
        restore_power();
      }
      if (board->firmware_halted() && !halted_cut_pending &&
          board->halt_reason().find("power cut") != std::string::npos) {
        halted_cut_pending = true;
        cut_armed = false;
        cut_power("the card's fault: the power failed after its last write");
        restore_at = board->now() + trip_cycles(power_cut_duration_s);
      }
      progress(false);
    }
  }
};

TripRunner::TripRunner(Trip trip, RunOptions options, FirmwareLink link) : impl_(std::make_unique<Impl>()) {
  impl_->trip = std::move(trip);
  impl_->opt = std::move(options);
  impl_->link = std::move(link);
}

void TripRunner::on_reset(std::function<void(const std::string &cause)> fn) { impl_->on_reset = std::move(fn); }

TripRunner::~TripRunner() {
  if (impl_ && impl_->board) impl_->teardown();
}

Board &TripRunner::board() {
  if (!impl_->board) start();
  return *impl_->board;
}
SdCard &TripRunner::card() { return (board(), *impl_->sd); }
GpsReceiver &TripRunner::gps() { return (board(), *impl_->gps); }
Adxl345 &TripRunner::accel() { return (board(), *impl_->adxl); }
double TripRunner::now_s() const { return impl_->now_s(); }
const std::string &TripRunner::card_path() const { return impl_->card_path; }

void TripRunner::start() {
  Impl &m = *impl_;
  m.wall_start = std::chrono::steady_clock::now();
  m.seed = m.opt.seed ? *m.opt.seed : m.trip.seed;
  if (m.opt.guard_out) {
    const std::string foreign = foreign_output(m.opt.out_dir, m.inputs());
    if (!foreign.empty())
      throw std::runtime_error("--out " + m.opt.out_dir + " holds " + foreign +
                               ", which no earlier run wrote; choose an empty folder or give --force");
  }
  fs::create_directories(m.opt.out_dir);
  m.remove_stale_outputs();
  m.outputs.clear();
  if (m.opt.keep_console) m.note_output("console.txt");
  m.note_output("summary.json");
  m.note_output("timeline.csv");
  m.choose_card();
  try {
    CardImage before(m.card_path);
    for (const auto &f : before.root()) m.files_before.insert(f.name);
  } catch (const CardImageError &) {
    // An unreadable card is the trip's business: the firmware will find out.
  }
  m.build_board();
  m.plan_events();
  m.board->power_up(m.link.entry);
  m.started = true;

  // The first row, watched every millisecond by an event on the board's queue (no trip
  // back to the harness): the figure a start-up costs.
  m.watch_first_row(0);
}

void TripRunner::run_to(double t_s) {
  Impl &m = *impl_;
  if (!m.started) start();
  while (m.next_action < m.actions.size() && m.actions[m.next_action].at_s <= t_s) {
    m.advance(m.actions[m.next_action].at_s);
    if (m.stop_asked()) return;
    auto fn = m.actions[m.next_action].fn;
    ++m.next_action;
    fn();
  }
  m.advance(t_s);
}

RunSummary TripRunner::finish() {
  Impl &m = *impl_;
  if (!m.started) start();
  Board &b = *m.board;
  RunSummary s;
  FirmwareStats st = m.current_stats();
  s.sim_seconds = m.now_s();
  s.resets = b.counter("board.resets");
  s.power_cuts = m.power_cuts;
  s.bursts = m.bursts;
  s.ticks = b.timer0().matches();
  s.rows = st.rows;
  s.rows_in_ram = m.ram() ? static_cast<uint64_t>(std::max(0, buffered_rows(*m.ram()))) : 0;
  s.rows_lost = m.rows_lost;
  s.sentences_completed = m.line_feeds;
  s.sentences_accepted = st.sentences_accepted;
  s.sentences_lost = m.lost;
  s.uart_overrun_bytes = b.counter("uart1.overrun_bytes") - m.usb_overruns -
                         (m.in_usb ? b.counter("uart1.overrun_bytes") - m.overruns_at_plug : 0);
  s.sd_block_reads = b.counter("sd.block_reads");
  s.sd_block_writes = b.counter("sd.block_writes");
  s.flushes = st.flushes;
  s.max_uart_masked_ms =
      to_ms(m.in_usb ? m.held_off : std::max(m.held_off, b.vic().longest_held_off(kUart1Source)));
  s.asleep_seconds = to_seconds(b.counter("cpu.idle_cycles"));
  {
    EnergyMeter &meter = b.energy();
    meter.update();
    constexpr double kUasPerMah = 3600.0 * 1000.0;
    const double total = meter.total_uas();
    s.charge_mah = total / kUasPerMah;
    const double span_s = to_seconds(meter.awake_cycles() + meter.asleep_cycles());
    s.average_ma = span_s > 0 ? total / span_s / 1000.0 : 0;
    const double awake_s = to_seconds(meter.awake_cycles()), asleep_s = to_seconds(meter.asleep_cycles());
    s.average_ma_awake = awake_s > 0 ? meter.awake_uas() / awake_s / 1000.0 : 0;
    s.average_ma_asleep = asleep_s > 0 ? meter.asleep_uas() / asleep_s / 1000.0 : 0;
    for (int p = 0; p < EnergyMeter::kParts; ++p) {
      const auto part = static_cast<EnergyMeter::Part>(p);
      s.charge_by_part.push_back({EnergyMeter::part_name(part), meter.charge_uas(part) / kUasPerMah,
                                  total > 0 ? meter.charge_uas(part) / total : 0});
    }
    s.battery_capacity_mah = m.trip.battery_capacity_mah;
    s.days_on_battery = s.average_ma > 0 ? s.battery_capacity_mah / s.average_ma / 24.0 : 0;
  }
  s.boot_to_first_row_ms = m.boot_ms;
  s.wakes = st.wakes;
  s.free_falls = m.adxl ? m.adxl->free_falls() : 0;
  s.halted = b.firmware_halted();
  s.halt_reason = s.halted ? b.halt_reason() : "";
  s.cpu = m.opt.cpu;
  if (m.arm) s.arm = m.arm->report();
  {
    // Each distinct message once, with its first time and how often it came.
    std::vector<std::pair<std::string, std::pair<Cycles, uint64_t>>> seen;
    for (const auto &d : b.diagnostics()) {
      auto it = std::find_if(seen.begin(), seen.end(), [&](const auto &e) { return e.first == d.text; });
      if (it == seen.end()) seen.push_back({d.text, {d.at, 1}});
      else ++it->second.second;
    }
    for (size_t i = 0; i < seen.size() && i < 20; ++i)
      s.diagnostics.push_back(fmt_time(to_seconds(seen[i].second.first)) + " " + seen[i].first + " (x" +
                              std::to_string(seen[i].second.second) + ")");
  }
  std::string console = b.uart1().transcript();
  m.settle_usb();
  s.usb_sessions = m.usb_log;
  s.interrupted = m.stopped;
  const std::string last_words = m.last_message(0);
  {
    // Every diagnostic, up to a bound: a fault that repeats each tick would drown the rest.
    constexpr size_t kMaxDiagnostics = 500;
    const auto &diags = b.diagnostics();
    for (size_t i = 0; i < diags.size() && i < kMaxDiagnostics; ++i)
      m.log_entry("diagnostic", diags[i].text, to_seconds(diags[i].at));
    if (diags.size() > kMaxDiagnostics)
      m.log_entry("diagnostic", std::to_string(diags.size() - kMaxDiagnostics) + " more diagnostics",
                  to_seconds(diags[kMaxDiagnostics].at));
  }
  std::stable_sort(m.timeline.begin(), m.timeline.end(),
                   [](const TimelineEntry &x, const TimelineEntry &y) { return x.start_s < y.start_s; });
  s.timeline = m.timeline;

  m.teardown();
  m.arm = nullptr;

  s.card_image = m.card_path;
  s.usb_copies = m.usb_copies;
  try {
    CardImage card(m.card_path);
    for (const auto &f : card.root()) {
      if (m.files_before.count(f.name) || !is_log_file(f.name)) continue;
      s.log_files.push_back(f.name);
      if (is_nmea_file(f.name)) {
        auto bytes = card.read(f);
        uint64_t lines = static_cast<uint64_t>(std::count(bytes.begin(), bytes.end(), '\n'));
        s.nmea_lines += lines > 0 ? lines - 1 : 0;  // the header line
      }
    }
  } catch (const CardImageError &e) {
    s.diagnostics.push_back(std::string("card image: ") + e.what());
  }
  if (s.log_files.empty()) {
    s.no_log_reason = last_words.empty() ? "the firmware printed nothing on its console"
                                         : "the firmware's last message was \"" + last_words + "\"";
  }
  s.wall_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - m.wall_start).count();

  if (m.opt.keep_console) std::ofstream(fs::path(m.opt.out_dir) / "console.txt", std::ios::binary) << console;
  std::ofstream(fs::path(m.opt.out_dir) / "timeline.csv") << timeline_csv(s.timeline);
  std::ofstream(fs::path(m.opt.out_dir) / "summary.json") << summary_json(s);
  m.started = false;
  return s;
}

RunSummary TripRunner::run() {
  if (!impl_->started) start();
  run_to(impl_->trip.duration_s);
  impl_->progress(true);
  return finish();
}

namespace {
// Figures to the microsecond or millisecond they are good for, not to the last bit: the
// double nearest the decimal, which the JSON writer prints as that decimal.
double rounded(double v, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, v);
  return std::strtod(text, nullptr);
}

// The ARM CPU's figures: what the chip's core did, in cycles of its 60 MHz clock.
nlohmann::ordered_json cpu_object(const ArmReport &r) {
  auto per_call = [](uint64_t cycles, uint64_t calls) {
    return calls ? rounded(static_cast<double>(cycles) / static_cast<double>(calls), 1) : 0.0;
  };
  nlohmann::ordered_json c;
  c["model"] = "arm7tdmi-s";
  c["instructions"] = r.instructions;
  c["instructions_skipped"] = r.skipped_instructions;
  c["busy_fraction_awake"] =
      r.awake_cycles ? rounded(static_cast<double>(r.busy_cycles) / static_cast<double>(r.awake_cycles), 4) : 0.0;
  c["handlers"] = nlohmann::ordered_json::array();
  for (const auto &h : r.handlers)
    c["handlers"].push_back({{"name", h.name}, {"calls", h.calls}, {"cycles_per_call", per_call(h.cycles, h.calls)},
                             {"max_cycles", h.max_cycles}});
  c["irq_latency_max_cycles"] = nlohmann::ordered_json::object();
  for (const auto &l : r.latencies) c["irq_latency_max_cycles"][std::to_string(l.source)] = l.max_cycles;
  c["delay_unit_cycles"] = rounded(r.delay_unit_cycles, 1);
  c["delay_calls_measured"] = r.delay_calls;
  c["stacks"] = nlohmann::ordered_json::object();
  for (const auto &st : r.stacks) c["stacks"][st.mode] = {{"size", st.size}, {"high_water", st.high_water}};
  c["heap"] = {{"size", r.heap_room}, {"high_water", r.heap_high_water}};
  return c;
}
}  // namespace

std::string summary_json(const RunSummary &s) {
  nlohmann::ordered_json j;
  j["sim_seconds"] = rounded(s.sim_seconds, 3);
  j["wall_seconds"] = rounded(s.wall_seconds, 3);
  j["interrupted"] = s.interrupted;
  j["resets"] = s.resets;
  j["power_cuts"] = s.power_cuts;
  j["bursts"] = s.bursts;
  j["wakes"] = s.wakes;
  j["ticks"] = s.ticks;
  j["rows"] = s.rows;
  j["rows_in_ram"] = s.rows_in_ram;
  j["rows_lost"] = s.rows_lost;
  j["nmea_lines"] = s.nmea_lines;
  j["sentences_completed"] = s.sentences_completed;
  j["sentences_accepted"] = s.sentences_accepted;
  j["sentences_lost"] = s.sentences_lost;
  j["uart_overrun_bytes"] = s.uart_overrun_bytes;
  j["sd_block_reads"] = s.sd_block_reads;
  j["sd_block_writes"] = s.sd_block_writes;
  j["flushes"] = s.flushes;
  j["max_uart_masked_ms"] = rounded(s.max_uart_masked_ms, 3);
  j["asleep_seconds"] = rounded(s.asleep_seconds, 3);
  j["boot_to_first_row_ms"] = rounded(s.boot_to_first_row_ms, 3);
  j["free_falls"] = s.free_falls;
  j["charge_mAh"] = rounded(s.charge_mah, 4);
  j["average_mA"] = rounded(s.average_ma, 4);
  j["average_mA_awake"] = rounded(s.average_ma_awake, 4);
  j["average_mA_asleep"] = rounded(s.average_ma_asleep, 4);
  j["charge_by_part"] = nlohmann::ordered_json::object();
  for (const PartCharge &p : s.charge_by_part)
    j["charge_by_part"][p.part] = {{"charge_mAh", rounded(p.charge_mah, 4)}, {"share", rounded(p.share, 4)}};
  j["battery_capacity_mAh"] = rounded(s.battery_capacity_mah, 3);
  j["days_on_battery"] = rounded(s.days_on_battery, 2);
  j["card_image"] = s.card_image;
  j["log_files"] = s.log_files;
  j["no_log_reason"] = s.no_log_reason;
  j["usb_copies"] = s.usb_copies;
  j["usb_sessions"] = nlohmann::ordered_json::array();
  for (const UsbSession &u : s.usb_sessions)
    j["usb_sessions"].push_back({{"plugged_s", rounded(u.plugged_s, 3)},
                                 {"unplugged_s", rounded(u.unplugged_s, 3)},
                                 {"connected_s", rounded(u.connected_s, 3)},
                                 {"copied_s", rounded(u.copied_s, 3)},
                                 {"files", u.files},
                                 {"copy", u.copy},
                                 {"failure", u.failure}});
  j["timeline"] = nlohmann::ordered_json::array();
  for (const TimelineEntry &e : s.timeline)
    j["timeline"].push_back({{"start_s", rounded(e.start_s, 6)},
                             {"end_s", rounded(e.end_s, 6)},
                             {"kind", e.kind},
                             {"detail", e.detail}});
  j["diagnostics"] = s.diagnostics;
  j["halted"] = s.halted;
  j["halt_reason"] = s.halt_reason;
  if (s.arm) j["cpu"] = cpu_object(*s.arm);  // the ARM CPU's figures; the host CPU has none
  // Bytes that are no UTF-8 (a console line, a file name) are replaced, not a reason to fail.
  return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

std::string timeline_csv(const std::vector<TimelineEntry> &timeline) {
  std::string out = "start_s,end_s,kind,detail\n";
  char times[64];
  for (const TimelineEntry &e : timeline) {
    if (e.end_s >= 0) std::snprintf(times, sizeof times, "%.6f,%.6f,", e.start_s, e.end_s);
    else std::snprintf(times, sizeof times, "%.6f,,", e.start_s);
    // The detail quoted as RFC 4180 asks: it may hold commas and quotes.
    std::string detail = "\"";
    for (char c : e.detail) detail += c == '"' ? std::string("\"\"") : std::string(1, c);
    out += times + e.kind + "," + detail + "\"\n";
  }
  return out;
}

}  // namespace sim
