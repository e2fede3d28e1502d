/*
 * Simulates a GPS receiver on the board's UART1: about once a second it turns a recorded NMEA log
 * or a waypoint track into sentences, and it obeys commands the chip sends back. Power-up enters
 * through power_changed, which restores the defaults and schedules the first epoch; on_epoch then
 * builds the due sentences and schedules its successor. Sentences and answers alike pass through
 * queue into tx_, which send_next and on_byte_sent empty one byte per frame time. In the other
 * direction uart_receive collects NMEA lines or UBX frames, and their handlers change the rates,
 * queries and SBAS state that the next epoch reads.
 */
#include "sim/devices/gps_receiver.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <span>
#include <sstream>

#include "sim/board.h"
#include "sim/chip/uart.h"
#include "sim/pins.h"

namespace sim {

namespace {

constexpr Pin kPowerPin = P0(21);
// The epoch number k doubles as a count of seconds: it is added to start_utc and handed to
// track_at as a time, so this length cannot change on its own.
constexpr Cycles kEpoch = seconds(1);
// Counts the '$' and any '\r' but not the '\n'. The 129th character makes uart_receive give the
// line up.
constexpr size_t kMaxCommandLine = 128;
constexpr double kEarthRadius = 6371000.0;
constexpr double kPi = 3.14159265358979323846;

// The buffer cuts the result to 159 characters. The fast paths that avoid snprintf have to respect
// the same limit to give equal text.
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

constexpr char kHexDigits[] = "0123456789ABCDEF";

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

// Goes by the position of the '*' alone and does not look at the two characters after it.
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

// Only the first six characters are examined, so "120000", "120000.00" and "120000.000" all pass.
bool looks_like_time(const std::string &t) {
  return t.size() >= 6 && std::all_of(t.begin(), t.begin() + 6, [](char c) {
           return c >= '0' && c <= '9';
         });
}

// What format("%0*lld", width, v) gives, without snprintf for a value of 0 or more (every
// epoch formats a few of them).
void append_padded(std::string &s, long long v, int width) {
  if (v < 0) {
    s += format("%0*lld", width, v);
    return;
  }
  // A long long has at most 19 digits, so they fit. They come out lowest first and are copied back
  // in reverse; the do-while makes 0 give one digit. The width is a minimum: 7 at width 2 becomes
  // "07", and 123 stays "123".
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  for (int i = n; i < width; ++i) s.push_back('0');
  while (n > 0) s.push_back(digits[--n]);
}

// What format("%.*f", precision, v) gives for a finite v (std::to_chars's fixed form with a
// precision is printf's), appended; false for a value it leaves to snprintf.
bool append_fixed(std::string &s, double v, int precision) {
  if (!std::isfinite(v)) return false;
  // The largest double has 309 digits before the point, which leaves ample room for the two
  // decimals the callers ask for. to_chars writes no terminating NUL, hence the append up to
  // r.ptr.
  char buf[400];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, precision);
  if (r.ec != std::errc{}) return false;
  s.append(buf, r.ptr);
  return true;
}

// ddmm.mmmm / dddmm.mmmm (or with `decimals` decimals of minutes), rounded without a
// "60.0000".
std::string coordinate(double deg, int deg_digits, int decimals = 4) {
  long long scale = 1;
  for (int i = 0; i < decimals; ++i) scale *= 10;
  // Rounding happens once, on the whole angle in units of the last decimal, so a carry moves from
  // minutes into degrees. With four decimals 48.5 becomes 29100000 and prints as "4830.0000";
  // 59.99999999 rounds to 36000000 and prints as "6000.0000". The sign is dropped here, and
  // callers send it as N/S or E/W.
  long long m = std::llround(std::fabs(deg) * 60.0 * static_cast<double>(scale));
  long long d = m / (60 * scale), rest = m % (60 * scale);
  // format("%0*lld%02lld.%0*lld", deg_digits, d, rest / scale, decimals, rest % scale)
  std::string out;
  append_padded(out, d, deg_digits);
  append_padded(out, rest / scale, 2);
  out.push_back('.');
  append_padded(out, rest % scale, decimals);
  return out;
}

void utc_fields(int64_t t, std::string &time, std::string &date) {
  // Rounds down for times before 1970 too, as plain division would round towards zero. For t = -1
  // this gives day -1 and second 86399, which is 23:59:59.
  int64_t days = t >= 0 ? t / 86400 : (t - 86399) / 86400;
  int64_t secs = t - days * 86400;
  // Civil from days, after H. Hinnant's algorithm.
  int64_t z = days + 719468;
  // Eras are blocks of 400 years (146097 days) and years start in March, so that a leap day comes
  // last. Day 0 gives era 4, year of era 369, day of year 306 and mp 10, hence 1 January; the (m
  // <= 2) term then moves the year from 1969 to 1970.
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t d = doy - (153 * mp + 2) / 5 + 1;
  int64_t m = mp < 10 ? mp + 3 : mp - 9;
  int64_t y = yoe + era * 400 + (m <= 2);
  // "%02lld%02lld%02lld.000" and "%02lld%02lld%02lld"
  time.clear();
  append_padded(time, secs / 3600, 2);
  append_padded(time, secs / 60 % 60, 2);
  append_padded(time, secs % 60, 2);
  time += ".000";
  date.clear();
  append_padded(date, d, 2);
  append_padded(date, m, 2);
  append_padded(date, y % 100, 2);
}

// A fixed constellation: eight satellites in view, the first six used.
constexpr const char *kGsvFix[] = {
    "GPGSV,2,1,08,07,79,048,42,02,51,062,43,26,36,256,42,27,27,138,42",
    "GPGSV,2,2,08,09,23,313,42,04,19,159,41,15,12,041,42,08,10,100,40",
};
// Six satellites are listed and the second of the three closing figures, the HDOP, is 1.0. The GGA
// sentence in generated repeats both, so they have to change together.
constexpr const char *kGsaFix = "GPGSA,A,3,07,02,26,27,09,04,,,,,,,1.8,1.0,1.5";

// The same sky with four GLONASS satellites more, three of them used. u-blox NMEA 4.10 ends
// GSA with the system and GSV with the signal (1: GPS L1C/A, GLONASS L1OF).
constexpr const char *kGsvMulti[] = {
    "GPGSV,2,1,08,07,79,048,42,02,51,062,43,26,36,256,42,27,27,138,42",
    "GPGSV,2,2,08,09,23,313,42,04,19,159,41,15,12,041,42,08,10,100,40",
    "GLGSV,1,1,04,65,64,037,41,66,42,245,40,72,30,112,39,88,12,320,35",
};
// Six and three satellites with an HDOP of 0.8, which the GGA forms in bodies_ublox_mtk repeat as
// 9 and 0.8.
constexpr const char *kGsaMulti[] = {
    "GNGSA,A,3,07,02,26,27,09,04,,,,,,,1.4,0.8,1.1",
    "GNGSA,A,3,65,66,72,,,,,,,,,,1.4,0.8,1.1",
};

constexpr const char *kUbloxStartUp[] = {
    "GNTXT,01,01,02,u-blox AG - www.u-blox.com",
    "GNTXT,01,01,02,HW UBX-M8030 00080000",
    "GNTXT,01,01,02,ROM CORE 3.01 (107888)",
};
constexpr const char *kMtkStartUp[] = {"PMTK011,MTKGPS", "PMTK010,001"};

// Epoch order of the SiRF receiver (message number order) and of the u-blox and MediaTek
// receivers.
constexpr int kSirfOrder[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
static_assert(std::size(kSirfOrder) == nmea_msg::kCount);
// Also serves as the list of messages that are on by default for these two dialects. A type
// missing here goes out only when a recording contains it.
constexpr int kModernOrder[] = {nmea_msg::kRmc, nmea_msg::kVtg, nmea_msg::kGga,
                                nmea_msg::kGsa, nmea_msg::kGsv, nmea_msg::kGll};

// u-blox PUBX,40 message identifiers: the ones the model sends, and the rest that a u-blox
// knows (their rate is taken and nothing is sent).
constexpr std::pair<std::string_view, int> kUbloxMsgs[] = {
    {"GGA", nmea_msg::kGga}, {"GLL", nmea_msg::kGll}, {"GSA", nmea_msg::kGsa},
    {"GSV", nmea_msg::kGsv}, {"RMC", nmea_msg::kRmc}, {"VTG", nmea_msg::kVtg},
    {"ZDA", nmea_msg::kZda}, {"GRS", -1},           {"GST", -1},
    {"GBS", -1},             {"DTM", -1},           {"GNS", -1},
    {"VLW", -1},             {"THS", -1}};

// MediaTek PMTK314 fields (0 GLL, 1 RMC, 2 VTG, 3 GGA, 4 GSA, 5 GSV, ..., 17 ZDA) as types.
constexpr int kMtkFieldType[19] = {nmea_msg::kGll, nmea_msg::kRmc, nmea_msg::kVtg,
                                   nmea_msg::kGga, nmea_msg::kGsa, nmea_msg::kGsv,
                                   -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                   nmea_msg::kZda, -1};

// A decimal number of at most `digits` digits, optionally negative.
bool decimal(const std::string &s, int digits, int &out) {
  size_t i = !s.empty() && s[0] == '-' ? 1 : 0;
  if (s.size() <= i || s.size() - i > static_cast<size_t>(digits)) return false;
  out = 0;
  for (size_t j = i; j < s.size(); ++j) {
    if (s[j] < '0' || s[j] > '9') return false;
    out = out * 10 + (s[j] - '0');
  }
  if (i) out = -out;
  return true;
}

}  // namespace

std::string GpsReceiver::with_checksum(std::string_view body) {
  // What format("$%.*s*%02X\r\n", ...) gives: the body up to a NUL, at most 159 characters
  // in all (the buffer's), the checksum over the whole body.
  const uint8_t sum = xor_of(body);
  // Only the text stops at a NUL; the sum above has already taken in the bytes behind it.
  const std::string_view shown = body.substr(0, body.find('\0'));
  std::string out;
  out.reserve(shown.size() + 6);
  out += '$';
  out += shown;
  out += '*';
  out += kHexDigits[sum >> 4];
  out += kHexDigits[sum & 15];
  out += "\r\n";
  // The cut takes characters off the end, so a body of more than 153 characters loses part of its
  // line end or checksum: '$', "*hh" and "\r\n" need six.
  if (out.size() > 159) out.resize(159);
  return out;
}

// Accepts any two capital letters as the talker, so "$GPGGA," and "$GNGGA," are the same type. The
// comma at index 6 rules out longer identifiers, and -1 stands for every sentence the model does
// not handle.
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
    : board_(board), uart_(board.uart1()), options_(std::move(options)) {
  // Has to be noted before apply_dialect, which fills options_.baud with the dialect's default
  // when none was given.
  baud_given_ = options_.baud != 0;
  next_dialect_ = options_.dialect;
  apply_dialect();
  uart_.attach(this);
  // A plain listener, silenced in the destructor.
  board_.pins().on_change(
      kPowerPin, [](void *g, bool level) { static_cast<GpsReceiver *>(g)->power_changed(level); }, this);
  // The pin may already be high when the receiver is created, and then there is no change left to
  // wait for.
  if (board_.pins().level(kPowerPin)) power_changed(true);
}

GpsReceiver::~GpsReceiver() {
  board_.pins().off_change(kPowerPin, this);
  // The scheduled callbacks hold this, so none may outlive the object. An id of 0 means nothing is
  // pending.
  if (epoch_event_) board_.cancel(epoch_event_);
  if (boot_event_) board_.cancel(boot_event_);
  if (tx_event_) board_.cancel(tx_event_);
  uart_.attach(nullptr);
}

// A receiver that is running keeps its dialect, because its rates and line speed belong to it. The
// new one takes effect at the next power-up, where power_changed calls apply_dialect.
void GpsReceiver::set_dialect(GpsDialect dialect) {
  next_dialect_ = dialect;
  if (!powered_) apply_dialect();
}

void GpsReceiver::apply_dialect() {
  options_.dialect = next_dialect_;
  if (!baud_given_) options_.baud = default_baud(next_dialect_);
  // Ten bit times per byte: a start bit, eight data bits and a stop bit.
  byte_cycles_ = kPclkHz * 10 / options_.baud;
}

// Splits a log into epochs at each change of time and returns how many there are. Lines of unknown
// type are left out. A final line without a newline still counts.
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
      // The time is field 5 in GLL and field 1 in RMC, GGA and ZDA. The other types carry none.
      int time_field = type == nmea_msg::kGll ? 5 : 1;
      if (type == nmea_msg::kRmc || type == nmea_msg::kGga || type == nmea_msg::kGll ||
          type == nmea_msg::kZda)
        time = field(line, time_field);
      if (!looks_like_time(time)) time.clear();
      if (type == nmea_msg::kRmc) date = field(line, 9);
      if (date.size() != 6) date.clear();
    }
    // A sentence without a usable time joins the epoch that is open. RMC at 120000, a GSV and RMC
    // at 120001 therefore make two epochs, with the GSV in the first.
    if (!time.empty() && !cur.time.empty() && time != cur.time) {
      recorded_.push_back(std::move(cur));
      cur = Epoch{};
    }
    if (!time.empty()) cur.time = time;
    // The first date found in an epoch stays. It is needed when the epoch has to be sent in its
    // no-fix form.
    if (!date.empty() && cur.date.empty()) cur.date = date;
    // Stored without its line end, which on_epoch adds again. A line with a wrong checksum is kept
    // as it is, so the chip gets to see the damage.
    cur.sentences.push_back(Recorded{type, std::move(line)});
  }
  if (!cur.sentences.empty()) recorded_.push_back(std::move(cur));
  return recorded_.size();
}

