// A GPS receiver on UART1 speaking one of three dialects (GpsOptions::dialect), 8N1:
//   sirf   a SiRF III: NMEA 0183 2.2 output at 4800 baud, GP talker; SiRF NMEA input;
//   ublox  a u-blox M8: NMEA 4.10 output at 9600 baud (GN for the fix, GP and GL for the
//          satellites in view); PUBX,40 and UBX-CFG-SBAS input;
//   mtk    a MediaTek MT3333 module: NMEA 2.3 / 3.01 output at 9600 baud (GN, GP, GL);
//          PMTK input.
//
// Timing (SiRF NMEA reference manual, u-blox M8 receiver description, MediaTek PMTK command
// manuals, receiver data sheets):
//   - power from P0.21 (high = on); after power-up the receiver is deaf and silent for
//     `boot_time` (default 100 ms), then answers commands and sends its output at the trip's
//     epochs, one a second (epoch k at trip_start + k s);
//   - each byte takes 10 bit times at the baud rate (2.083 ms at 4800, 1.042 ms at 9600) and
//     bytes go out back to back, the sentences of one epoch in message-number order (SiRF),
//     in RMC, VTG, GGA, GSA, GSV, GLL order (u-blox, MediaTek), a recorded epoch in its own;
//   - after each power-up there is no fix for `fix_after` (default 30 s): RMC says status V
//     with the time and date only (mode N where the dialect has one), GGA quality 0, GSA
//     mode 1, GSV no satellites.
//
// SiRF input: $PSRF103,<msg>,<mode>,<rate>,<cksum>*hh (mode 0 sets the rate in seconds,
// 0 = off, and whether that message carries a checksum; mode 1 asks for it once) and
// $PSRF151,<0|1>*hh (SBAS; with SBAS a generated GGA reports quality 2). Power-up defaults:
// GGA, GSA, GSV and RMC once a second, every message with checksum, SBAS off. No answer.
//
// u-blox input: $PUBX,40,<msg>,<rddc>,<rus1>,<rus2>,<rusb>,<rspi>,<reserved>*hh (or the four
// rates of older firmware, without rspi and reserved): rus1, the UART1 rate, in epochs,
// 0 = off; no answer. UBX frames (B5 62, class, id, length, payload, Fletcher checksum):
// CFG-SBAS sets SBAS from bit 0 of its mode and is answered with ACK-ACK, another CFG
// message with ACK-NAK; a frame with a wrong checksum is dropped. Power-up: GGA, GLL, GSA,
// GSV, RMC and VTG once a second, SBAS on, three GNTXT start-up lines.
//
// MediaTek input: $PMTK314,<19 rates>*hh (every n fixes, 0 to 5; -1 restores the defaults),
// $PMTK220,<ms>*hh (fix interval, 100 to 10000; the model has one epoch a second, so an
// interval under a second counts as one, and longer ones use every n-th epoch),
// $PMTK313,<0|1>*hh (SBAS search) and $PMTK301,<0|1|2>*hh (DGPS source; 2 = SBAS). Each
// packet with a good checksum is answered with $PMTK001,<packet>,<flag>*hh: 3 done,
// 1 unknown packet, 0 invalid fields. Power-up: GLL, RMC, VTG, GGA, GSA and GSV every fix,
// one fix a second, SBAS search on with no DGPS source (no SBAS), then PMTK011 and PMTK010.
// With SBAS, generated RMC and GLL report mode D and GGA quality 2.
//
// A command whose checksum is missing or wrong, or that arrives while booting or at another
// baud rate, is ignored. Every command heard is recorded with what became of it.
//
// Trip: a recorded NMEA log (played epoch by epoch, each recorded sentence byte for byte, a
// damaged one included, and without its "*hh" when that message's checksum flag is off) or a
// track generated from timed waypoints (linear interpolation; speed and course from the
// segment; stationary before the first and after the last waypoint). Epochs that fall while
// the receiver is off or booting pass unsent. A recorded log that has run out sends nothing.
//
// Faults it can inject:
//   - line noise at seeded rates per byte: a flipped bit, a dropped byte, an inserted random
//     byte;
//   - a damaged recorded sentence is sent as recorded;
//   - commands sent before the receiver has booted are lost.
//
// Counters on the board: gps.sentences_sent, gps.bytes_sent, gps.epochs, gps.commands_applied,
// gps.commands_ignored, gps.noise_flipped, gps.noise_dropped, gps.noise_inserted,
// gps.tx_overflow (sentences dropped because the line was still busy with a full queue).
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "sim/board.h"
#include "sim/clock.h"
#include "sim/peripheral.h"
#include "sim/devices/waypoint.h"

