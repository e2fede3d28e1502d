#include "sim/devices/adxl345.h"

#include <algorithm>
#include <cmath>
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

bool writable(uint8_t a) {
  return (a >= 0x1D && a <= 0x2A) || (a >= kBwRate && a <= kIntMap) || a == kDataFormat ||
         a == kFifoCtl;
}
}  // namespace

Adxl345::Adxl345(Board &board) : board_(board) {
  regs_[kDevId] = 0xE5;
  regs_[kBwRate] = 0x0A;
  board_.spi0().attach(this, kChipSelect);
  auto alive = alive_;
  board_.pins().on_change(kChipSelect, [this, alive](bool level) {
    if (*alive) on_chip_select(level);
  });
  update_int_pin();
}

Adxl345::~Adxl345() {
  *alive_ = false;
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
  accel_ = {x, y, z};
  reevaluate();
}

void Adxl345::free_fall(Cycles span) {
  if (!falling_) held_ = accel_;
  latch();
  falling_ = true;
  accel_ = {0.0, 0.0, 0.0};
  reevaluate();
  board_.cancel(fall_end_event_);
  auto alive = alive_;
  fall_end_event_ = board_.after(span, [this, alive] {
    if (!*alive) return;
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
}

bool Adxl345::below_threshold(const std::array<double, 3> &g) const {
  const double threshold = regs_[kThreshFf] * 0.0625;
  return std::fabs(g[0]) < threshold && std::fabs(g[1]) < threshold &&
         std::fabs(g[2]) < threshold;
}

// Brings the samples up to now: every sample since the last latch took accel_, which has
// not changed since then (setters latch before they change it).
void Adxl345::latch() {
  if (!measuring()) return;
  const uint64_t k = tick_index(board_.now());
  if (k <= latched_k_) return;
  if (unread_ || k - latched_k_ > 1) overrun_ = true;
  unread_ = true;
  sample_ = accel_;
  const uint64_t first_new = latched_k_ + 1;
  latched_k_ = k;
  if (!below_threshold(accel_)) {
    run_start_k_ = 0;
    return;
  }
  if (run_start_k_ == 0) run_start_k_ = first_new;
  // TIME_FF: 5 ms a count, measured over consecutive samples.
  const Cycles needed = regs_[kTimeFf] * ms(5);
  if ((k - run_start_k_) * period_ >= needed && (regs_[kIntEnable] & kFreeFall)) {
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
  if ((regs_[kIntEnable] & kFreeFall) && !free_fall_latched_ && below_threshold(accel_)) {
    const uint64_t k0 = run_start_k_ ? run_start_k_ : latched_k_ + 1;
    const Cycles needed = regs_[kTimeFf] * ms(5);
    const uint64_t n = (needed + period_ - 1) / period_;
    const uint64_t k = std::max(k0 + n, latched_k_ + 1);
    ff_event_ = board_.at(tick_time(k), [this, alive] {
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
  const double lsb_per_g = full_res ? 256.0 : 256.0 / (1u << range);
  const int bits = full_res ? 10 + static_cast<int>(range) : 10;
  // OFSx: two's complement, 15.6 mg a count, added to the output.
  const double offset_g = static_cast<int8_t>(regs_[0x1E + axis]) / 64.0;
  long c = std::lround((g + offset_g) * lsb_per_g);
  const long lo = -(1L << (bits - 1)), hi = (1L << (bits - 1)) - 1;
  c = std::clamp(c, lo, hi);
  if (format & 0x04) c *= 1L << (16 - bits);  // left-justified: MSB in bit 15
  return static_cast<int16_t>(c);
}

uint8_t Adxl345::data_byte(uint8_t address) const {
  const int axis = (address - kDataX0) / 2;
  const uint16_t v = static_cast<uint16_t>(counts(sample_[axis], axis));
  return (address - kDataX0) % 2 ? static_cast<uint8_t>(v >> 8) : static_cast<uint8_t>(v);
}

uint8_t Adxl345::int_source() const {
  return static_cast<uint8_t>((unread_ ? kDataReady : 0) | (free_fall_latched_ ? kFreeFall : 0) |
                              kWatermark | (overrun_ ? kOverrun : 0));
}

bool Adxl345::int1_level() const { return board_.pins().level(kInt1); }

void Adxl345::update_int_pin() {
  if (absent_) {
    board_.pins().drive(kInt1, this, Drive::Release);
    return;
  }
  const bool active = (int_source() & regs_[kIntEnable] & ~regs_[kIntMap]) != 0;
  const bool invert = regs_[kDataFormat] & 0x20;
  board_.pins().drive(kInt1, this, active != invert ? Drive::High : Drive::Low);
}

uint8_t Adxl345::read_register(uint8_t address) {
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
    const uint8_t v = data_byte(address);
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
  const bool was_measuring = measuring();
  const uint8_t old = regs_[address];
  regs_[address] = value;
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

uint8_t Adxl345::spi_exchange(uint8_t mosi, const SpiFrame &frame) {
  if (absent_ || !selected_) return 0xFF;
  if (recording_ && !frames_.empty()) frames_.back().push_back(mosi);
  const bool wrong_mode = frame.mode != 3;
  if ((wrong_mode || frame.clock_hz > kMaxClockHz || frame.lsb_first) && !wrong_mode_reported_) {
    wrong_mode_reported_ = true;
    board_.diag("ADXL345: SPI mode " + std::to_string(frame.mode) + (frame.lsb_first ? " LSB first" : "") +
                " at " + std::to_string(frame.clock_hz) + " Hz (needs mode 3, MSB first, <= 5 MHz)");
  }
  uint8_t in = mosi;
  if (wrong_mode) {
    // The device samples on the master's shifting edge: every bit arrives one bit late.
    in = static_cast<uint8_t>((mosi >> 1) | ((last_mosi_ & 1u) << 7));
    ++board_.counter("adxl345.wrong_mode_bytes");
  }
  last_mosi_ = mosi;

  uint8_t out = 0xFF;
  if (byte_index_ == 0) {
    reading_ = in & 0x80;
    multi_ = in & 0x40;
    address_ = in & 0x3F;
  } else if (byte_index_ == 1 || multi_) {
    if (reading_)
      out = read_register(address_);
    else
      write_register(address_, in);
    if (multi_) address_ = (address_ + 1) & 0x3F;
  }
  ++byte_index_;
  if (wrong_mode) out = static_cast<uint8_t>((out << 1) | 1u);
  return out;
}

}  // namespace sim
