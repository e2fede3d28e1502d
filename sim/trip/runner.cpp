#include "sim/trip/runner.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

#include "sim/board.h"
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

}  // namespace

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

std::string json_string(const std::string &s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char b[8];
          std::snprintf(b, sizeof b, "\\u%04x", c);
          out += b;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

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

void create_formatted_card(const std::string &path, uint32_t size_mib, const FirmwareLink &link) {
  if (!link.format_card) throw std::runtime_error("no card formatter");
  SdCard::create_image(path, uint64_t{size_mib} << 20);
  char result = 0;
  {
    Board board;
    SdCard card(board, path);
    board.call([&] { result = link.format_card(link.format_guard); });
  }
  if (result != 0x55)
    throw std::runtime_error(path + ": the firmware's formatter did not format the card (" +
                             std::to_string(size_mib) + " MiB; it needs at least 490)");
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
  uint64_t line_feeds = 0, lost = 0, bursts = 0, power_cuts = 0, usb_sessions = 0;
  double boot_ms = -1;
  double power_cut_duration_s = 1;
  bool halted_cut_pending = false;
  std::optional<Cycles> restore_at;  // power back after a card's power cut
  bool cut_armed = false;
  std::set<std::string> files_before;
  std::vector<std::string> usb_copies;
  std::chrono::steady_clock::time_point wall_start, last_progress;
  bool started = false;
  std::function<void(const std::string &)> on_reset;
  bool in_usb = false;
  Cycles held_off = 0;
  uint64_t overruns_at_plug = 0, usb_overruns = 0;  // USB mode reads no GPS bytes

  Cycles trip_cycles(double t_s) const { return seconds(t_s); }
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
    SdCardKind kind{};
    const std::string &kind_name = opt.card_kind.empty() ? trip.card_kind : opt.card_kind;
    if (!parse_sd_card_kind(kind_name, kind))
      throw std::runtime_error("unknown card kind \"" + kind_name + "\" (sdsc-v1, sdsc-v2, sdhc, sdxc)");
    sd = std::make_unique<SdCard>(*board, card_path, timing, kind);

    GpsOptions go;
    go.trip_start = 0;
    go.dialect = link.gps_dialect;
    go.fix_after = trip_cycles(trip.fix_after_s);
    gps = std::make_unique<GpsReceiver>(*board, go);
    Trip seeded = trip;
    seeded.seed = seed;
    configure_gps_for_trip(*gps, seeded);
    usb = std::make_unique<UsbDevice>(*board);
    host = std::make_unique<UsbHost>(*board, *usb);

    adxl = std::make_unique<Adxl345>(*board);
    scp = std::make_unique<Scp1000>(*board);
    sht = std::make_unique<Sht15>(*board);
    reading = trip.reading_at(0);
    battery = std::make_unique<Battery>(*board, reading.battery_mv);
    apply_reading();
    schedule_profile(0);

    board->uart1().on_receive_read = [this](uint8_t b) {
      if (ram() && sentence_waiting(*ram())) ++lost;
      if (b == '\n') ++line_feeds;
    };
    board->before_reset = [this](const std::string &cause) {
      fold();
      if (in_usb) {
        // Once the reset is through (the UART's line drops in it, after a USB mode's span).
        in_usb = false;
        usb_overruns += board->counter("uart1.overrun_bytes") - overruns_at_plug;
        board->at(board->now(), [this] { board->vic().clear_longest(); });
      }
      if (on_reset) on_reset(cause);
    };
    board->pins().on_change(P0(21), [this](bool level) {
      if (level) ++bursts;
    });
  }

  // The firmware stops first (power off), then the devices go, then the board.
  void teardown() {
    board->before_reset = nullptr;
    board->uart1().on_receive_read = nullptr;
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
          add(e.at_s, order++, [this, d = e.duration_s] { adxl->free_fall(seconds(d)); });
          break;
        case EventKind::GpsNoise:
          add(e.at_s, order++, [this, e] { gps->set_noise(e.flip_rate, e.drop_rate, e.insert_rate); });
          add(e.at_s + e.duration_s, order++, [this] { gps->set_noise(0, 0, 0); });
          break;
        case EventKind::PowerCut:
          add(e.at_s, order++, [this] { cut_power(); });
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

  void cut_power() {
    if (!board->firmware_running() && !board->firmware_halted()) return;  // already off
    ++power_cuts;
    fold();
    board->power_off();
  }

  void restore_power() {
    if (board->firmware_running()) return;
    sd->power_cycle();
    board->power_up(link.entry);
  }

  // The cable goes in; the PC enumerates the logger and copies every file off the card.
  void usb_plug(bool in) {
    if (!in) {
      host->unplug();
      return;
    }
    ++usb_sessions;
    // USB mode masks UART1 for good and the reset ends it: not a figure of logging.
    held_off = std::max(held_off, board->vic().longest_held_off(kUart1Source));
    overruns_at_plug = board->counter("uart1.overrun_bytes");
    in_usb = true;
    std::string copy = (fs::path(opt.out_dir) / ("usb-copy-" + std::to_string(usb_sessions) + ".img")).string();
    usb_copies.push_back(copy);
    host->plug_in();
    host->copy_all_files(copy);
  }

  void card_fault(const TripEvent &e, bool on) {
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
    std::fprintf(stderr, "\r[%s / %s] burst %llu  rows %llu  sentences %llu  resets %llu  card writes %llu   %s",
                 fmt_time(now_s()).c_str(), fmt_time(trip.duration_s).c_str(),
                 static_cast<unsigned long long>(bursts), static_cast<unsigned long long>(s.rows),
                 static_cast<unsigned long long>(s.sentences_accepted),
                 static_cast<unsigned long long>(board->counter("board.resets")),
                 static_cast<unsigned long long>(board->counter("sd.block_writes")), last ? "\n" : "");
    std::fflush(stderr);
  }

  // Runs to trip time `until` in chunks, noticing a card's power cut (the CPU halts) and
  // bringing the power back after the fault's duration.
  void advance(double until) {
    const Cycles target = trip_cycles(std::min(until, trip.duration_s));
    while (board->now() < target) {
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
        cut_power();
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
  fs::create_directories(m.opt.out_dir);
  if (!m.opt.card.empty()) {
    m.card_path = m.opt.card;
    if (!fs::exists(m.card_path)) create_formatted_card(m.card_path, m.trip.card_size_mib, m.link);
  } else {
    m.card_path = (fs::path(m.opt.out_dir) / "card.img").string();
    if (!m.trip.card_image.empty()) {
      if (!fs::exists(m.trip.card_image)) create_formatted_card(m.trip.card_image, m.trip.card_size_mib, m.link);
      copy_sparse(m.trip.card_image, m.card_path);
    } else {
      fs::remove(m.card_path);
      create_formatted_card(m.card_path, m.trip.card_size_mib, m.link);
    }
  }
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
  s.wall_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - m.wall_start).count();

  if (m.opt.keep_console) std::ofstream(fs::path(m.opt.out_dir) / "console.txt", std::ios::binary) << console;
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

// The ARM CPU's figures: what the chip's core did, in cycles of its 60 MHz clock.
std::string cpu_json(const ArmReport &r) {
  std::ostringstream o;
  o.setf(std::ios::fixed);
  o.precision(4);
  auto per_call = [](uint64_t cycles, uint64_t calls) { return calls ? static_cast<double>(cycles) / static_cast<double>(calls) : 0.0; };
  o << "{\n    \"model\": \"arm7tdmi-s\",\n";
  o << "    \"instructions\": " << r.instructions << ",\n";
  o << "    \"instructions_skipped\": " << r.skipped_instructions << ",\n";
  o << "    \"busy_fraction_awake\": "
    << (r.awake_cycles ? static_cast<double>(r.busy_cycles) / static_cast<double>(r.awake_cycles) : 0.0) << ",\n";
  o << "    \"handlers\": [";
  for (size_t i = 0; i < r.handlers.size(); ++i) {
    const auto &h = r.handlers[i];
    o.precision(1);
    o << (i ? ", " : "") << "{\"name\": " << json_string(h.name) << ", \"calls\": " << h.calls
      << ", \"cycles_per_call\": " << per_call(h.cycles, h.calls) << ", \"max_cycles\": " << h.max_cycles << "}";
  }
  o << "],\n    \"irq_latency_max_cycles\": {";
  for (size_t i = 0; i < r.latencies.size(); ++i)
    o << (i ? ", " : "") << "\"" << r.latencies[i].source << "\": " << r.latencies[i].max_cycles;
  o.precision(1);
  o << "},\n    \"delay_unit_cycles\": " << r.delay_unit_cycles << ",\n";
  o << "    \"delay_calls_measured\": " << r.delay_calls << ",\n";
  o << "    \"stacks\": {";
  for (size_t i = 0; i < r.stacks.size(); ++i)
    o << (i ? ", " : "") << "\"" << r.stacks[i].mode << "\": {\"size\": " << r.stacks[i].size
      << ", \"high_water\": " << r.stacks[i].high_water << "}";
  o << "},\n    \"heap\": {\"size\": " << r.heap_room << ", \"high_water\": " << r.heap_high_water << "}\n  }";
  return o.str();
}

}  // namespace

std::string summary_json(const RunSummary &s) {
  std::ostringstream o;
  o.setf(std::ios::fixed);
  auto num = [&](const char *k, double v, int prec) {
    o.precision(prec);
    o << "  \"" << k << "\": " << v << ",\n";
  };
  auto cnt = [&](const char *k, uint64_t v) { o << "  \"" << k << "\": " << v << ",\n"; };
  o << "{\n";
  num("sim_seconds", s.sim_seconds, 3);
  num("wall_seconds", s.wall_seconds, 3);
  cnt("resets", s.resets);
  cnt("power_cuts", s.power_cuts);
  cnt("bursts", s.bursts);
  cnt("wakes", s.wakes);
  cnt("ticks", s.ticks);
  cnt("rows", s.rows);
  cnt("nmea_lines", s.nmea_lines);
  cnt("sentences_completed", s.sentences_completed);
  cnt("sentences_accepted", s.sentences_accepted);
  cnt("sentences_lost", s.sentences_lost);
  cnt("uart_overrun_bytes", s.uart_overrun_bytes);
  cnt("sd_block_reads", s.sd_block_reads);
  cnt("sd_block_writes", s.sd_block_writes);
  cnt("flushes", s.flushes);
  num("max_uart_masked_ms", s.max_uart_masked_ms, 3);
  num("asleep_seconds", s.asleep_seconds, 3);
  num("boot_to_first_row_ms", s.boot_to_first_row_ms, 3);
  cnt("free_falls", s.free_falls);
  o << "  \"card_image\": " << json_string(s.card_image) << ",\n";
  auto list = [&](const char *k, const std::vector<std::string> &v) {
    o << "  \"" << k << "\": [";
    for (size_t i = 0; i < v.size(); ++i) o << (i ? ", " : "") << json_string(v[i]);
    o << "],\n";
  };
  list("log_files", s.log_files);
  list("usb_copies", s.usb_copies);
  list("diagnostics", s.diagnostics);
  o << "  \"halted\": " << (s.halted ? "true" : "false") << ",\n";
  if (s.arm) o << "  \"cpu\": " << cpu_json(*s.arm) << ",\n";
  o << "  \"halt_reason\": " << json_string(s.halt_reason) << "\n";
  o << "}\n";
  return o.str();
}

}  // namespace sim
