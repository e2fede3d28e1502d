#include "sim/devices/gps_receiver.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "sim/board.h"
#include "sim/chip/uart.h"
#include "sim/pins.h"

namespace sim {

namespace {

constexpr Pin kPowerPin = P0(21);
constexpr Cycles kEpoch = seconds(1);
constexpr size_t kMaxCommandLine = 128;
constexpr double kEarthRadius = 6371000.0;
constexpr double kPi = 3.14159265358979323846;

std::string format(const char *fmt, auto... args) {
  char buf[160];
  std::snprintf(buf, sizeof buf, fmt, args...);
  return buf;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

uint8_t xor_of(std::string_view s) {
  uint8_t sum = 0;
  for (char c : s) sum ^= static_cast<uint8_t>(c);
  return sum;
}

// -1: no "*hh" at the end; 0: one that does not match; 1: one that matches.
int checksum_state(std::string_view line) {
  size_t star = line.rfind('*');
  if (star == std::string_view::npos || star == 0 || line.size() != star + 3) return -1;
  int hi = hex_value(line[star + 1]), lo = hex_value(line[star + 2]);
  if (hi < 0 || lo < 0) return 0;
  return xor_of(line.substr(1, star - 1)) == ((hi << 4) | lo) ? 1 : 0;
}

std::string strip_checksum(const std::string &line) {
  size_t star = line.rfind('*');
  if (star != std::string::npos && line.size() == star + 3) return line.substr(0, star);
  return line;
}

// Field n of a sentence (field 0 is the identifier), without a trailing "*hh".
std::string field(std::string_view line, int n) {
  size_t star = line.find('*');
  if (star != std::string_view::npos) line = line.substr(0, star);
  size_t pos = 0;
  for (int i = 0; i < n; ++i) {
    pos = line.find(',', pos);
    if (pos == std::string_view::npos) return {};
    ++pos;
  }
  size_t end = line.find(',', pos);
  return std::string(line.substr(pos, end == std::string_view::npos ? end : end - pos));
}

bool looks_like_time(const std::string &t) {
  return t.size() >= 6 && std::all_of(t.begin(), t.begin() + 6, [](char c) {
           return c >= '0' && c <= '9';
         });
}

// ddmm.mmmm / dddmm.mmmm, rounded to 1e-4 minute without a "60.0000".
std::string coordinate(double deg, int deg_digits) {
  long long m4 = std::llround(std::fabs(deg) * 60.0 * 10000.0);
  long long d = m4 / 600000, rest = m4 % 600000;
  return format(deg_digits == 2 ? "%02lld%02lld.%04lld" : "%03lld%02lld.%04lld", d,
                rest / 10000, rest % 10000);
}

void utc_fields(int64_t t, std::string &time, std::string &date) {
  int64_t days = t >= 0 ? t / 86400 : (t - 86399) / 86400;
  int64_t secs = t - days * 86400;
  // Civil from days, after H. Hinnant's algorithm.
  int64_t z = days + 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t d = doy - (153 * mp + 2) / 5 + 1;
  int64_t m = mp < 10 ? mp + 3 : mp - 9;
  int64_t y = yoe + era * 400 + (m <= 2);
  time = format("%02lld%02lld%02lld.000", static_cast<long long>(secs / 3600),
                static_cast<long long>(secs / 60 % 60), static_cast<long long>(secs % 60));
  date = format("%02lld%02lld%02lld", static_cast<long long>(d), static_cast<long long>(m),
                static_cast<long long>(y % 100));
}

// A fixed constellation: eight satellites in view, the first six used.
constexpr const char *kGsvFix[] = {
    "GPGSV,2,1,08,07,79,048,42,02,51,062,43,26,36,256,42,27,27,138,42",
    "GPGSV,2,2,08,09,23,313,42,04,19,159,41,15,12,041,42,08,10,100,40",
};
constexpr const char *kGsaFix = "GPGSA,A,3,07,02,26,27,09,04,,,,,,,1.8,1.0,1.5";

}  // namespace

std::string GpsReceiver::with_checksum(std::string_view body) {
  return format("$%.*s*%02X\r\n", static_cast<int>(body.size()), body.data(), xor_of(body));
}

int GpsReceiver::type_of(std::string_view s) {
  if (s.size() < 7 || s[0] != '$' || s[6] != ',') return -1;
  auto letter = [](char c) { return c >= 'A' && c <= 'Z'; };
  if (!letter(s[1]) || !letter(s[2])) return -1;
  std::string_view id = s.substr(3, 3);
  static constexpr std::pair<std::string_view, int> kTypes[] = {
      {"GGA", nmea_msg::kGga}, {"GLL", nmea_msg::kGll}, {"GSA", nmea_msg::kGsa},
      {"GSV", nmea_msg::kGsv}, {"RMC", nmea_msg::kRmc}, {"VTG", nmea_msg::kVtg},
      {"MSS", nmea_msg::kMss}, {"ZDA", nmea_msg::kZda}};
  for (auto [name, type] : kTypes)
    if (id == name) return type;
  return -1;
}

GpsReceiver::GpsReceiver(Board &board, GpsOptions options)
    : board_(board), options_(std::move(options)) {
  board_.uart1().attach(this);
  std::weak_ptr<bool> alive = alive_;
  board_.pins().on_change(kPowerPin, [this, alive](bool level) {
    if (alive.lock()) power_changed(level);
  });
  if (board_.pins().level(kPowerPin)) power_changed(true);
}

GpsReceiver::~GpsReceiver() {
  alive_.reset();
  if (epoch_event_) board_.cancel(epoch_event_);
  if (tx_event_) board_.cancel(tx_event_);
  board_.uart1().attach(nullptr);
}

size_t GpsReceiver::set_track_nmea(std::string text) {
  recorded_.clear();
  use_recorded_ = true;
  Epoch cur;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? text.size() : nl + 1;
    while (!line.empty() && line.back() == '\r') line.pop_back();
    int type = type_of(line);
    if (type < 0) continue;
    std::string time, date;
    if (checksum_state(line) != 0) {  // a damaged time must not split or merge epochs
      int time_field = type == nmea_msg::kGll ? 5 : 1;
      if (type == nmea_msg::kRmc || type == nmea_msg::kGga || type == nmea_msg::kGll ||
          type == nmea_msg::kZda)
        time = field(line, time_field);
      if (!looks_like_time(time)) time.clear();
      if (type == nmea_msg::kRmc) date = field(line, 9);
      if (date.size() != 6) date.clear();
    }
    if (!time.empty() && !cur.time.empty() && time != cur.time) {
      recorded_.push_back(std::move(cur));
      cur = Epoch{};
    }
    if (!time.empty()) cur.time = time;
    if (!date.empty() && cur.date.empty()) cur.date = date;
    cur.sentences.push_back(Recorded{type, std::move(line)});
  }
  if (!cur.sentences.empty()) recorded_.push_back(std::move(cur));
  return recorded_.size();
}

void GpsReceiver::set_waypoints(std::vector<Waypoint> track) {
  std::stable_sort(track.begin(), track.end(),
                   [](const Waypoint &a, const Waypoint &b) { return a.t_s < b.t_s; });
  track_ = std::move(track);
  use_recorded_ = false;
  recorded_.clear();
}

void GpsReceiver::set_noise(double flip_rate, double drop_rate, double insert_rate) {
  flip_rate_ = std::clamp(flip_rate, 0.0, 1.0);
  drop_rate_ = std::clamp(drop_rate, 0.0, 1.0 - flip_rate_);
  insert_rate_ = std::clamp(insert_rate, 0.0, 1.0 - flip_rate_ - drop_rate_);
}

void GpsReceiver::set_noise(double rate, uint64_t seed) {
  seed_noise(seed);
  rate = std::clamp(rate, 0.0, 1.0) / 3;
  set_noise(rate, rate, rate);
}

bool GpsReceiver::booted() const {
  return powered_ && board_.now() >= powered_at_ + options_.boot_time;
}

bool GpsReceiver::has_fix() const {
  return powered_ && board_.now() >= powered_at_ + options_.fix_after;
}

void GpsReceiver::power_changed(bool on) {
  if (on == powered_) return;
  powered_ = on;
  if (epoch_event_) board_.cancel(epoch_event_);
  if (tx_event_) board_.cancel(tx_event_);
  epoch_event_ = tx_event_ = 0;
  tx_.clear();
  tx_busy_ = false;
  rx_line_.clear();
  rx_in_line_ = false;
  if (!on) return;

  powered_at_ = board_.now();
  rate_.fill(0);
  rate_[nmea_msg::kGga] = rate_[nmea_msg::kGsa] = rate_[nmea_msg::kGsv] = rate_[nmea_msg::kRmc] = 1;
  checksum_.fill(true);
  query_.fill(false);
  sbas_ = false;
  Cycles first = powered_at_ + options_.boot_time;
  int64_t k = first <= options_.trip_start
                  ? 0
                  : static_cast<int64_t>((first - options_.trip_start + kEpoch - 1) / kEpoch);
  schedule_epoch(k);
}

void GpsReceiver::schedule_epoch(int64_t k) {
  if (use_recorded_ && k >= static_cast<int64_t>(recorded_.size())) {
    epoch_event_ = 0;  // the recording has run out
    return;
  }
  epoch_event_ = board_.at(options_.trip_start + static_cast<Cycles>(k) * kEpoch,
                           [this, k] { on_epoch(k); });
}

void GpsReceiver::on_epoch(int64_t k) {
  epoch_event_ = 0;
  if (use_recorded_ && k >= static_cast<int64_t>(recorded_.size())) return;  // log replaced
  ++board_.counter("gps.epochs");
  std::array<bool, nmea_msg::kCount> due{};
  for (int type = 0; type < nmea_msg::kCount; ++type) {
    due[type] = (rate_[type] > 0 && k % rate_[type] == 0) || query_[type];
    query_[type] = false;
  }
  bool fix = has_fix();
  if (use_recorded_ && fix) {
    // A recorded epoch goes out in the recording's order, its due types only.
    for (const auto &r : recorded_[static_cast<size_t>(k)].sentences) {
      if (due[r.type])
        queue(k, r.type, (checksum_[r.type] ? r.line : strip_checksum(r.line)) + "\r\n");
    }
  } else {
    for (int type = 0; type < nmea_msg::kCount; ++type) {
      if (!due[type]) continue;
      std::vector<std::string> texts;
      if (use_recorded_) {
        const Epoch &e = recorded_[static_cast<size_t>(k)];
        texts = no_fix(e.time, e.date, type);
      } else {
        texts = generated(k, type, fix);
      }
      for (auto &t : texts) queue(k, type, std::move(t));
    }
  }
  schedule_epoch(k + 1);
}

std::vector<std::string> GpsReceiver::no_fix(const std::string &time, const std::string &date,
                                             int type) const {
  std::vector<std::string> bodies;
  switch (type) {
    case nmea_msg::kGga: bodies.push_back("GPGGA," + time + ",,,,,0,00,,,M,,M,,0000"); break;
    case nmea_msg::kGll: bodies.push_back("GPGLL,,,,," + time + ",V"); break;
    case nmea_msg::kGsa: bodies.push_back("GPGSA,A,1,,,,,,,,,,,,,,,"); break;
    case nmea_msg::kGsv: bodies.push_back("GPGSV,1,1,00"); break;
    case nmea_msg::kRmc: bodies.push_back("GPRMC," + time + ",V,,,,,,," + date + ",,"); break;
    case nmea_msg::kVtg: bodies.push_back("GPVTG,,T,,M,,N,,K"); break;
    default: break;
  }
  std::vector<std::string> out;
  for (const auto &b : bodies) out.push_back(checksum_[type] ? with_checksum(b) : "$" + b + "\r\n");
  return out;
}

std::vector<std::string> GpsReceiver::generated(int64_t k, int type, bool fix) const {
  std::string time, date;
  utc_fields(options_.start_utc + k, time, date);
  if (!fix) return no_fix(time, date, type);
  Fix f = track_at(static_cast<double>(k));
  std::string lat = coordinate(f.lat, 2), lon = coordinate(f.lon, 3);
  char ns = f.lat < 0 ? 'S' : 'N', ew = f.lon < 0 ? 'W' : 'E';
  std::vector<std::string> bodies;
  switch (type) {
    case nmea_msg::kGga:
      bodies.push_back(format("GPGGA,%s,%s,%c,%s,%c,%d,06,1.0,%.1f,M,47.0,M,,0000", time.c_str(),
                              lat.c_str(), ns, lon.c_str(), ew, sbas_ ? 2 : 1, options_.altitude_m));
      break;
    case nmea_msg::kGll:
      bodies.push_back(format("GPGLL,%s,%c,%s,%c,%s,A", lat.c_str(), ns, lon.c_str(), ew, time.c_str()));
      break;
    case nmea_msg::kGsa: bodies.push_back(kGsaFix); break;
    case nmea_msg::kGsv: bodies.assign(std::begin(kGsvFix), std::end(kGsvFix)); break;
    case nmea_msg::kRmc:
      bodies.push_back(format("GPRMC,%s,A,%s,%c,%s,%c,%.2f,%.2f,%s,,", time.c_str(), lat.c_str(), ns,
                              lon.c_str(), ew, f.speed_knots, f.course, date.c_str()));
      break;
    case nmea_msg::kVtg:
      bodies.push_back(format("GPVTG,%.2f,T,,M,%.2f,N,%.2f,K", f.course, f.speed_knots,
                              f.speed_knots * 1.852));
      break;
    default: break;
  }
  std::vector<std::string> out;
  for (const auto &b : bodies) out.push_back(checksum_[type] ? with_checksum(b) : "$" + b + "\r\n");
  return out;
}

GpsReceiver::Fix GpsReceiver::track_at(double t) const {
  if (track_.empty()) return {options_.home_lat, options_.home_lon, 0, 0};
  if (t <= track_.front().t_s) return {track_.front().lat_deg, track_.front().lon_deg, 0, 0};
  if (t >= track_.back().t_s) return {track_.back().lat_deg, track_.back().lon_deg, 0, 0};
  size_t i = 1;
  while (track_[i].t_s <= t) ++i;
  const Waypoint &a = track_[i - 1], &b = track_[i];
  double span = b.t_s - a.t_s;
  double u = (t - a.t_s) / span;
  Fix f{a.lat_deg + u * (b.lat_deg - a.lat_deg), a.lon_deg + u * (b.lon_deg - a.lon_deg), 0, 0};
  double rad = kPi / 180.0;
  double dy = (b.lat_deg - a.lat_deg) * rad * kEarthRadius;
  double dx = (b.lon_deg - a.lon_deg) * rad * kEarthRadius * std::cos((a.lat_deg + b.lat_deg) / 2 * rad);
  f.speed_knots = std::hypot(dx, dy) / span * 3600.0 / 1852.0;
  if (dx != 0 || dy != 0) {
    f.course = std::atan2(dx, dy) / rad;
    if (f.course < 0) f.course += 360.0;
  }
  return f;
}

void GpsReceiver::queue(int64_t k, int type, std::string text) {
  if (tx_.size() + text.size() > options_.tx_queue_limit) {
    ++board_.counter("gps.tx_overflow");
    return;
  }
  tx_.insert(tx_.end(), text.begin(), text.end());
  if (options_.keep_sent > 0) {
    sent_.push_back(GpsSentence{board_.now(), static_cast<int>(k), type, std::move(text)});
    while (sent_.size() > options_.keep_sent) sent_.pop_front();
  }
  if (!tx_busy_) send_next();
}

// Puts the next byte on the line; it reaches the chip one frame time later.
void GpsReceiver::send_next() {
  while (!tx_.empty()) {
    uint8_t orig = tx_.front();
    uint8_t byte = orig;
    int kind = -1;  // 0 flipped, 1 dropped, 2 inserted
    if (flip_rate_ + drop_rate_ + insert_rate_ > 0) {
      double u = std::uniform_real_distribution<double>(0, 1)(rng_);
      kind = u < flip_rate_ ? 0 : u < flip_rate_ + drop_rate_ ? 1 : u < flip_rate_ + drop_rate_ + insert_rate_ ? 2 : -1;
    }
    if (kind == 1) {  // dropped: the byte never makes it onto the line
      tx_.pop_front();
      ++board_.counter("gps.noise_dropped");
      if (orig == '\n') ++board_.counter("gps.sentences_sent");
      continue;
    }
    if (kind == 2) {  // inserted: a random byte ahead of this one
      byte = static_cast<uint8_t>(rng_());
      orig = 0;
      ++board_.counter("gps.noise_inserted");
    } else {
      tx_.pop_front();
      if (kind == 0) {
        byte ^= static_cast<uint8_t>(1u << (rng_() % 8));
        ++board_.counter("gps.noise_flipped");
      }
    }
    in_flight_ = byte;
    in_flight_orig_ = orig;
    tx_busy_ = true;
    tx_event_ = board_.after(kPclkHz * 10 / options_.baud, [this] { on_byte_sent(); });
    return;
  }
  tx_busy_ = false;
}

void GpsReceiver::on_byte_sent() {
  tx_event_ = 0;
  board_.uart1().line_receive(in_flight_, options_.baud);
  ++board_.counter("gps.bytes_sent");
  if (in_flight_orig_ == '\n') ++board_.counter("gps.sentences_sent");
  send_next();
}

void GpsReceiver::uart_receive(uint8_t byte, uint32_t baud) {
  if (!powered_) return;
  bool bad_rate = std::abs(static_cast<double>(baud) - options_.baud) > 0.03 * options_.baud;
  if (byte == '$' && !bad_rate) {
    rx_line_ = "$";
    rx_in_line_ = true;
    rx_garbled_ = false;
    return;
  }
  if (!rx_in_line_) return;
  rx_garbled_ |= bad_rate;
  if (byte != '\n') {
    rx_line_.push_back(static_cast<char>(byte));
    if (rx_line_.size() > kMaxCommandLine) rx_in_line_ = false;
    return;
  }
  rx_in_line_ = false;
  while (!rx_line_.empty() && rx_line_.back() == '\r') rx_line_.pop_back();
  if (!booted()) {
    commands_.push_back({board_.now(), rx_line_, GpsCommandStatus::while_booting});
    ++board_.counter("gps.commands_ignored");
  } else if (rx_garbled_) {
    commands_.push_back({board_.now(), rx_line_, GpsCommandStatus::garbled});
    ++board_.counter("gps.commands_ignored");
  } else {
    command(rx_line_);
  }
}

void GpsReceiver::command(const std::string &line) {
  auto record = [&](GpsCommandStatus status) {
    commands_.push_back({board_.now(), line, status});
    ++board_.counter(status == GpsCommandStatus::applied ? "gps.commands_applied"
                                                          : "gps.commands_ignored");
  };
  if (checksum_state(line) != 1) return record(GpsCommandStatus::bad_checksum);
  std::string body = line.substr(1, line.size() - 4);
  std::vector<std::string> f;
  for (size_t pos = 0;;) {
    size_t comma = body.find(',', pos);
    f.push_back(body.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  auto number = [](const std::string &s, int max, int &out) {
    if (s.empty() || s.size() > 3) return false;
    out = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    return out <= max;
  };
  int msg, mode, rate, ck, enable;
  if (f[0] == "PSRF103" && f.size() == 5 && number(f[1], nmea_msg::kCount - 1, msg) &&
      number(f[2], 1, mode) && number(f[3], 255, rate) && number(f[4], 1, ck)) {
    if (mode == 0) {
      rate_[msg] = rate;
      checksum_[msg] = ck != 0;
    } else {
      query_[msg] = true;
    }
    return record(GpsCommandStatus::applied);
  }
  if (f[0] == "PSRF151" && f.size() == 2 && number(f[1], 1, enable)) {
    sbas_ = enable != 0;
    return record(GpsCommandStatus::applied);
  }
  record(GpsCommandStatus::unknown);
}

}  // namespace sim
