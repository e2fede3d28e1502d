#include "sim/devices/sht15.h"

#include <algorithm>
#include <cmath>

#include "sim/board.h"
#include "sim/pins.h"

namespace sim {

namespace {
constexpr uint8_t kMeasureTemperature = 0x03;
constexpr uint8_t kMeasureHumidity = 0x05;
constexpr uint8_t kReadStatus = 0x07;
constexpr uint8_t kWriteStatus = 0x06;
constexpr uint8_t kSoftReset = 0x1E;
constexpr uint64_t kNoiseDevice = 0x5415;  // names this device's noise streams

// Temperature: T = d1 + d2 * raw; d1 at VDD 3 V.
constexpr double kD1 = -39.6;
// Humidity linearisation, 12-bit and 8-bit.
constexpr double kC1 = -4.0, kC2_12 = 0.0405, kC3_12 = -2.8e-6, kC2_8 = 0.648, kC3_8 = -7.2e-4;

long inverse_humidity(double rh, double c2, double c3, long max_raw) {
  // c3 raw^2 + c2 raw + (c1 - rh) = 0, the smaller root; past the vertex the top of the curve.
  const double c = kC1 - rh;
  const double disc = c2 * c2 - 4.0 * c3 * c;
  const double raw = disc <= 0 ? -c2 / (2.0 * c3) : (-c2 + std::sqrt(disc)) / (2.0 * c3);
  return std::clamp(std::lround(raw), 0L, max_raw);
}
}  // namespace

Sht15::Sht15(Board &board) : board_(board) {
  ready_at_ = board_.now() + kPowerUp;
  board_.pins().set_default(kData, true);  // the board's pull-up
  // Plain listeners, silenced in the destructor: the clock's comes at every SCK edge.
  board_.pins().on_change(kSck, [](void *s, bool level) { static_cast<Sht15 *>(s)->on_sck(level); }, this);
  board_.pins().on_change(kData, [](void *s, bool level) { static_cast<Sht15 *>(s)->on_data(level); }, this);
}

Sht15::~Sht15() {
  *alive_ = false;
  board_.pins().off_change(kSck, this);
  board_.pins().off_change(kData, this);
  board_.cancel(measure_event_);
  cancel_drive();
  board_.pins().drive(kData, this, Drive::Release);
}

uint8_t Sht15::reverse_bits(uint8_t b) {
  uint8_t r = 0;
  for (int i = 0; i < 8; ++i) r = static_cast<uint8_t>((r << 1) | ((b >> i) & 1u));
  return r;
}

uint8_t Sht15::crc8(uint8_t init, const uint8_t *bytes, int n) {
  uint8_t crc = init;
  for (int i = 0; i < n; ++i) {
    for (int bit = 7; bit >= 0; --bit) {
      const bool in = (bytes[i] >> bit) & 1u;
      const bool top = crc & 0x80u;
      crc = static_cast<uint8_t>(crc << 1);
      if (in != top) crc ^= 0x31u;
    }
  }
  return crc;
}

uint16_t Sht15::raw_temperature() const { return raw_temperature_at(temperature_c_); }
uint16_t Sht15::raw_humidity() const { return raw_humidity_at(humidity_pct_); }

uint16_t Sht15::raw_temperature_at(double c) const {
  const bool low_res = status_ & 0x01;
  if (raw_temperature_) return std::min<uint16_t>(*raw_temperature_, low_res ? 4095 : 16383);
  const double d2 = low_res ? 0.04 : 0.01;
  return static_cast<uint16_t>(std::clamp(std::lround((c - kD1) / d2), 0L, low_res ? 4095L : 16383L));
}

uint16_t Sht15::raw_humidity_at(double rh) const {
  const bool low_res = status_ & 0x01;
  if (raw_humidity_) return std::min<uint16_t>(*raw_humidity_, low_res ? 255 : 4095);
  return static_cast<uint16_t>(low_res ? inverse_humidity(rh, kC2_8, kC3_8, 255)
                                       : inverse_humidity(rh, kC2_12, kC3_12, 4095));
}

void Sht15::set_fault(Fault fault) {
  fault_ = fault;
  if (fault == Fault::DataStuckLow) {
    cancel_drive();
    drive(true);
  } else if (fault == Fault::NoAck) {
    board_.cancel(measure_event_);
    cancel_drive();
    to_sleep();
  } else {
    drive(false);
  }
}

bool Sht15::data() const { return board_.pins().level(kData); }

void Sht15::drive(bool low) {
  if (fault_ == Fault::DataStuckLow) low = true;
  if (fault_ == Fault::NoAck) low = false;
  // Half the data bits repeat the last one: an uncontested repeat changes nothing at the pins.
  // contested() first, as the drive would: it settles a deferred drive that is due.
  if (!board_.pins().contested(kData) && low == driving_low_) return;
  driving_low_ = low;
  self_ = true;
  board_.pins().drive(kData, this, low ? Drive::Low : Drive::Release);
  self_ = false;
}

// The sensor changes DATA a data-valid time after the falling SCK edge: held at the pins
// until someone looks (Pins::defer), or else an event. One such drive is pending at most,
// and the destructor cancels it: the capture stays small enough to be held inline (no
// shared `alive` to copy).
void Sht15::drive_later(bool low) {
  cancel_drive();
  deferred_at_ = board_.now() + kValidTime;
  deferred_low_ = low;
  if (board_.pins().defer(kData, deferred_at_, &Sht15::settle_deferred, this)) return;
  drive_event_ = board_.at(deferred_at_, [this, low] {
    drive_event_ = 0;
    drive(low);
  });
}

void Sht15::settle_deferred(void *sht, bool due) {
  auto *s = static_cast<Sht15 *>(sht);
  if (due) {
    s->drive(s->deferred_low_);
    return;
  }
  const bool low = s->deferred_low_;
  s->drive_event_ = s->board_.at(s->deferred_at_, [s, low] {
    s->drive_event_ = 0;
    s->drive(low);
  });
}

// drive_event_ is 0 unless the drive's event is pending: most edges have none to cancel.
void Sht15::cancel_drive() {
  if (drive_event_) {
    board_.cancel(drive_event_);
    drive_event_ = 0;
  }
  board_.pins().cancel_deferred(this);
}

void Sht15::to_sleep() {
  state_ = State::Sleep;
  drive(false);
}

void Sht15::begin_command() {
  board_.cancel(measure_event_);
  cancel_drive();
  drive(false);
  if (board_.now() < ready_at_ || fault_ == Fault::NoAck) {
    state_ = State::Sleep;
    return;
  }
  state_ = State::Command;
  shift_ = 0;
  bits_ = 0;
}

void Sht15::on_data(bool level) {
  if (self_ || !board_.pins().level(kSck)) return;
  if (!level) {
    start_phase_ = 1;  // DATA fell while SCK high
  } else if (start_phase_ == 3) {
    start_phase_ = 0;
    begin_command();
  } else {
    start_phase_ = 0;
  }
}

void Sht15::on_sck(bool level) {
  if (level) {
    bool high = data();  // DATA at the rising edge: only a reset below moves it
    // Connection reset: nine clocks with DATA high.
    if (high) {
      if (++high_clocks_ == 9 && state_ != State::Sleep) {
        board_.cancel(measure_event_);
        cancel_drive();
        to_sleep();
        high = data();
      }
      if (high_clocks_ == 9) ++connection_resets_;
    } else {
      high_clocks_ = 0;
    }
    if (start_phase_ == 2 && !high) start_phase_ = 3;
    switch (state_) {
      case State::Command:
      case State::StatusIn:
        shift_ = static_cast<uint8_t>((shift_ << 1) | (high ? 1 : 0));
        ++bits_;
        break;
      case State::Output:
        if (out_bit_ == 8) acked_ = !high;
        break;
      default: break;
    }
    return;
  }

  if (start_phase_ == 1) start_phase_ = 2;
  else if (start_phase_ == 3) start_phase_ = 0;
  switch (state_) {
    case State::Command:
      if (bits_ == 8) {
        command_ = shift_;
        last_command_ = shift_;
        state_ = State::CommandAck;
        drive_later(true);
      }
      break;
    case State::StatusIn:
      if (bits_ == 8) {
        state_ = State::StatusInAck;
        drive_later(true);
      }
      break;
    case State::CommandAck:
      // End of the ninth clock: release DATA.
      cancel_drive();
      drive(false);
      execute();
      break;
    case State::StatusInAck:
      cancel_drive();
      status_ = shift_;
      to_sleep();
      break;
    case State::Output:
      if (out_bit_ < 7) {
        ++out_bit_;
        drive_later(!((out_[out_index_] >> (7 - out_bit_)) & 1u));
      } else if (out_bit_ == 7) {
        out_bit_ = 8;  // acknowledge slot: the controller drives DATA
        cancel_drive();
        drive(false);
      } else if (acked_ && out_index_ + 1 < out_len_) {
        ++out_index_;
        out_bit_ = 0;
        drive_later(!(out_[out_index_] & 0x80u));
      } else {
        to_sleep();
      }
      break;
    default: break;
  }
}

void Sht15::execute() {
  const bool low_res = status_ & 0x01;
  auto alive = alive_;
  switch (command_) {
    case kMeasureTemperature:
    case kMeasureHumidity: {
      const bool temperature = command_ == kMeasureTemperature;
      state_ = State::Measuring;
      if (fault_ == Fault::NoResult) return;
      const double max_ms = temperature ? (low_res ? 80 : 320) : (low_res ? 20 : 80);
      // Repeatability (data sheet: +-0.1 degC, +-0.1 %RH), taken as two sigma, drawn for
      // the sensor's n-th measurement of its kind.
      const uint64_t n = temperature ? temperature_measurements_++ : humidity_measurements_++;
      const double spread =
          0.05 * noise_.gaussian(SensorNoise::stream(kNoiseDevice, temperature ? 0 : 1), n);
      const uint16_t raw = temperature ? raw_temperature_at(temperature_c_ + spread)
                                       : raw_humidity_at(humidity_pct_ + spread);
      measure_event_ = board_.after(ms(max_ms * timing_factor_), [this, alive, raw] {
        if (*alive) finish_measurement(raw);
      });
      return;
    }
    case kReadStatus: {
      const uint8_t bytes[2] = {command_, status_};
      const uint8_t crc = crc8(reverse_bits(status_ & 0x0F), bytes, 2);
      const uint8_t out[2] = {status_, reverse_bits(crc)};
      start_output(out, 2);
      return;
    }
    case kWriteStatus:
      state_ = State::StatusIn;
      shift_ = 0;
      bits_ = 0;
      return;
    case kSoftReset:
      status_ = 0;
      ready_at_ = board_.now() + kPowerUp;
      to_sleep();
      return;
    default: to_sleep(); return;
  }
}

void Sht15::finish_measurement(uint16_t raw) {
  ++measurements_;
  const uint8_t bytes[3] = {command_, static_cast<uint8_t>(raw >> 8), static_cast<uint8_t>(raw)};
  uint8_t crc = reverse_bits(crc8(reverse_bits(status_ & 0x0F), bytes, 3));
  if (fault_ == Fault::BadChecksum) crc ^= 0x01;
  const uint8_t out[3] = {bytes[1], bytes[2], crc};
  start_output(out, 3);
}

// The first bit goes on DATA at once: for a measurement its low level is the "ready" signal.
void Sht15::start_output(const uint8_t *bytes, int n) {
  std::copy(bytes, bytes + n, out_);
  out_len_ = n;
  out_index_ = 0;
  out_bit_ = 0;
  acked_ = false;
  state_ = State::Output;
  drive(!(out_[0] & 0x80u));
}

}  // namespace sim
