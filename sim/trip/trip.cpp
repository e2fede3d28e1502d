#include "sim/trip/trip.h"

#include "sim/devices/sd_card.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace sim {

namespace {

namespace fs = std::filesystem;
using toml::Value;

// Files a trip names are read whole, so they must be regular files of a bounded size: a
// FIFO or a device named by mistake would block or never end.
constexpr std::uintmax_t kMaxTripFile = 64u << 20;

std::string read_text(const std::string &path, const std::string &what) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) throw TripError(what + ": cannot open '" + path + "' (no such file)");
  if (fs::file_size(path, ec) > kMaxTripFile) throw TripError(what + ": '" + path + "' is larger than 64 MiB");
  std::ifstream in(path, std::ios::binary);
  if (!in) throw TripError(what + ": cannot open '" + path + "'");
  std::ostringstream os;
  os << in.rdbuf();
  return os.str();
}

class Reader {
 public:
  Reader(const std::string &source) : source_(source) {}

  [[noreturn]] void fail(const Value &at, const std::string &what) const {
    throw TripError(source_ + ":" + std::to_string(at.line()) + ": " + what);
  }

  // Rejects keys a table does not know, so that a misspelt key is not silently ignored.
  void only(const Value &table, const std::string &name, std::initializer_list<const char *> keys) const {
    for (const auto &[k, v] : table.as_table()) {
      bool known = false;
      for (const char *key : keys) known = known || k == key;
      if (!known) {
        std::string list;
        for (const char *key : keys) list += std::string(list.empty() ? "" : ", ") + key;
        fail(v, "unknown key '" + k + "'" + (name.empty() ? "" : " in [" + name + "]") +
                    " (known: " + list + ")");
      }
    }
  }

  const Value *table(const Value &root, const char *key) const {
    const Value *v = root.find(key);
    if (v && !v->is_table()) fail(*v, std::string("'") + key + "' must be a table, not " + v->type_name());
    return v;
  }

  double number(const Value &v, const std::string &key) const {
    if (!v.is_number()) fail(v, "'" + key + "' must be a number, not " + v.type_name());
    double d = v.as_number();
    if (!std::isfinite(d)) fail(v, "'" + key + "' must be finite");
    return d;
  }

  double number_in(const Value &v, const std::string &key, double lo, double hi) const {
    double d = number(v, key);
    if (d < lo || d > hi) {
      std::ostringstream os;
      os << "'" << key << "' = " << d << " is outside " << lo << " .. " << hi;
      fail(v, os.str());
    }
    return d;
  }

  std::string string(const Value &v, const std::string &key) const {
    if (!v.is_string()) fail(v, "'" + key + "' must be a string, not " + v.type_name());
    return v.as_string();
  }

  double duration(const Value &v, const std::string &key) const {
    if (v.is_number()) {
      double d = number(v, key);
      if (d < 0) fail(v, "'" + key + "' must not be negative");
      return d;
    }
    if (v.is_string()) {
      try {
        return parse_duration(v.as_string(), key);
      } catch (const TripError &e) {
        fail(v, e.what());
      }
    }
    fail(v, "'" + key + "' must be seconds or a text like \"6h\", not " + v.type_name());
  }

 private:
  std::string source_;
};

std::string resolve(const std::string &base_dir, const std::string &path) {
  if (path.empty()) return path;
  fs::path p(path);
  if (p.is_absolute() || base_dir.empty()) return p.lexically_normal().string();
  return (fs::path(base_dir) / p).lexically_normal().string();
}

std::vector<std::string> split_csv_line(std::string_view line) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : line) {
    if (c == ',') {
      out.push_back(cur);
      cur.clear();
    } else if (c != '\r') {
      cur += c;
    }
  }
  out.push_back(cur);
  for (auto &f : out) {
    size_t a = f.find_first_not_of(" \t");
    size_t b = f.find_last_not_of(" \t");
    f = a == std::string::npos ? std::string() : f.substr(a, b - a + 1);
  }
  return out;
}

bool to_double(const std::string &s, double &out) {
  if (s.empty()) return false;
  char *end = nullptr;
  out = std::strtod(s.c_str(), &end);
  return *end == '\0' && std::isfinite(out);
}

struct Csv {
  std::vector<std::string> header;
  std::vector<std::pair<std::vector<std::string>, int>> rows;  // fields, line number
};