void GpsReceiver::set_waypoints(std::vector<Waypoint> track) {
  // track_at searches forwards and needs rising times. The sort is stable so that points with
  // equal times keep the given order; the last of them is where the next leg starts.
  std::stable_sort(track.begin(), track.end(),
                   [](const Waypoint &a, const Waypoint &b) { return a.t_s < b.t_s; });
  track_ = std::move(track);
  use_recorded_ = false;
  recorded_.clear();
}

void GpsReceiver::set_noise(double flip_rate, double drop_rate, double insert_rate) {
  // Each rate may take only what the earlier ones left, so the three never add up to more than 1,
  // as the single draw in send_next_noisy requires. Asking for 0.75, 0.5 and 0.5 gives 0.75, 0.25
  // and 0.
  flip_rate_ = std::clamp(flip_rate, 0.0, 1.0);
  drop_rate_ = std::clamp(drop_rate, 0.0, 1.0 - flip_rate_);
  insert_rate_ = std::clamp(insert_rate, 0.0, 1.0 - flip_rate_ - drop_rate_);
  noisy_ = flip_rate_ + drop_rate_ + insert_rate_ > 0;
}

void GpsReceiver::set_noise(double rate, uint64_t seed) {
  seed_noise(seed);
  // The rate is the total chance that a byte is hit, shared equally: 0.3 means 0.1 for each kind
  // of error.
  rate = std::clamp(rate, 0.0, 1.0) / 3;
  set_noise(rate, rate, rate);
}