namespace sim {

// SiRF message numbers of the NMEA output messages.
namespace nmea_msg {
constexpr int kGga = 0, kGll = 1, kGsa = 2, kGsv = 3, kRmc = 4, kVtg = 5, kMss = 6, kZda = 8;
constexpr int kCount = 10;
}  // namespace nmea_msg

// Seconds since 1970-01-01 00:00:00 UTC.
constexpr int64_t unix_time(int year, int month, int day, int hour = 0, int minute = 0,
                            int second = 0) {
  // Days from civil (proleptic Gregorian), after H. Hinnant's algorithm.
  year -= month <= 2;
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t yoe = year - era * 400;
  const int64_t doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const int64_t days = era * 146097 + doe - 719468;
  return days * 86400 + hour * 3600 + minute * 60 + second;
}

// The receiver's make: its output forms, its commands, its baud rate.
enum class GpsDialect { sirf, ublox, mtk };

constexpr uint32_t default_baud(GpsDialect d) { return d == GpsDialect::sirf ? 4800 : 9600; }

struct GpsOptions {
  GpsDialect dialect = GpsDialect::sirf;
  Cycles trip_start = 0;                          // board time of epoch 0
  int64_t start_utc = unix_time(2026, 6, 1, 8);   // UTC of epoch 0 for generated tracks
  Cycles boot_time = ms(100);
  Cycles fix_after = seconds(30);
  uint32_t baud = 0;             // 0: the dialect's own (default_baud)
  size_t tx_queue_limit = 2400;  // bytes (5 s of line); a sentence beyond it is dropped
  size_t keep_sent = 100000;     // sentences kept in sent(); the oldest go first
  double home_lat = 52.3759, home_lon = 9.7320;  // where a receiver without a track stays
  double altitude_m = 55.0;                      // reported in GGA
};

enum class GpsCommandStatus { applied, bad_checksum, unknown, while_booting, garbled };

struct GpsCommand {
  Cycles at;
  std::string text;  // as received, without CR LF
  GpsCommandStatus status;
};

struct GpsSentence {
  Cycles at;         // when its first byte was queued
  int epoch;         // -1: an answer or start-up text, outside the epochs
  int type;          // SiRF message number, -1 for none
  std::string text;  // as queued, CR LF included, before line noise
};

class GpsReceiver : public UartDevice {
 public:
  explicit GpsReceiver(Board &board, GpsOptions options = {});
  ~GpsReceiver() override;
  GpsReceiver(const GpsReceiver &) = delete;
  GpsReceiver &operator=(const GpsReceiver &) = delete;

  // ---- the trip ----
  // A recorded NMEA log: one sentence a line (LF or CR LF). Consecutive sentences with the
  // same UTC time make one epoch; sentences without a time (GSA, GSV) join the epoch they
  // follow. Lines that are not NMEA output sentences are skipped. Returns the epoch count.
  size_t set_track_nmea(std::string text);
  // A generated track through waypoints.
  void set_waypoints(std::vector<Waypoint> track);
  void set_fix_after(Cycles span) {
    options_.fix_after = span;
    update_fix_at();
  }
  // Another make of receiver: at once while unpowered, else from the next power-up on (the
  // module is changed while off). The baud rate becomes the dialect's own unless the options
  // named one.
  void set_dialect(GpsDialect dialect);
  // Line noise: the chance per byte of a flipped bit, a dropped byte and an inserted byte
  // (their sum at most 1). 0, 0, 0 turns it off. The generator's seed stays as it is.
  void set_noise(double flip_rate, double drop_rate, double insert_rate);
  // The same with each kind at rate / 3, after seeding the generator.
  void set_noise(double rate, uint64_t seed);
  void seed_noise(uint64_t seed) { rng_.seed(seed); }

  // ---- what a test looks at ----
  bool powered() const { return powered_; }
  bool booted() const;
  // Inline, one compare: the energy meter asks at every update of its sums.
  bool has_fix() const { return board_.now() >= fix_at_; }
  int rate(int type) const { return rate_[type]; }
  bool checksum_flag(int type) const { return checksum_[type]; }
  bool sbas() const { return sbas_; }
  GpsDialect dialect() const { return options_.dialect; }
  int fix_interval_ms() const { return fix_interval_ms_; }
  size_t recorded_epochs() const { return recorded_.size(); }
  const std::vector<GpsCommand> &commands() const { return commands_; }
  const std::deque<GpsSentence> &sent() const { return sent_; }
  void clear_sent() { sent_.clear(); }
  const GpsOptions &options() const { return options_; }