// A CSV with a header row; blank lines and lines starting with '#' are skipped.
Csv read_csv(std::string_view text, const std::string &source) {
  Csv csv;
  int line_no = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    ++line_no;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (line.empty() || line[0] == '#') continue;
    auto fields = split_csv_line(line);
    if (csv.header.empty()) {
      csv.header = fields;
      continue;
    }
    if (fields.size() != csv.header.size())
      throw TripError(source + ":" + std::to_string(line_no) + ": " + std::to_string(fields.size()) +
                      " fields, the header has " + std::to_string(csv.header.size()));
    csv.rows.emplace_back(std::move(fields), line_no);
  }
  if (csv.header.empty()) throw TripError(source + ": no header row");
  if (csv.rows.empty()) throw TripError(source + ": no data rows");
  return csv;
}

}  // namespace

double parse_duration(std::string_view text, const std::string &what) {
  auto bad = [&](const std::string &why) -> double {
    throw TripError("'" + what + "' = \"" + std::string(text) + "\": " + why +
                    " (write seconds, or a text like \"6h\", \"30m\", \"90s\", \"1h30m\", \"250ms\")");
  };
  std::string s;
  for (char c : text)
    if (c != ' ') s += c;
  if (s.empty()) return bad("empty");
  double total = 0;
  size_t i = 0;
  bool any = false;
  while (i < s.size()) {
    size_t start = i;
    while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '.')) ++i;
    if (i == start) return bad("expected a number");
    double n = 0;
    if (!to_double(s.substr(start, i - start), n)) return bad("bad number");
    size_t u = i;
    while (i < s.size() && std::isalpha(static_cast<unsigned char>(s[i]))) ++i;
    std::string unit = s.substr(u, i - u);
    double scale;
    if (unit == "h") scale = 3600;
    else if (unit == "m" || unit == "min") scale = 60;
    else if (unit == "s" || (unit.empty() && !any && i == s.size())) scale = 1;
    else if (unit == "ms") scale = 0.001;
    else if (unit == "d") scale = 86400;
    else return bad(unit.empty() ? "a unit is missing" : "unknown unit '" + unit + "'");
    total += n * scale;
    any = true;
  }
  return total;
}

const char *event_kind_name(EventKind k) {
  switch (k) {
    case EventKind::Usb: return "usb";
    case EventKind::FreeFall: return "free_fall";
    case EventKind::CardFault: return "card_fault";
    case EventKind::GpsNoise: return "gps_noise";
    case EventKind::PowerCut: return "power_cut";
  }
  return "?";
}

const char *card_fault_name(CardFault f) {
  switch (f) {
    case CardFault::WriteError: return "write_error";
    case CardFault::Absent: return "absent";
    case CardFault::NeverReady: return "never_ready";
    case CardFault::BusyForever: return "busy_forever";
    case CardFault::Refuse: return "refuse";
    case CardFault::PowerCutAfterWrites: return "power_cut_after_writes";
  }
  return "?";
}

std::vector<ProfileRow> parse_profile_csv(std::string_view text, const std::string &source,
                                          const SensorReading &defaults) {
  static const char *kColumns[] = {"t_s", "acceleration_x_g", "acceleration_y_g", "acceleration_z_g",
                                   "pressure_pa", "temperature_c", "humidity_pct", "battery_mv"};
  Csv csv = read_csv(text, source);
  std::vector<int> column_of;  // header position -> index in kColumns
  std::set<std::string> seen;
  for (const auto &h : csv.header) {
    int idx = -1;
    for (int i = 0; i < 8; ++i)
      if (h == kColumns[i]) idx = i;
    if (idx < 0) {
      std::string list;
      for (const char *c : kColumns) list += std::string(list.empty() ? "" : ", ") + c;
      throw TripError(source + ": unknown column '" + h + "' (known: " + list + ")");
    }
    if (!seen.insert(h).second) throw TripError(source + ": column '" + h + "' appears twice");
    column_of.push_back(idx);
  }
  if (!seen.count("t_s")) throw TripError(source + ": the header has no t_s column");
  std::vector<ProfileRow> rows;
  for (const auto &[f, line] : csv.rows) {
    std::string where = source + ":" + std::to_string(line) + ": ";
    ProfileRow r{0, defaults};
    for (size_t i = 0; i < f.size(); ++i) {
      double v;
      if (!to_double(f[i], v))
        throw TripError(where + "'" + f[i] + "' in column " + csv.header[i] + " is not a number");
      switch (column_of[i]) {
        case 0: r.t_s = v; break;
        case 1: r.reading.acceleration_g[0] = v; break;
        case 2: r.reading.acceleration_g[1] = v; break;
        case 3: r.reading.acceleration_g[2] = v; break;
        case 4: r.reading.pressure_pa = v; break;
        case 5: r.reading.temperature_c = v; break;
        case 6: r.reading.humidity_pct = v; break;
        case 7: r.reading.battery_mv = v; break;
      }
    }
    if (r.t_s < 0) throw TripError(where + "negative time");
    if (!rows.empty() && r.t_s <= rows.back().t_s) throw TripError(where + "times must increase");
    rows.push_back(r);
  }
  return rows;
}