bool GpsReceiver::booted() const {
  // The end of the boot time is inclusive: a command completed in exactly that cycle is accepted.
  return powered_ && board_.now() >= powered_at_ + options_.boot_time;
}

void GpsReceiver::power_changed(bool on) {
  // A repeated level must not restart the receiver, as that would drop its queue and settings.
  if (on == powered_) return;
  powered_ = on;
  update_fix_at();
  // Nothing scheduled in the last power period may fire in the new one. A byte that is on the line
  // at this moment is lost, and so is the rest of the queue.
  if (epoch_event_) board_.cancel(epoch_event_);
  if (boot_event_) board_.cancel(boot_event_);
  if (tx_event_) board_.cancel(tx_event_);
  epoch_event_ = boot_event_ = tx_event_ = 0;
  tx_.clear();
  tx_head_ = 0;
  tx_busy_ = false;
  rx_line_.clear();
  rx_in_line_ = false;
  ubx_.clear();
  if (!on) return;

  powered_at_ = board_.now();
  update_fix_at();
  // Must come before set_defaults, which chooses the rates by options_.dialect. Both run at each
  // power-up, so settings made by command do not survive a power cycle.
  apply_dialect();
  set_defaults();
  if (options_.dialect != GpsDialect::sirf)
    boot_event_ = board_.at(powered_at_ + options_.boot_time, [this] { on_booted(); });
  Cycles first = powered_at_ + options_.boot_time;
  // Picks the first epoch at or after the end of the boot time by rounding up. With the end 2.5 s
  // after trip_start k is 3, and with exactly 2 s it is 2. The comparison keeps the difference
  // from going below zero when the trip starts later.
  int64_t k = first <= options_.trip_start
                  ? 0
                  : static_cast<int64_t>((first - options_.trip_start + kEpoch - 1) / kEpoch);
  schedule_epoch(k);
}