  // "$" body "*hh" CR LF, with the NMEA 0183 checksum of body.
  static std::string with_checksum(std::string_view body);
  // SiRF message number of an NMEA sentence ("$GPRMC,..." is 4), -1 for none.
  static int type_of(std::string_view sentence);

  void uart_receive(uint8_t byte, uint32_t baud) override;

 private:
  struct Recorded {
    int type;
    std::string line;  // without line ending
  };
  struct Epoch {
    std::vector<Recorded> sentences;
    std::string time;  // hhmmss.sss of the epoch, when a sentence told it
    std::string date;  // ddmmyy
  };
  struct Fix {
    double lat, lon, speed_knots, course;
  };

  void power_changed(bool on);
  void schedule_epoch(int64_t k);
  void on_epoch(int64_t k);
  std::vector<std::string> generated(int64_t k, int type, bool fix) const;
  std::vector<std::string> no_fix(const std::string &time, const std::string &date, int type) const;
  std::vector<std::string> bodies_ublox_mtk(const std::string &time, const std::string &date,
                                            int type, const Fix *fix) const;
  void set_defaults();
  void apply_dialect();
  void on_booted();
  Fix track_at(double t) const;
  void queue(int64_t k, int type, std::string text);
  void send_next();
  [[gnu::noinline]] void send_next_noisy();
  void on_byte_sent();
  [[gnu::always_inline]] inline void start_byte(uint8_t byte, uint8_t orig);
  // powered_at_ + fix_after while powered (wrapping as the sum does), never while off.
  void update_fix_at() { fix_at_ = powered_ ? powered_at_ + options_.fix_after : kNever; }
  void command(const std::string &line);
  bool command_ublox(const std::vector<std::string> &f);
  bool command_mtk(const std::vector<std::string> &f);
  void ubx_byte(uint8_t byte, bool bad_rate);
  void ubx_frame();
  void answer(std::string text);

  Board &board_;
  Uart &uart_;  // UART1, the receiver's line
  GpsOptions options_;

  std::vector<Epoch> recorded_;
  bool use_recorded_ = false;
  std::vector<Waypoint> track_;

  bool powered_ = false;
  Cycles powered_at_ = 0;
  Cycles fix_at_ = kNever;  // has_fix() from then on
  std::array<int, nmea_msg::kCount> rate_{};
  std::array<bool, nmea_msg::kCount> checksum_{};
  std::array<bool, nmea_msg::kCount> query_{};
  bool sbas_ = false;
  bool baud_given_ = false;
  GpsDialect next_dialect_ = GpsDialect::sirf;
  int fix_interval_ms_ = 1000;  // MediaTek PMTK220
  bool mtk_sbas_search_ = false;
  int mtk_dgps_mode_ = 0;

  EventQueue::Id epoch_event_ = 0;
  EventQueue::Id boot_event_ = 0;
  EventQueue::Id tx_event_ = 0;
  // The bytes queued for the line: those from tx_head_ on are still to go.
  std::string tx_;
  size_t tx_head_ = 0;
  size_t tx_queued() const { return tx_.size() - tx_head_; }
  Cycles byte_cycles_ = 0;  // one 10-bit frame at options_.baud
  bool tx_busy_ = false;
  uint8_t in_flight_ = 0;      // byte on the line (after noise)
  uint8_t in_flight_orig_ = 0; // what the receiver meant to send
  // The board's counters of every byte, found at their first count (map nodes stay put).
  uint64_t *bytes_sent_ = nullptr, *sentences_sent_ = nullptr, *epochs_ = nullptr;

  std::string rx_line_;
  bool rx_in_line_ = false;
  bool rx_garbled_ = false;
  std::vector<uint8_t> ubx_;  // a UBX frame being received
  bool ubx_garbled_ = false;

  double flip_rate_ = 0, drop_rate_ = 0, insert_rate_ = 0;
  bool noisy_ = false;  // any of the three rates above 0
  std::mt19937_64 rng_{0};

  std::vector<GpsCommand> commands_;
  std::deque<GpsSentence> sent_;
};

}  // namespace sim