std::vector<Waypoint> parse_waypoints_csv(std::string_view text, const std::string &source) {
  Csv csv = read_csv(text, source);
  if (csv.header != std::vector<std::string>{"t_s", "lat_deg", "lon_deg"})
    throw TripError(source + ": the header must be t_s,lat_deg,lon_deg");
  std::vector<Waypoint> out;
  for (const auto &[f, line] : csv.rows) {
    std::string where = source + ":" + std::to_string(line) + ": ";
    double t, lat, lon;
    if (!to_double(f[0], t) || !to_double(f[1], lat) || !to_double(f[2], lon))
      throw TripError(where + "expected t_s,lat_deg,lon_deg as numbers");
    if (lat < -90 || lat > 90 || lon < -180 || lon > 180) throw TripError(where + "latitude or longitude out of range");
    if (t < 0) throw TripError(where + "negative time");
    if (!out.empty() && t <= out.back().t_s) throw TripError(where + "times must increase");
    out.push_back({t, lat, lon});
  }
  return out;
}

SensorReading Trip::reading_at(double t) const {
  if (profile.empty()) return constants;
  if (t <= profile.front().t_s) return profile.front().reading;
  if (t >= profile.back().t_s) return profile.back().reading;
  auto it = std::upper_bound(profile.begin(), profile.end(), t,
                             [](double v, const ProfileRow &r) { return v < r.t_s; });
  const ProfileRow &b = *it;
  const ProfileRow &a = *(it - 1);
  double f = (t - a.t_s) / (b.t_s - a.t_s);
  auto mix = [f](double x, double y) { return x + (y - x) * f; };
  SensorReading r;
  for (int i = 0; i < 3; ++i) r.acceleration_g[i] = mix(a.reading.acceleration_g[i], b.reading.acceleration_g[i]);
  r.pressure_pa = mix(a.reading.pressure_pa, b.reading.pressure_pa);
  r.temperature_c = mix(a.reading.temperature_c, b.reading.temperature_c);
  r.humidity_pct = mix(a.reading.humidity_pct, b.reading.humidity_pct);
  r.battery_mv = mix(a.reading.battery_mv, b.reading.battery_mv);
  return r;
}

Trip Trip::load(const std::string &path) {
  std::string text = read_text(path, "trip");
  std::string base = fs::path(path).parent_path().string();
  return parse(text, path, base);
}

