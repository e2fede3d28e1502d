#include "sim/devices/adxl345.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "sim/board.h"
#include "sim/chip/spi0.h"
#include "sim/pins.h"

namespace sim {

namespace {
constexpr uint8_t kDevId = 0x00;
constexpr uint8_t kThreshFf = 0x28;
constexpr uint8_t kTimeFf = 0x29;
constexpr uint8_t kActTapStatus = 0x2B;
constexpr uint8_t kBwRate = 0x2C;
constexpr uint8_t kPowerCtl = 0x2D;
constexpr uint8_t kIntEnable = 0x2E;
constexpr uint8_t kIntMap = 0x2F;
constexpr uint8_t kIntSource = 0x30;
constexpr uint8_t kDataFormat = 0x31;
constexpr uint8_t kDataX0 = 0x32;
constexpr uint8_t kDataZ1 = 0x37;
constexpr uint8_t kFifoCtl = 0x38;
constexpr uint8_t kFifoStatus = 0x39;

constexpr uint8_t kDataReady = 0x80;
constexpr uint8_t kFreeFall = 0x04;
constexpr uint8_t kWatermark = 0x02;
constexpr uint8_t kOverrun = 0x01;

constexpr Cycles kTurnOn = us(1100);       // first sample: 1.1 ms + 1/ODR
constexpr uint32_t kMaxClockHz = 5'000'000;
constexpr uint64_t kNoiseDevice = 0xAD345;  // names this device's noise streams

// std::lround: to nearest, halves away from zero. The fraction of a double below 2^52 is
// exact, so this gives lround's value without its call; the rest goes to lround itself.
long round_half_away(double x) {
  if (!(std::fabs(x) < 0x1p52)) return std::lround(x);
  long t = static_cast<long>(x);
  const double f = x - static_cast<double>(t);
  if (f >= 0.5) ++t;
  else if (f <= -0.5) --t;
  return t;
}

bool writable(uint8_t a) {
  return (a >= 0x1D && a <= 0x2A) || (a >= kBwRate && a <= kIntMap) || a == kDataFormat ||
         a == kFifoCtl;
}
}  // namespace

// Most calls come before the next sample's instant: nothing to take, no call, no division.
inline void Adxl345::latch() {
  if (measuring() && board_.now() >= tick_time(latched_k_ + 1)) latch_due();
}

Adxl345::Adxl345(Board &board) : board_(board) {
  regs_[kDevId] = 0xE5;
  regs_[kBwRate] = 0x0A;
  rekey();
  board_.spi0().attach(this, kChipSelect);
  // A plain listener, silenced in the destructor.
  board_.pins().on_change(
      kChipSelect, [](void *a, bool level) { static_cast<Adxl345 *>(a)->on_chip_select(level); }, this);
  update_int_pin();
}

Adxl345::~Adxl345() {
  *alive_ = false;
  board_.pins().off_change(kChipSelect, this);
  board_.cancel(ff_event_);
  board_.cancel(sample_event_);
  board_.cancel(fall_end_event_);
  board_.spi0().detach(this);
  board_.pins().drive(kInt1, this, Drive::Release);
}

void Adxl345::set_acceleration(double x, double y, double z) {
  if (falling_) {
    held_ = {x, y, z};
    return;
  }
  latch();
  const std::array<double, 3> a{x, y, z};
  if (std::memcmp(&a, &accel_, sizeof a) != 0) settle();  // the trip sets the same one often
  accel_ = a;
  reevaluate();
}

void Adxl345::set_vibration_g(double x, double y, double z) {
  latch();
  const std::array<double, 3> v{std::fabs(x), std::fabs(y), std::fabs(z)};
  if (std::memcmp(&v, &vibration_, sizeof v) != 0) settle();  // as with the acceleration
  vibration_ = v;
  reevaluate();
}

void Adxl345::set_noise(bool on, uint64_t seed) {
  latch();
  settle();
  noise_ = SensorNoise(on, seed);
  rekey();
  update_rms();
  // The part's 0 g offsets: typical spread as one sigma, clipped at the data sheet's limits.
  static constexpr double kTypical[3] = {0.040, 0.040, 0.080}, kLimit[3] = {0.150, 0.150, 0.250};
  const uint64_t s = SensorNoise::stream(kNoiseDevice, 3);
  for (int i = 0; i < 3; ++i)
    offset_g_[i] = std::clamp(kTypical[i] * noise_.gaussian(s, i), -kLimit[i], kLimit[i]);
  reevaluate();
}

void Adxl345::update_rms() {
  for (int axis = 0; axis < 3; ++axis) {
    if (!noise_.on()) {
      rms_g_[axis] = 0.0;
      continue;
    }
    // Data sheet, noise performance: at 100 Hz and below in normal power 0.75 LSB rms (X, Y)
    // and 1.1 LSB rms (Z) of 3.9 mg; x sqrt(2) per doubling of the rate above 100 Hz; in
    // low-power mode 1.8 and 2.6 LSB rms at every rate.
    const unsigned rate = regs_[kBwRate] & 0x0F;
    const bool low_power = regs_[kBwRate] & 0x10;
    double lsb = axis == 2 ? 1.1 : 0.75;
    if (low_power)
      lsb = axis == 2 ? 2.6 : 1.8;
    else if (rate > 0x0A)
      lsb *= std::sqrt(static_cast<double>(1u << (rate - 0x0A)));
    rms_g_[axis] = lsb / 256.0;
  }
}

void Adxl345::rekey() {
  // Vibration is the trip's, not the part's: it needs no noise to be on.
  const SensorNoise shake(true, noise_.seed());
  for (int i = 0; i < 3; ++i) {
    noise_key_[i] = noise_.key(SensorNoise::stream(kNoiseDevice, i, run_));
    shake_key_[i] = shake.key(SensorNoise::stream(kNoiseDevice, 4 + i, run_));
  }
}

void Adxl345::free_fall(Cycles span) {
  if (!falling_) held_ = accel_;
  latch();
  settle();
  falling_ = true;
  accel_ = {0.0, 0.0, 0.0};
  reevaluate();
  board_.cancel(fall_end_event_);
  auto alive = alive_;
  fall_end_event_ = board_.after(span, [this, alive] {
    if (!*alive) return;
    latch();  // the samples of the fall, without vibration
    settle();
    falling_ = false;
    set_acceleration(held_[0], held_[1], held_[2]);
  });
}

Cycles Adxl345::period() const {
  const unsigned rate = regs_[kBwRate] & 0x0F;
  // ODR = 3200 Hz / 2^(15 - rate)
  return static_cast<Cycles>(kPclkHz) * (Cycles{1} << (15 - rate)) / 3200;
}

uint64_t Adxl345::tick_index(Cycles t) const {
  if (!measuring() || t < origin_) return latched_k_;
  return std::max<uint64_t>(latched_k_, (t - origin_) / period_);
}

void Adxl345::restart_grid() {
  period_ = period();
  latched_k_ = 0;
  run_start_k_ = 0;
  ++run_;
  rekey();
}

bool Adxl345::below_threshold(const std::array<double, 3> &g) const {
  const double threshold = regs_[kThreshFf] * 0.0625;
  return std::fabs(g[0]) < threshold && std::fabs(g[1]) < threshold &&
         std::fabs(g[2]) < threshold;
}

// Sample k as the part measures it: the acceleration set since the last latch, the part's
// offset, vibration and noise of that very sample.
double Adxl345::measured_axis(uint64_t k, int i) const {
  double g = accel_[i];
  if (!noise_.on() && !(vibration_[0] || vibration_[1] || vibration_[2])) return g;
  g += offset_g_[i];
  if (!falling_ && vibration_[i] > 0) {
    // Vibration is the trip's, not the part's: it needs no noise to be on.
    const SensorNoise shake(true, noise_.seed());
    g += vibration_[i] * shake.gaussian_keyed(shake_key_[i], k);
  }
  g += rms_g_[i] * noise_.gaussian_keyed(noise_key_[i], k);
  return g;
}

std::array<double, 3> Adxl345::measured(uint64_t k) const {
  return {measured_axis(k, 0), measured_axis(k, 1), measured_axis(k, 2)};
}

// An axis of the held sample, measured now if no read has needed it yet.
double Adxl345::frame_axis(int axis) {
  const uint8_t bit = static_cast<uint8_t>(1u << axis);
  if (frame_pending_ & bit) {
    if (frame_k_ == sample_k_) {  // still the last sample: measure it there, once
      if (sample_pending_ & bit) sample_[axis] = measured_axis(sample_k_, axis);
      sample_pending_ &= static_cast<uint8_t>(~bit);
      frame_sample_[axis] = sample_[axis];
    } else {
      frame_sample_[axis] = measured_axis(frame_k_, axis);
    }
    frame_pending_ &= static_cast<uint8_t>(~bit);
  }
  return frame_sample_[axis];
}

// Measures every pending axis: called before an input of measured() changes.
void Adxl345::settle() {
  for (int axis = 0; axis < 3; ++axis) frame_axis(axis);
  for (int axis = 0; axis < 3; ++axis)
    if (sample_pending_ & (1u << axis)) sample_[axis] = measured_axis(sample_k_, axis);
  sample_pending_ = 0;
  can_be_below_ = -1;
}

// How far vibration and noise can take an axis from its acceleration and offset.
double Adxl345::deviation_bound(int axis) const {
  return SensorNoise::kClip * ((falling_ ? 0.0 : vibration_[axis]) + noise_rms_g(axis)) + 1e-9;
}

bool Adxl345::can_be_below() const {
  if (can_be_below_ >= 0) return can_be_below_;
  const double threshold = regs_[kThreshFf] * 0.0625;
  can_be_below_ = 1;
  for (int i = 0; i < 3; ++i)
    if (std::fabs(accel_[i] + offset_g_[i]) - deviation_bound(i) >= threshold) can_be_below_ = 0;
  return can_be_below_;
}

bool Adxl345::always_below() const {
  const double threshold = regs_[kThreshFf] * 0.0625;
  for (int i = 0; i < 3; ++i)
    if (std::fabs(accel_[i] + offset_g_[i]) + deviation_bound(i) >= threshold) return false;
  return true;
}

// TIME_FF (5 ms a count) in samples: the condition must hold from its first sample to one
// this many samples later.
uint64_t Adxl345::samples_to_latch() const {
  const Cycles needed = regs_[kTimeFf] * ms(5);
  return (needed + period_ - 1) / period_;
}

// The free-fall condition over samples from..to, from `run` (the first sample of a run below
// the threshold that sample from - 1 belongs to; 0: none), which it leaves as it stands at
// `to`. Returns the first sample at which the run has lasted TIME_FF (0: none). A run that
// latches spans n + 1 samples and so holds a multiple of n + 1: where no run is going, only
// those samples are looked at, and a neighbour only around one that is below.
uint64_t Adxl345::walk(uint64_t from, uint64_t to, uint64_t &run) const {
  if (from > to) return 0;
  if (!can_be_below()) {
    run = 0;
    return 0;
  }
  const uint64_t n = samples_to_latch();
  if (always_below()) {
    if (run == 0) run = from;
    const uint64_t hit = std::max(from, run + n);
    return hit <= to ? hit : 0;
  }
  const uint64_t span = n + 1;
  uint64_t hit = 0;
  uint64_t j = from;
  while (j <= to) {
    if (run != 0) {
      if (below_at(j)) {
        if (!hit && j - run >= n) hit = j;
      } else {
        run = 0;
      }
      ++j;
      continue;
    }
    uint64_t c = (j + span - 1) / span * span;
    while (c <= to && !below_at(c)) c += span;
    if (c > to) {
      // No run that latches; one may still be going at `to`.
      const uint64_t floor_c = std::max(j, to / span * span);
      uint64_t s = to + 1;
      while (s > floor_c && below_at(s - 1)) --s;
      if (s <= to) run = s;
      return hit;
    }
    uint64_t s = c;
    while (s > j && below_at(s - 1)) --s;
    run = s;
    if (!hit && c - s >= n) hit = s + n;
    j = c + 1;
  }
  return hit;
}

// Brings the samples up to now: every sample since the last latch took accel_ (and the
// vibration and noise settings), which have not changed since then (setters latch first).
void Adxl345::latch_due() {
  const uint64_t k = tick_index(board_.now());
  if (k <= latched_k_) return;
  if (unread_ || k - latched_k_ > 1) overrun_ = true;
  unread_ = true;
  sample_k_ = k;
  sample_pending_ = 7;
  out_valid_ = 0;
  const uint64_t first_new = latched_k_ + 1;
  latched_k_ = k;
  if (walk(first_new, k, run_start_k_) && (regs_[kIntEnable] & kFreeFall)) {
    if (!free_fall_latched_) ++free_falls_;
    free_fall_latched_ = true;
  }
}

void Adxl345::reevaluate() {
  latch();
  update_int_pin();
  schedule_events();
}

void Adxl345::schedule_events() {
  board_.cancel(ff_event_);
  board_.cancel(sample_event_);
  ff_event_ = sample_event_ = 0;
  if (!measuring() || absent_) return;
  auto alive = alive_;
  if ((regs_[kIntEnable] & kFreeFall) && !free_fall_latched_ && can_be_below()) {
    // The next sample at which a fall would latch, looked for over a stretch of samples;
    // if none, a look again at its end.
    const uint64_t horizon = std::max<uint64_t>(1000, 4 * (samples_to_latch() + 1));
    uint64_t run = run_start_k_;
    const uint64_t hit = walk(latched_k_ + 1, latched_k_ + horizon, run);
    ff_event_ = board_.at(tick_time(hit ? hit : latched_k_ + horizon), [this, alive] {
      if (*alive) reevaluate();
    });
  }
  if (regs_[kIntEnable] & (kDataReady | kOverrun)) {
    sample_event_ = board_.at(tick_time(latched_k_ + 1), [this, alive] {
      if (*alive) reevaluate();
    });
  }
}

int16_t Adxl345::counts(double g, int axis) const {
  const uint8_t format = regs_[kDataFormat];
  const unsigned range = format & 3;  // +-2, 4, 8, 16 g
  const bool full_res = format & 0x08;
  // OFSx: two's complement, 15.6 mg a count, added to the output.
  const double offset_g = static_cast<int8_t>(regs_[0x1E + axis]) / 64.0;
  // The full-resolution reading, 256 LSB/g; 10-bit mode drops its low `range` bits.
  long c = std::clamp(round_half_away((g + offset_g) * 256.0), -4096L, 4095L);
  int bits = 10 + static_cast<int>(range);
  if (!full_res) {
    c >>= range;  // arithmetic: toward minus infinity
    bits = 10;
  }
  const long lo = -(1L << (bits - 1)), hi = (1L << (bits - 1)) - 1;
  c = std::clamp(c, lo, hi);
  if (format & 0x04) c *= 1L << (16 - bits);  // left-justified: MSB in bit 15
  return static_cast<int16_t>(c);
}

// The output of an axis of the last sample, worked out once (out_valid_): the firmware reads
// each axis's high byte twice around its low byte, each in a frame of its own.
uint16_t Adxl345::sample_output(int axis) {
  const uint8_t bit = static_cast<uint8_t>(1u << axis);
  if (sample_pending_ & bit) sample_[axis] = measured_axis(sample_k_, axis);
  sample_pending_ &= static_cast<uint8_t>(~bit);
  out_[axis] = static_cast<uint16_t>(counts(sample_[axis], axis));
  out_valid_ |= bit;
  return out_[axis];
}

// The output of an axis of the sample a multiple-byte read holds: while that is the last
// sample, frame_axis would only return sample_[axis] again.
uint16_t Adxl345::output(int axis) {
  const uint8_t bit = static_cast<uint8_t>(1u << axis);
  const bool last = frame_k_ == sample_k_;
  if (last && (out_valid_ & bit)) return out_[axis];
  const uint16_t v = static_cast<uint16_t>(counts(frame_axis(axis), axis));
  if (last) {
    out_[axis] = v;
    out_valid_ |= bit;
  }
  return v;
}

uint8_t Adxl345::int_source() const {
  return static_cast<uint8_t>((unread_ ? kDataReady : 0) | (free_fall_latched_ ? kFreeFall : 0) |
                              kWatermark | (overrun_ ? kOverrun : 0));
}

bool Adxl345::int1_level() const { return board_.pins().level(kInt1); }

// Redrawn after every data read; the same drive of an uncontested pin does nothing, and that
// test stays inline.
[[gnu::always_inline]] inline void Adxl345::update_int_pin() {
  Drive d = Drive::Release;
  if (!absent_) {
    const bool active = (int_source() & regs_[kIntEnable] & ~regs_[kIntMap]) != 0;
    const bool invert = regs_[kDataFormat] & 0x20;
    d = active != invert ? Drive::High : Drive::Low;
  }
  if (int1_drawn_ && d == int1_drive_ && !board_.pins().contested(kInt1)) return;
  draw_int1(d);
}

void Adxl345::draw_int1(Drive d) {
  int1_drawn_ = true;
  int1_drive_ = d;
  board_.pins().drive(kInt1, this, d);
}

uint8_t Adxl345::read_register(uint8_t address, int index) {
  latch();
  if (address == kIntSource) {
    const uint8_t v = int_source();
    // Reading INT_SOURCE clears the event bits; DATA_READY, WATERMARK and OVERRUN follow
    // the data instead.
    free_fall_latched_ = false;
    update_int_pin();
    schedule_events();
    return v;
  }
  if (address >= kDataX0 && address <= kDataZ1) {
    const int axis = (address - kDataX0) / 2;
    uint16_t out;
    if (!multi_) {
      out = out_valid_ & (1u << axis) ? out_[axis] : sample_output(axis);
    } else {
      // A multiple-byte read holds the sample it began with.
      if (index == 1) {
        frame_sample_ = sample_;
        frame_k_ = sample_k_;
        frame_pending_ = sample_pending_;
      }
      out = output(axis);
    }
    const uint8_t v = (address - kDataX0) % 2 ? static_cast<uint8_t>(out >> 8) : static_cast<uint8_t>(out);
    unread_ = false;
    overrun_ = false;
    update_int_pin();
    return v;
  }
  if (address == kFifoStatus || address == kActTapStatus) return 0;
  return regs_[address];
}

void Adxl345::write_register(uint8_t address, uint8_t value) {
  if (!writable(address)) return;
  latch();
  settle();
  out_valid_ = 0;  // DATA_FORMAT and OFSx shape the output
  const bool was_measuring = measuring();
  const uint8_t old = regs_[address];
  regs_[address] = value;
  if (address == kBwRate) update_rms();
  if (address == kPowerCtl && !was_measuring && measuring()) {
    restart_grid();
    origin_ = board_.now() + kTurnOn;
  } else if (address == kBwRate && measuring() && (old & 0x0F) != (value & 0x0F)) {
    restart_grid();
    origin_ = board_.now();
  }
  update_int_pin();
  schedule_events();
}

void Adxl345::on_chip_select(bool level) {
  selected_ = !level;
  if (!selected_) return;
  byte_index_ = 0;
  wrong_mode_reported_ = false;
  if (recording_) frames_.emplace_back();
}

// Out of the exchange's way (it runs for every byte of every frame).
void Adxl345::report_frame(const SpiFrame &frame) {
  wrong_mode_reported_ = true;
  board_.diag("ADXL345: SPI mode " + std::to_string(frame.mode) + (frame.lsb_first ? " LSB first" : "") +
              " at " + std::to_string(frame.clock_hz) + " Hz (needs mode 3, MSB first, <= 5 MHz)");
}

void Adxl345::count_wrong_mode_byte() { ++board_.counter("adxl345.wrong_mode_bytes"); }

void Adxl345::record(uint8_t mosi) {
  if (!frames_.empty()) frames_.back().push_back(mosi);
}

// The byte `in` as the device took it; its reply. The frame's position moves on before the
// register's call, so that the call ends the byte.
[[gnu::always_inline]] inline uint8_t Adxl345::take(uint8_t in) {
  const int index = byte_index_++;
  if (index == 0) {
    reading_ = in & 0x80;
    multi_ = in & 0x40;
    address_ = in & 0x3F;
    return 0xFF;
  }
  if (index != 1 && !multi_) return 0xFF;
  const uint8_t address = address_;
  if (multi_) address_ = (address_ + 1) & 0x3F;
  if (reading_) return read_register(address, index);
  return take_write(address, in);
}

uint8_t Adxl345::take_write(uint8_t address, uint8_t value) {
  write_register(address, value);
  return 0xFF;  // MISO floats while the master writes
}

// The common byte, a frame of the mode and clock the device takes, not recorded, has no
// call but the register's, at its end.
uint8_t Adxl345::spi_exchange(uint8_t mosi, const SpiFrame &frame) {
  if (absent_ || !selected_) return 0xFF;
  if (recording_ || frame.mode != 3 || frame.clock_hz > kMaxClockHz || frame.lsb_first) [[unlikely]]
    return exchange_checked(mosi, frame);
  last_mosi_ = mosi;
  return take(mosi);
}

uint8_t Adxl345::exchange_checked(uint8_t mosi, const SpiFrame &frame) {
  if (recording_) record(mosi);
  const bool wrong_mode = frame.mode != 3;
  if ((wrong_mode || frame.clock_hz > kMaxClockHz || frame.lsb_first) && !wrong_mode_reported_)
    report_frame(frame);
  if (wrong_mode) [[unlikely]] return wrong_mode_exchange(mosi);
  last_mosi_ = mosi;
  return take(mosi);
}

// The device samples on the master's shifting edge: every bit arrives one bit late, and
// the master takes its reply a bit shifted.
uint8_t Adxl345::wrong_mode_exchange(uint8_t mosi) {
  const uint8_t in = static_cast<uint8_t>((mosi >> 1) | ((last_mosi_ & 1u) << 7));
  count_wrong_mode_byte();
  last_mosi_ = mosi;
  return static_cast<uint8_t>((take(in) << 1) | 1u);
}

}  // namespace sim