// Each rate is a divisor: 1 sends the message every epoch, 5 every fifth, and 0 turns it off. SiRF
// starts without GLL and VTG.
void GpsReceiver::set_defaults() {
  rate_.fill(0);
  checksum_.fill(true);
  query_.fill(false);
  fix_interval_ms_ = 1000;
  switch (options_.dialect) {
    case GpsDialect::sirf:
      rate_[nmea_msg::kGga] = rate_[nmea_msg::kGsa] = rate_[nmea_msg::kGsv] = rate_[nmea_msg::kRmc] = 1;
      sbas_ = false;
      break;
    case GpsDialect::ublox:
      for (int type : kModernOrder) rate_[type] = 1;
      sbas_ = true;
      break;
    case GpsDialect::mtk:
      for (int type : kModernOrder) rate_[type] = 1;
      mtk_sbas_search_ = true;
      mtk_dgps_mode_ = 0;
      // Follows from the two lines above: command_mtk turns SBAS on only for search enabled
      // together with mode 2.
      sbas_ = false;
      break;
  }
}

// The start-up text a receiver sends once it has booted.
void GpsReceiver::on_booted() {
  boot_event_ = 0;
  if (options_.dialect == GpsDialect::ublox)
    for (const char *t : kUbloxStartUp) answer(with_checksum(t));
  if (options_.dialect == GpsDialect::mtk)
    for (const char *t : kMtkStartUp) answer(with_checksum(t));
}

// Epoch -1 and type -1 mark text that belongs to no epoch. It waits behind whatever is already in
// the queue.
void GpsReceiver::answer(std::string text) { queue(-1, -1, std::move(text)); }

void GpsReceiver::schedule_epoch(int64_t k) {
  if (use_recorded_ && k >= static_cast<int64_t>(recorded_.size())) {
    epoch_event_ = 0;  // the recording has run out
    return;
  }
  // Epoch times are computed from trip_start and not from the previous event, so they cannot drift
  // and keep the same grid across power cycles.
  epoch_event_ = board_.at(options_.trip_start + static_cast<Cycles>(k) * kEpoch,
                           [this, k] { on_epoch(k); });
}