Trip Trip::parse(std::string_view text, const std::string &source, const std::string &base_dir) {
  Value root;
  try {
    root = toml::parse(text, source);
  } catch (const toml::Error &e) {
    throw TripError(e.what());
  }
  Reader rd(source);
  Trip trip;
  trip.source = source;
  trip.base_dir = base_dir;
  rd.only(root, "", {"duration", "seed", "card", "gps", "sensors", "events"});

  const Value *dur = root.find("duration");
  if (!dur) throw TripError(source + ": 'duration' is missing (seconds, or a text like \"6h\")");
  trip.duration_s = rd.duration(*dur, "duration");
  if (trip.duration_s <= 0) rd.fail(*dur, "'duration' must be longer than 0");
  if (trip.duration_s > 366.0 * 86400) rd.fail(*dur, "'duration' is longer than a year");
  if (const Value *seed = root.find("seed")) {
    if (!seed->is_integer() || seed->as_integer() < 0) rd.fail(*seed, "'seed' must be a non-negative integer");
    trip.seed = static_cast<uint64_t>(seed->as_integer());
  }

  if (const Value *card = rd.table(root, "card")) {
    rd.only(*card, "card", {"image", "size_mib", "kind"});
    if (const Value *v = card->find("kind")) {
      trip.card_kind = rd.string(*v, "card.kind");
      SdCardKind k{};
      if (!parse_sd_card_kind(trip.card_kind, k))
        rd.fail(*v, "unknown card kind '" + trip.card_kind + "' (known: sdsc-v1, sdsc-v2, sdhc, sdxc)");
    }
    if (const Value *v = card->find("image")) trip.card_image = resolve(base_dir, rd.string(*v, "card.image"));
    if (const Value *v = card->find("size_mib")) {
      if (!v->is_integer()) rd.fail(*v, "'card.size_mib' must be an integer");
      trip.card_size_mib = static_cast<uint32_t>(rd.number_in(*v, "card.size_mib", 1, 2048));
    }
  }

  if (const Value *gps = rd.table(root, "gps")) {
    rd.only(*gps, "gps", {"nmea", "waypoints", "fix_after_s"});
    const Value *nmea = gps->find("nmea");
    const Value *wp = gps->find("waypoints");
    if (nmea && wp) rd.fail(*wp, "[gps] takes 'nmea' or 'waypoints', not both");
    if (nmea) {
      trip.nmea_path = resolve(base_dir, rd.string(*nmea, "gps.nmea"));
      std::error_code ec;
      if (!fs::is_regular_file(trip.nmea_path, ec))
        rd.fail(*nmea, "gps.nmea: cannot open '" + trip.nmea_path + "' (no such file)");
      if (fs::file_size(trip.nmea_path, ec) > kMaxTripFile)
        rd.fail(*nmea, "gps.nmea: '" + trip.nmea_path + "' is larger than 64 MiB");
    }
    if (wp) {
      if (wp->is_string()) {
        std::string path = resolve(base_dir, wp->as_string());
        trip.waypoints = parse_waypoints_csv(read_text(path, "gps.waypoints"), path);
      } else if (wp->is_array()) {
        for (const Value &p : wp->as_array()) {
          if (!p.is_array() || p.as_array().size() != 3)
            rd.fail(p, "each waypoint is [t_s, lat_deg, lon_deg]");
          const auto &a = p.as_array();
          Waypoint w{rd.number(a[0], "waypoint time"), rd.number_in(a[1], "waypoint latitude", -90, 90),
                     rd.number_in(a[2], "waypoint longitude", -180, 180)};
          if (!trip.waypoints.empty() && w.t_s <= trip.waypoints.back().t_s)
            rd.fail(p, "waypoint times must increase");
          if (w.t_s < 0) rd.fail(p, "waypoint time must not be negative");
          trip.waypoints.push_back(w);
        }
        if (trip.waypoints.empty()) rd.fail(*wp, "'waypoints' is empty");
      } else {
        rd.fail(*wp, "'gps.waypoints' must be a CSV file name or an array of [t_s, lat_deg, lon_deg]");
      }
    }
    if (const Value *v = gps->find("fix_after_s")) trip.fix_after_s = rd.duration(*v, "gps.fix_after_s");
  }

  if (const Value *sensors = rd.table(root, "sensors")) {
    rd.only(*sensors, "sensors",
            {"acceleration_g", "pressure_pa", "temperature_c", "humidity_pct", "battery_mv", "profile"});
    SensorReading &c = trip.constants;
    if (const Value *v = sensors->find("acceleration_g")) {
      if (!v->is_array() || v->as_array().size() != 3) rd.fail(*v, "'acceleration_g' is three numbers [x, y, z]");
      for (int i = 0; i < 3; ++i) c.acceleration_g[i] = rd.number_in(v->as_array()[i], "acceleration_g", -16, 16);
    }
    if (const Value *v = sensors->find("pressure_pa")) c.pressure_pa = rd.number_in(*v, "pressure_pa", 0, 131071.75);
    if (const Value *v = sensors->find("temperature_c")) c.temperature_c = rd.number_in(*v, "temperature_c", -40, 85);
    if (const Value *v = sensors->find("humidity_pct")) c.humidity_pct = rd.number_in(*v, "humidity_pct", 0, 100);
    if (const Value *v = sensors->find("battery_mv")) c.battery_mv = rd.number_in(*v, "battery_mv", 0, 6600);
    if (const Value *v = sensors->find("profile")) {
      trip.profile_path = resolve(base_dir, rd.string(*v, "sensors.profile"));
      trip.profile = parse_profile_csv(read_text(trip.profile_path, "sensors.profile"), trip.profile_path, c);
    }
  }

  if (const Value *events = root.find("events")) {
    if (!events->is_array()) rd.fail(*events, "'events' must be an array of tables ([[events]])");
    for (const Value &e : events->as_array()) {
      if (!e.is_table()) rd.fail(e, "each event is a table ([[events]])");
      TripEvent ev;
      ev.line = e.line();
      const Value *kind = e.find("kind");
      if (!kind) rd.fail(e, "event without 'kind' (usb, free_fall, card_fault, gps_noise, power_cut)");
      std::string k = rd.string(*kind, "kind");
      const Value *at = e.find("at");
      if (!at) rd.fail(e, "event '" + k + "' without 'at'");
      ev.at_s = rd.duration(*at, "at");
      if (ev.at_s > trip.duration_s) rd.fail(*at, "event '" + k + "' at " + std::to_string(ev.at_s) +
                                                      " s is after the end of the trip");
      auto need_duration = [&](bool required) {
        const Value *d = e.find("duration");
        if (!d) {
          if (required) rd.fail(e, "event '" + k + "' needs a 'duration'");
          return;
        }
        ev.duration_s = rd.duration(*d, "duration");
      };
      if (k == "usb") {
        rd.only(e, "events", {"at", "kind", "duration"});
        ev.kind = EventKind::Usb;
        need_duration(true);
        if (ev.duration_s <= 0) rd.fail(e, "a usb event needs a duration above 0");
      } else if (k == "free_fall") {
        rd.only(e, "events", {"at", "kind", "duration"});
        ev.kind = EventKind::FreeFall;
        need_duration(true);
        if (ev.duration_s <= 0 || ev.duration_s > 60) rd.fail(e, "a free fall lasts more than 0 and at most 60 s");
      } else if (k == "power_cut") {
        rd.only(e, "events", {"at", "kind", "duration"});
        ev.kind = EventKind::PowerCut;
        need_duration(true);
      } else if (k == "gps_noise") {
        rd.only(e, "events", {"at", "kind", "duration", "flip_rate", "drop_rate", "insert_rate"});
        ev.kind = EventKind::GpsNoise;
        need_duration(true);
        if (const Value *v = e.find("flip_rate")) ev.flip_rate = rd.number_in(*v, "flip_rate", 0, 1);
        if (const Value *v = e.find("drop_rate")) ev.drop_rate = rd.number_in(*v, "drop_rate", 0, 1);
        if (const Value *v = e.find("insert_rate")) ev.insert_rate = rd.number_in(*v, "insert_rate", 0, 1);
        if (ev.flip_rate == 0 && ev.drop_rate == 0 && ev.insert_rate == 0) ev.flip_rate = 0.01;
      } else if (k == "card_fault") {
        rd.only(e, "events", {"at", "kind", "duration", "fault", "count"});
        ev.kind = EventKind::CardFault;
        need_duration(false);
        std::string f = "write_error";
        if (const Value *v = e.find("fault")) f = rd.string(*v, "fault");
        static const CardFault all[] = {CardFault::WriteError, CardFault::Absent, CardFault::NeverReady,
                                        CardFault::BusyForever, CardFault::Refuse,
                                        CardFault::PowerCutAfterWrites};
        bool found = false;
        std::string list;
        for (CardFault c : all) {
          list += std::string(list.empty() ? "" : ", ") + card_fault_name(c);
          if (f == card_fault_name(c)) {
            ev.fault = c;
            found = true;
          }
        }
        if (!found) rd.fail(*e.find("fault"), "unknown card fault '" + f + "' (known: " + list + ")");
        if (const Value *v = e.find("count")) {
          if (!v->is_integer() || v->as_integer() < 0) rd.fail(*v, "'count' must be a non-negative integer");
          ev.count = static_cast<uint64_t>(v->as_integer());
        }
      } else {
        rd.fail(*kind, "unknown event kind '" + k + "' (known: usb, free_fall, card_fault, gps_noise, power_cut)");
      }
      trip.events.push_back(ev);
    }
    std::stable_sort(trip.events.begin(), trip.events.end(),
                     [](const TripEvent &a, const TripEvent &b) { return a.at_s < b.at_s; });
  }
  return trip;
}

}  // namespace sim
