#include "sim/devices/scp1000.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "sim/board.h"
#include "sim/chip/spi0.h"
#include "sim/pins.h"

namespace sim {

namespace {
constexpr uint8_t kRevId = 0x00;
constexpr uint8_t kOperation = 0x03;
constexpr uint8_t kOpStatus = 0x04;
constexpr uint8_t kRstr = 0x06;
constexpr uint8_t kStatus = 0x07;
constexpr uint8_t kDataRd8 = 0x1F;
constexpr uint8_t kDataRd16 = 0x20;
constexpr uint8_t kTempOut = 0x21;

constexpr uint8_t kRevIdValue = 0x03;  // model's ASIC revision
constexpr uint64_t kNoiseDevice = 0x5C91000;  // names this device's noise streams
// Noise of a result in high-resolution mode (data sheet: pressure resolution 1.5 Pa; the
// temperature output's resolution, 0.05 degC, one count, stands for its noise). The other
// modes, which the logger does not use, are given the same.
constexpr double kPressureNoisePa = 1.5;
constexpr double kTemperatureNoiseC = 0.05;

// Result cadence of the continuous modes.
Cycles mode_period(uint8_t operation) {
  switch (operation) {
    case 0x09: return seconds(1.0 / 9.0);  // high speed
    case 0x0A: return seconds(1.0 / 1.8);  // high resolution
    case 0x0B: return seconds(1.0);        // ultra-low power
    default: return 0;
  }
}
}  // namespace

Scp1000::Scp1000(Board &board) : board_(board) {
  board_.spi0().attach(this, kChipSelect);
  // Plain listeners, silenced in the destructor.
  board_.pins().on_change(
      kChipSelect, [](void *s, bool level) { static_cast<Scp1000 *>(s)->on_chip_select(level); }, this);
  board_.pins().on_change(
      kPowerDown, [](void *s, bool level) { static_cast<Scp1000 *>(s)->on_power_down(level); }, this);
  on_power_down(board_.pins().level(kPowerDown));
}

Scp1000::~Scp1000() {
  *alive_ = false;
  board_.pins().off_change(kChipSelect, this);
  board_.pins().off_change(kPowerDown, this);
  board_.cancel(startup_event_);
  board_.cancel(measure_event_);
  board_.spi0().detach(this);
  board_.pins().drive(kDataReady, this, Drive::Release);
}

void Scp1000::set_absent(bool absent) {
  absent_ = absent;
  if (absent)
    board_.pins().drive(kDataReady, this, Drive::Release);
  else
    set_drdy(drdy_);
}

void Scp1000::on_power_down(bool level) {
  board_.cancel(startup_event_);
  board_.cancel(measure_event_);
  startup_event_ = measure_event_ = 0;
  operation_ = 0;
  drdy_ = false;
  datard8_ = 0;
  datard16_ = 0;
  tempout_ = 0;
  if (level) {
    powered_ = false;
    starting_ = false;
    board_.pins().drive(kDataReady, this, Drive::Release);
    return;
  }
  powered_ = true;
  start_up();
}

void Scp1000::start_up() {
  starting_ = true;
  set_drdy(false);
  board_.cancel(startup_event_);
  auto alive = alive_;
  startup_event_ = board_.after(kStartUp, [this, alive] {
    if (!*alive) return;
    starting_ = false;
    schedule_measurement();
  });
}

void Scp1000::schedule_measurement() {
  board_.cancel(measure_event_);
  measure_event_ = 0;
  const Cycles period = mode_period(operation_);
  if (!powered_ || starting_ || period == 0) return;
  auto alive = alive_;
  measure_event_ = board_.after(period, [this, alive] {
    if (!*alive) return;
    measure();
    schedule_measurement();
  });
}

void Scp1000::measure() {
  // The sensor's own count of results names each result's noise.
  const uint64_t index = results_;
  const double pa = pressure_pa_ + kPressureNoisePa * noise_.gaussian(SensorNoise::stream(kNoiseDevice, 0), index);
  const double c = temperature_c_ + kTemperatureNoiseC * noise_.gaussian(SensorNoise::stream(kNoiseDevice, 1), index);
  const long p = std::clamp(std::lround(pa * 4.0), 0L, (1L << 19) - 1);
  const long t = std::clamp(std::lround(c * 20.0), -(1L << 13), (1L << 13) - 1);
  datard8_ = static_cast<uint8_t>((p >> 16) & 7);
  datard16_ = static_cast<uint16_t>(p & 0xFFFF);
  tempout_ = static_cast<uint16_t>(t & 0x3FFF);
  ++results_;
  set_drdy(true);
}

void Scp1000::set_drdy(bool on) {
  drdy_ = on;
  if (absent_ || !powered_) return;
  board_.pins().drive(kDataReady, this, on ? Drive::High : Drive::Low);
}

void Scp1000::on_chip_select(bool level) {
  selected_ = !level;
  if (!selected_) return;
  byte_index_ = 0;
  wrong_mode_reported_ = false;
  if (recording_) frames_.emplace_back();
}

uint8_t Scp1000::read_byte(uint8_t address, int index) {
  switch (address) {
    case kRevId: return index == 0 ? kRevIdValue : 0;
    case kOperation: return index == 0 ? operation_ : 0;
    case kOpStatus: return 0;
    case kStatus:
      return index == 0 ? static_cast<uint8_t>((starting_ ? 0x01 : 0) | (drdy_ ? 0x20 : 0)) : 0;
    case kDataRd8: return index == 0 ? datard8_ : 0;
    case kDataRd16:
      // Reading the pressure's low word clears DRDY.
      if (index == 0) set_drdy(false);
      return index == 0 ? static_cast<uint8_t>(datard16_ >> 8)
                        : index == 1 ? static_cast<uint8_t>(datard16_) : 0;
    case kTempOut:
      return index == 0 ? static_cast<uint8_t>(tempout_ >> 8)
                        : index == 1 ? static_cast<uint8_t>(tempout_) : 0;
    default: return 0;
  }
}

void Scp1000::write_register(uint8_t address, uint8_t value) {
  if (address == kOperation) {
    operation_ = value;
    schedule_measurement();
  } else if (address == kRstr && value == 0x01) {
    operation_ = 0;
    board_.cancel(measure_event_);
    measure_event_ = 0;
    start_up();
  }
}

uint8_t Scp1000::spi_exchange(uint8_t mosi, const SpiFrame &frame) {
  if (absent_ || !powered_ || !selected_) return 0xFF;
  if (recording_ && !frames_.empty()) frames_.back().push_back(mosi);
  const bool wrong_mode = frame.mode != 0 || frame.lsb_first;
  uint8_t in = mosi;
  if (wrong_mode) {
    if (!wrong_mode_reported_) {
      wrong_mode_reported_ = true;
      board_.diag("SCP1000: SPI mode " + std::to_string(frame.mode) +
                  (frame.lsb_first ? " LSB first" : "") + " (needs mode 0, MSB first)");
    }
    in = static_cast<uint8_t>((mosi >> 1) | ((last_mosi_ & 1u) << 7));
    ++board_.counter("scp1000.wrong_mode_bytes");
  }
  last_mosi_ = mosi;

  uint8_t out = 0x00;
  if (byte_index_ == 0) {
    address_ = static_cast<uint8_t>(in >> 2);
    writing_ = (in & 0x02) != 0;
  } else if (writing_) {
    if (byte_index_ == 1) write_register(address_, in);
  } else {
    out = read_byte(address_, byte_index_ - 1);
  }
  ++byte_index_;
  if (wrong_mode) out = static_cast<uint8_t>((out << 1) | 1u);
  return out;
}

}  // namespace sim