void GpsReceiver::on_epoch(int64_t k) {
  epoch_event_ = 0;
  // set_track_nmea can put in a shorter log while this event is pending, so the bound is checked
  // once more before k is used as an index.
  if (use_recorded_ && k >= static_cast<int64_t>(recorded_.size())) return;  // log replaced
  if (!epochs_) epochs_ = &board_.counter("gps.epochs");
  ++*epochs_;
  std::array<bool, nmea_msg::kCount> due{};
  // MediaTek rates count fixes, one every fix_interval_ms (at least an epoch).
  const int64_t step = options_.dialect == GpsDialect::mtk ? std::max(1, fix_interval_ms_ / 1000) : 1;
  for (int type = 0; type < nmea_msg::kCount; ++type) {
    due[type] = (rate_[type] > 0 && k % step == 0 && (k / step) % rate_[type] == 0) || query_[type];
    // A query is answered once, in the first epoch after it, whatever the rate of the message is.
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
    const std::span<const int> order =
        options_.dialect == GpsDialect::sirf ? std::span<const int>(kSirfOrder) : std::span<const int>(kModernOrder);
    for (int type : order) {
      if (!due[type]) continue;
      std::vector<std::string> texts;
      if (use_recorded_) {
        // The recording supplies only time and date here: until there is a fix its positions must
        // not show.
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

// Types without a no-fix form, such as MSS and ZDA, give an empty list, and nothing is queued for
// them.
std::vector<std::string> GpsReceiver::no_fix(const std::string &time, const std::string &date,
                                             int type) const {
  std::vector<std::string> bodies;
  if (options_.dialect != GpsDialect::sirf) {
    // Both send every message with its checksum.
    std::vector<std::string> out;
    for (const auto &b : bodies_ublox_mtk(time, date, type, nullptr)) out.push_back(with_checksum(b));
    return out;
  }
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
  // These dialects handle the missing fix inside bodies_ublox_mtk through a null pointer. Taking
  // the last character off turns "120000.000" into "120000.00" for u-blox.
  if (options_.dialect != GpsDialect::sirf) {
    // u-blox: hhmmss.ss; MediaTek: hhmmss.sss.
    if (options_.dialect == GpsDialect::ublox) time.pop_back();
    Fix f = track_at(static_cast<double>(k));
    std::vector<std::string> out;
    for (const auto &b : bodies_ublox_mtk(time, date, type, fix ? &f : nullptr))
      out.push_back(with_checksum(b));
    return out;
  }
  if (!fix) return no_fix(time, date, type);
  Fix f = track_at(static_cast<double>(k));
  std::string lat = coordinate(f.lat, 2), lon = coordinate(f.lon, 3);
  char ns = f.lat < 0 ? 'S' : 'N', ew = f.lon < 0 ? 'W' : 'E';
  if (type == nmea_msg::kRmc) {
    // The sentence of every epoch, written in place as with_checksum would give it (a body
    // without NUL that fits its buffer); anything else below.
    std::string t;
    t.reserve(96);
    t += "$GPRMC,";
    t += time;
    t += ",A,";
    t += lat;
    t += ',';
    t += ns;
    t += ',';
    t += lon;
    t += ',';
    t += ew;
    t += ',';
    // append_fixed refuses a value that is not finite. Then t is abandoned half-built and the RMC
    // case of the switch below writes the sentence through format.
    bool plain = append_fixed(t, f.speed_knots, 2);
    t += ',';
    plain = plain && append_fixed(t, f.course, 2);
    t += ',';
    t += date;
    t += ",,";
    // Here t already holds the '$', so 154 characters plus "*hh\r\n" make 159, the most that
    // with_checksum returns.
    if (plain && t.size() <= 154) {
      if (checksum_[type]) {
        const uint8_t sum = xor_of(std::string_view(t).substr(1));
        t += '*';
        t += kHexDigits[sum >> 4];
        t += kHexDigits[sum & 15];
      }
      t += "\r\n";
      std::vector<std::string> out;
      out.push_back(std::move(t));
      return out;
    }
  }
  std::vector<std::string> bodies;
  switch (type) {
    case nmea_msg::kGga:
      // Fix quality 2 stands for a differential fix, which is what SBAS corrections give; 1 is a
      // plain one.
      bodies.push_back(format("GPGGA,%s,%s,%c,%s,%c,%d,06,1.0,%.1f,M,47.0,M,,0000", time.c_str(),
                              lat.c_str(), ns, lon.c_str(), ew, sbas_ ? 2 : 1, options_.altitude_m));
      break;
    case nmea_msg::kGll:
      bodies.push_back(format("GPGLL,%s,%c,%s,%c,%s,A", lat.c_str(), ns, lon.c_str(), ew, time.c_str()));
      break;
    case nmea_msg::kGsa: bodies.push_back(kGsaFix); break;
    case nmea_msg::kGsv: bodies.assign(std::begin(kGsvFix), std::end(kGsvFix)); break;
    case nmea_msg::kRmc: {
      // The sentence of every epoch: written without snprintf when it fits format()'s buffer.
      std::string b = "GPRMC," + time + ",A," + lat + ',' + ns + ',' + lon + ',' + ew + ',';
      bool plain = append_fixed(b, f.speed_knots, 2);
      b += ',';
      plain = plain && append_fixed(b, f.course, 2);
      b += ',' + date + ",,";
      // Written again from the start, as b may lack a number or be longer than format would allow.
      if (!plain || b.size() > 159)
        b = format("GPRMC,%s,A,%s,%c,%s,%c,%.2f,%.2f,%s,,", time.c_str(), lat.c_str(), ns, lon.c_str(),
                   ew, f.speed_knots, f.course, date.c_str());
      bodies.push_back(std::move(b));
      break;
    }
    case nmea_msg::kVtg:
      // One knot is 1.852 km/h, so 10.00 knots go with 18.52.
      bodies.push_back(format("GPVTG,%.2f,T,,M,%.2f,N,%.2f,K", f.course, f.speed_knots,
                              f.speed_knots * 1.852));
      break;
    default: break;
  }
  std::vector<std::string> out;
  for (const auto &b : bodies) out.push_back(checksum_[type] ? with_checksum(b) : "$" + b + "\r\n");
  return out;
}

// The u-blox M8 (NMEA 4.10) and MediaTek MT3333 (NMEA 3.01) forms; without a fix, their
// no-fix forms.
std::vector<std::string> GpsReceiver::bodies_ublox_mtk(const std::string &time,
                                                       const std::string &date, int type,
                                                       const Fix *f) const {
  // Returns bodies only: the callers add the '$', the checksum and the line end. A null f asks for
  // the no-fix forms.
  const bool ublox = options_.dialect == GpsDialect::ublox;
  std::vector<std::string> bodies;
  if (!f) {
    switch (type) {
      case nmea_msg::kRmc:
        bodies.push_back(ublox ? "GNRMC," + time + ",V,,,,,,," + date + ",,,N,V"
                               : "GNRMC," + time + ",V,,,,,0.00,0.00," + date + ",,,N");
        break;
      case nmea_msg::kVtg:
        bodies.push_back(ublox ? "GNVTG,,,,,,,,,N" : "GNVTG,0.00,T,,M,0.00,N,0.00,K,N");
        break;
      case nmea_msg::kGga:
        bodies.push_back(ublox ? "GNGGA," + time + ",,,,,0,00,99.99,,,,,,"
                               : "GNGGA," + time + ",,,,,0,0,,,M,,M,,");
        break;
      case nmea_msg::kGsa:
        bodies.push_back(ublox ? "GNGSA,A,1,,,,,,,,,,,,,99.99,99.99,99.99,1"
                               : "GPGSA,A,1,,,,,,,,,,,,,,,");
        break;
      case nmea_msg::kGsv: bodies.push_back(ublox ? "GPGSV,1,1,00,1" : "GPGSV,1,1,00"); break;
      case nmea_msg::kGll:
        bodies.push_back("GNGLL,,,,," + time + ",V,N");
        break;
      default: break;
    }
    return bodies;
  }
  const int decimals = ublox ? 5 : 4;
  std::string lat = coordinate(f->lat, 2, decimals), lon = coordinate(f->lon, 3, decimals);
  char ns = f->lat < 0 ? 'S' : 'N', ew = f->lon < 0 ? 'W' : 'E';
  // The mode letter says D for a differential and A for an autonomous fix, and has to agree with
  // the quality 2 or 1 in GGA.
  char mode = sbas_ ? 'D' : 'A';
  // u-blox: three decimals of speed, no course while standing still.
  std::string speed = format(ublox ? "%.3f" : "%.2f", f->speed_knots);
  std::string kmh = format(ublox ? "%.3f" : "%.2f", f->speed_knots * 1.852);
  // An empty course leaves its field empty between the commas. MediaTek sends 0.00 in that case.
  std::string course = ublox && f->speed_knots == 0 ? "" : format("%.2f", f->course);
  switch (type) {
    case nmea_msg::kRmc:
      bodies.push_back(format("GNRMC,%s,A,%s,%c,%s,%c,%s,%s,%s,,,%c%s", time.c_str(), lat.c_str(), ns,
                              lon.c_str(), ew, speed.c_str(), course.c_str(), date.c_str(), mode,
                              ublox ? ",V" : ""));
      break;
    case nmea_msg::kVtg:
      bodies.push_back(format("GNVTG,%s,T,,M,%s,N,%s,K,%c", course.c_str(), speed.c_str(), kmh.c_str(), mode));
      break;
    case nmea_msg::kGga:
      bodies.push_back(format(ublox ? "GNGGA,%s,%s,%c,%s,%c,%d,09,0.8,%.1f,M,47.0,M,,"
                                    : "GNGGA,%s,%s,%c,%s,%c,%d,9,0.8,%.1f,M,47.0,M,,",
                              time.c_str(), lat.c_str(), ns, lon.c_str(), ew, sbas_ ? 2 : 1,
                              options_.altitude_m));
      break;
    case nmea_msg::kGsa:
      // The first line lists the GPS satellites and the second the GLONASS ones, so u-blox numbers
      // them 1 and 2. MediaTek sends the lines without that field.
      for (int i = 0; i < 2; ++i)
        bodies.push_back(std::string(kGsaMulti[i]) + (ublox ? (i == 0 ? ",1" : ",2") : ""));
      break;
    case nmea_msg::kGsv:
      for (const char *g : kGsvMulti) bodies.push_back(std::string(g) + (ublox ? ",1" : ""));
      break;
    case nmea_msg::kGll:
      bodies.push_back(format("GNGLL,%s,%c,%s,%c,%s,A,%c", lat.c_str(), ns, lon.c_str(), ew, time.c_str(), mode));
      break;
    default: break;
  }
  return bodies;
}

GpsReceiver::Fix GpsReceiver::track_at(double t) const {
  // Standing still is reported with no track, before its first point and after its last. These
  // returns also ensure that the search below ends, since the last point is later than t.
  if (track_.empty()) return {options_.home_lat, options_.home_lon, 0, 0};
  if (t <= track_.front().t_s) return {track_.front().lat_deg, track_.front().lon_deg, 0, 0};
  if (t >= track_.back().t_s) return {track_.back().lat_deg, track_.back().lon_deg, 0, 0};
  size_t i = 1;
  while (track_[i].t_s <= t) ++i;
  const Waypoint &a = track_[i - 1], &b = track_[i];
  // Cannot be zero: the search stops with a.t_s <= t < b.t_s, which also steps over points that
  // share one time.
  double span = b.t_s - a.t_s;
  double u = (t - a.t_s) / span;
  Fix f{a.lat_deg + u * (b.lat_deg - a.lat_deg), a.lon_deg + u * (b.lon_deg - a.lon_deg), 0, 0};
  double rad = kPi / 180.0;
  double dy = (b.lat_deg - a.lat_deg) * rad * kEarthRadius;
  // Degrees of longitude shrink with the cosine of the latitude, taken at the middle of the leg.
  // At 60 degrees one is half as long as a degree of latitude.
  double dx = (b.lon_deg - a.lon_deg) * rad * kEarthRadius * std::cos((a.lat_deg + b.lat_deg) / 2 * rad);
  f.speed_knots = std::hypot(dx, dy) / span * 3600.0 / 1852.0;
  if (dx != 0 || dy != 0) {
    // East goes first, so that the angle runs clockwise from north. Due east gives 90, and due
    // west gives -90, which becomes 270. Without movement the course stays 0.
    f.course = std::atan2(dx, dy) / rad;
    if (f.course < 0) f.course += 360.0;
  }
  return f;
}

void GpsReceiver::queue(int64_t k, int type, std::string text) {
  // A text that does not fit is dropped whole, so the chip never sees the start of a sentence
  // without its end for this reason.
  if (tx_queued() + text.size() > options_.tx_queue_limit) {
    ++board_.counter("gps.tx_overflow");
    return;
  }
  if (tx_head_ >= 4096) {  // a line that never falls idle: drop what has gone
    tx_.erase(0, tx_head_);
    tx_head_ = 0;
  }
  tx_ += text;
  if (options_.keep_sent > 0) {
    // Logged when it is queued, which can be well before its last byte leaves, and without any
    // line noise.
    sent_.push_back(GpsSentence{board_.now(), static_cast<int>(k), type, std::move(text)});
    while (sent_.size() > options_.keep_sent) sent_.pop_front();
  }
  // While a byte is on the line, on_byte_sent carries on with the queue. Starting another one here
  // would put two on the line at once.
  if (!tx_busy_) send_next();
}

// orig is the byte as queued, before noise. on_byte_sent counts sentences by it, so a damaged '\n'
// still ends one and a random inserted byte never does.
inline void GpsReceiver::start_byte(uint8_t byte, uint8_t orig) {
  in_flight_ = byte;
  in_flight_orig_ = orig;
  tx_busy_ = true;
  tx_event_ = board_.after(byte_cycles_, [this] { on_byte_sent(); });
}

// Puts the next byte on the line; it reaches the chip one frame time later.
void GpsReceiver::send_next() {
  if (noisy_) [[unlikely]]
    return send_next_noisy();
  if (tx_head_ < tx_.size()) {
    const auto byte = static_cast<uint8_t>(tx_[tx_head_++]);
    return start_byte(byte, byte);
  }
  // All bytes are gone, so the buffer starts afresh and the next call of queue has to start the
  // line again.
  tx_.clear();
  tx_head_ = 0;
  tx_busy_ = false;
}

// send_next with line noise: each byte draws its fate (the generator's draws in this order).
void GpsReceiver::send_next_noisy() {
  // Goes round again only after a dropped byte, which takes no line time. It ends with one byte on
  // the line or with an empty queue.
  while (tx_head_ < tx_.size()) {
    uint8_t orig = static_cast<uint8_t>(tx_[tx_head_]);
    uint8_t byte = orig;
    const double u = std::uniform_real_distribution<double>(0, 1)(rng_);
    // One draw covers all the outcomes in adjoining bands. With 0.1 for each rate, 0.05 flips,
    // 0.15 drops, 0.25 inserts and 0.9 leaves the byte alone.
    const int kind = u < flip_rate_                             ? 0  // flipped
                     : u < flip_rate_ + drop_rate_               ? 1  // dropped
                     : u < flip_rate_ + drop_rate_ + insert_rate_ ? 2  // inserted
                                                                 : -1;
    if (kind == 1) {  // dropped: the byte never makes it onto the line
      ++tx_head_;
      ++board_.counter("gps.noise_dropped");
      // A dropped line end never reaches on_byte_sent, so its sentence is counted here.
      if (orig == '\n') {
        if (!sentences_sent_) sentences_sent_ = &board_.counter("gps.sentences_sent");
        ++*sentences_sent_;
      }
      continue;
    }
    // tx_head_ stays where it is: the queued byte gets a new draw next time and can still be
    // flipped, dropped or held back by another insertion.
    if (kind == 2) {  // inserted: a random byte ahead of this one
      byte = static_cast<uint8_t>(rng_());
      orig = 0;
      ++board_.counter("gps.noise_inserted");
    } else {
      ++tx_head_;
      if (kind == 0) {
        // Inverts exactly one of the eight bits.
        byte ^= static_cast<uint8_t>(1u << (rng_() % 8));
        ++board_.counter("gps.noise_flipped");
      }
    }
    return start_byte(byte, orig);
  }
  tx_.clear();
  tx_head_ = 0;
  tx_busy_ = false;
}

void GpsReceiver::on_byte_sent() {
  tx_event_ = 0;
  // tx_busy_ is still true during this call, so text queued in response to the byte waits for
  // send_next below.
  uart_.line_receive(in_flight_, options_.baud);
  if (!bytes_sent_) [[unlikely]]
    bytes_sent_ = &board_.counter("gps.bytes_sent");
  ++*bytes_sent_;
  if (in_flight_orig_ == '\n') {
    if (!sentences_sent_) [[unlikely]]
      sentences_sent_ = &board_.counter("gps.sentences_sent");
    ++*sentences_sent_;
  }
  send_next();
}

void GpsReceiver::uart_receive(uint8_t byte, uint32_t baud) {
  if (!powered_) return;
  // Allows 3 percent either way: at 9600 baud anything from 9312 to 9888 is read correctly.
  bool bad_rate = std::abs(static_cast<double>(baud) - options_.baud) > 0.03 * options_.baud;
  // Once a frame has begun it takes every byte, '$' and '\n' included, since its payload is
  // binary. B5 inside an NMEA line does not start one.
  if (options_.dialect == GpsDialect::ublox && (!ubx_.empty() || (byte == 0xB5 && !rx_in_line_))) {
    ubx_byte(byte, bad_rate);
    return;
  }
  if (byte == '$' && !bad_rate) {
    // A '$' always begins a new line, so a command cut short is forgotten without a record and
    // cannot spoil the next one.
    rx_line_ = "$";
    rx_in_line_ = true;
    rx_garbled_ = false;
    return;
  }
  if (!rx_in_line_) return;
  // One byte at the wrong speed marks the whole line, even if the rest arrives correctly.
  rx_garbled_ |= bad_rate;
  if (byte != '\n') {
    rx_line_.push_back(static_cast<char>(byte));
    // The rest of an overlong line is ignored up to the next '$', and no record is made of it.
    if (rx_line_.size() > kMaxCommandLine) rx_in_line_ = false;
    return;
  }
  rx_in_line_ = false;
  while (!rx_line_.empty() && rx_line_.back() == '\r') rx_line_.pop_back();
  // What counts is the time of the '\n', not of the '$'. Booting is checked before damage, so a
  // garbled line during boot is recorded as while_booting.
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

// UBX framing (u-blox receiver description): B5 62, class, id, 16-bit little-endian length,
// payload, CK_A CK_B (8-bit Fletcher over class to payload).
void GpsReceiver::ubx_byte(uint8_t byte, bool bad_rate) {
  constexpr size_t kMaxPayload = 512;
  if (ubx_.empty()) ubx_garbled_ = false;
  ubx_garbled_ |= bad_rate;
  ubx_.push_back(byte);
  if (ubx_.size() == 2 && byte != 0x62) {
    ubx_.clear();
    return;
  }
  // The length is known only after six bytes: two of sync, class, id and two of length.
  if (ubx_.size() < 6) return;
  size_t length = ubx_[4] | (ubx_[5] << 8);
  // A damaged length could claim up to 65535 bytes and swallow the commands that follow, so such a
  // frame is given up at its header.
  if (length > kMaxPayload) {
    ubx_.clear();
    return;
  }
  // A payload of 8 bytes makes a frame of 16.
  if (ubx_.size() == 6 + length + 2) {
    ubx_frame();
    ubx_.clear();
  }
}

void GpsReceiver::ubx_frame() {
  // The record starts at the class and runs through the checksum bytes, for example "UBX 06 16 08
  // 00" and so on.
  std::string text = "UBX";
  for (size_t i = 2; i < ubx_.size(); ++i) text += format(" %02X", ubx_[i]);
  auto record = [&](GpsCommandStatus status) {
    commands_.push_back({board_.now(), text, status});
    ++board_.counter(status == GpsCommandStatus::applied ? "gps.commands_applied"
                                                          : "gps.commands_ignored");
  };
  if (!booted()) return record(GpsCommandStatus::while_booting);
  if (ubx_garbled_) return record(GpsCommandStatus::garbled);
  uint8_t a = 0, b = 0;
  // Starts after the two sync bytes and stops before the two checksum bytes. Both sums wrap at 8
  // bits.
  for (size_t i = 2; i + 2 < ubx_.size(); ++i) {
    a = static_cast<uint8_t>(a + ubx_[i]);
    b = static_cast<uint8_t>(b + a);
  }
  if (a != ubx_[ubx_.size() - 2] || b != ubx_[ubx_.size() - 1])
    return record(GpsCommandStatus::bad_checksum);
  const uint8_t cls = ubx_[2], id = ubx_[3];
  // What is left without two bytes each of sync, class with id, length and checksum.
  const size_t length = ubx_.size() - 8;
  auto ack = [&](bool ok) {
    // Class 05 with id 01 accepts and id 00 refuses; the payload names the message being answered.
    // Accepting 06 16 gives the bytes B5 62 05 01 02 00 06 16 24 4D.
    std::vector<uint8_t> f = {0xB5, 0x62, 0x05, static_cast<uint8_t>(ok ? 0x01 : 0x00), 0x02, 0x00, cls, id};
    uint8_t ca = 0, cb = 0;
    for (size_t i = 2; i < f.size(); ++i) {
      ca = static_cast<uint8_t>(ca + f[i]);
      cb = static_cast<uint8_t>(cb + ca);
    }
    f.push_back(ca);
    f.push_back(cb);
    answer(std::string(f.begin(), f.end()));
  };
  // The one configuration message that has an effect: bit 0 of the first payload byte switches
  // SBAS. Other messages of class 06 are refused, and the remaining classes are recorded without
  // an answer.
  if (cls == 0x06 && id == 0x16 && length == 8) {
    sbas_ = (ubx_[6] & 1) != 0;
    ack(true);
    return record(GpsCommandStatus::applied);
  }
  if (cls == 0x06) ack(false);
  record(GpsCommandStatus::unknown);
}

void GpsReceiver::command(const std::string &line) {
  auto record = [&](GpsCommandStatus status) {
    commands_.push_back({board_.now(), line, status});
    ++board_.counter(status == GpsCommandStatus::applied ? "gps.commands_applied"
                                                          : "gps.commands_ignored");
  };
  // Stricter than for a recording: a command without a checksum is turned down as well. From here
  // on the line is known to end in "*hh".
  if (checksum_state(line) != 1) return record(GpsCommandStatus::bad_checksum);
  // Takes off the '$' in front and the three characters of "*hh".
  std::string body = line.substr(1, line.size() - 4);
  std::vector<std::string> f;
  // Empty fields are kept, and even an empty body gives one field, so f[0] can be read by all the
  // handlers.
  for (size_t pos = 0;;) {
    size_t comma = body.find(',', pos);
    f.push_back(body.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  auto number = [](const std::string &s, int max, int &out) {
    // Three digits at most, so out cannot overflow. Leading zeros are fine: "005" is 5.
    if (s.empty() || s.size() > 3) return false;
    out = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    return out <= max;
  };
  if (options_.dialect == GpsDialect::ublox)
    return record(command_ublox(f) ? GpsCommandStatus::applied : GpsCommandStatus::unknown);
  if (options_.dialect == GpsDialect::mtk)
    return record(command_mtk(f) ? GpsCommandStatus::applied : GpsCommandStatus::unknown);
  int msg, mode, rate, ck, enable;
  // PSRF103,02,00,05,01 makes message 2 go out every fifth epoch with a checksum. With mode 01 it
  // only asks for message 2 once; rate and checksum fields must still be valid but are not stored.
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

// PUBX,40,<msg>,<rddc>,<rus1>,<rus2>,<rusb>[,<rspi>,<reserved>]: the UART1 rate.
bool GpsReceiver::command_ublox(const std::vector<std::string> &f) {
  // Three leading fields and then four or six rates.
  if (f.size() != 7 && f.size() != 9) return false;
  if (f[0] != "PUBX" || f[1] != "40") return false;
  int rates[6] = {};
  for (size_t i = 3; i < f.size(); ++i)
    if (!decimal(f[i], 3, rates[i - 3]) || rates[i - 3] < 0 || rates[i - 3] > 255) return false;
  for (auto [name, type] : kUbloxMsgs) {
    if (f[2] != name) continue;
    // The second rate is the one for UART1, the port modelled here. PUBX,40,GLL,0,1,0,0 turns GLL
    // on, and a 0 in that place turns it off. Rates for other ports are checked and then ignored.
    if (type >= 0) rate_[type] = rates[1];
    return true;
  }
  return false;
}

// PMTK packets, each answered with PMTK001,<packet>,<flag>.
bool GpsReceiver::command_mtk(const std::vector<std::string> &f) {
  // "PMTK" and a packet number of three characters. Anything else returns without an answer.
  if (f[0].size() != 7 || f[0].rfind("PMTK", 0) != 0) return false;
  const std::string packet = f[0].substr(4);
  // The flag goes out in the answer: 0 for invalid fields, 1 for an unknown packet, 3 for success.
  // Only 3 counts as applied.
  int flag = 0;  // invalid fields
  int v = 0;
  if (packet == "314") {
    // A single -1 brings back the default rates.
    if (f.size() == 2 && f[1] == "-1") {
      for (int type : kModernOrder) rate_[type] = 1;
      rate_[nmea_msg::kZda] = 0;
      flag = 3;
    } else if (f.size() == 20) {
      int rates[19];
      bool ok = true;
      // All 19 fields are checked before the first is stored, so a packet with one bad field
      // changes nothing.
      for (int i = 0; i < 19 && ok; ++i) ok = decimal(f[i + 1], 1, rates[i]) && rates[i] >= 0 && rates[i] <= 5;
      if (ok) {
        for (int i = 0; i < 19; ++i)
          if (kMtkFieldType[i] >= 0) rate_[kMtkFieldType[i]] = rates[i];
        flag = 3;
      }
    }
  } else if (packet == "220") {
    if (f.size() == 2 && decimal(f[1], 5, v) && v >= 100 && v <= 10000) {
      // Any value in the range is accepted and acknowledged, but on_epoch works in whole seconds.
      fix_interval_ms_ = v;
      flag = 3;
    }
  } else if (packet == "313") {
    if (f.size() == 2 && decimal(f[1], 1, v) && v >= 0 && v <= 1) {
      mtk_sbas_search_ = v == 1;
      flag = 3;
    }
  } else if (packet == "301") {
    if (f.size() == 2 && decimal(f[1], 1, v) && v >= 0 && v <= 2) {
      mtk_dgps_mode_ = v;
      flag = 3;
    }
  } else {
    flag = 1;  // unknown packet
  }
  // Worked out again after each packet, because 313 and 301 can arrive in either order. PMTK313,1
  // followed by PMTK301,2 turns SBAS on; a later PMTK301,0 turns it off.
  sbas_ = mtk_sbas_search_ && mtk_dgps_mode_ == 2;
  // Failures are answered too. A good 314 packet gets PMTK001,314,3.
  answer(with_checksum("PMTK001," + packet + "," + std::to_string(flag)));
  return flag == 3;
}

}  // namespace sim
