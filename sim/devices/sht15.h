// SHT15 humidity and temperature sensor (Sensirion SHT1x data sheet v5) on two port-0
// pins: SCK P0.2 (input to the sensor) and DATA P0.3 (open drain; the board pulls it up).
//
// Data-sheet behaviour modelled, bit by bit:
//   - Power-up: 11 ms to the sleep state; commands before that are ignored.
//   - Transmission start: DATA falls while SCK is high, SCK pulses low, DATA rises while SCK
//     is high. Then eight command bits (address 000 + five command bits), sampled on rising
//     SCK edges; the sensor acknowledges by pulling DATA low from the eighth falling edge
//     (after the data-valid time, 250 ns) to the ninth.
//   - Commands: 0x03 measure temperature, 0x05 measure humidity, 0x07 read status, 0x06
//     write status, 0x1E soft reset (11 ms). Unknown commands are acknowledged and ignored.
//   - Measurement: at most 320 ms at 14 bits, 80 ms at 12 bits, 20 ms at 8 bits (status bit 0
//     selects 12-bit temperature / 8-bit humidity). When done the sensor pulls DATA low and
//     sends two data bytes and the CRC byte, most significant bit first, each bit set after
//     a falling SCK edge; it reads the controller's acknowledge on the ninth clock and stops
//     after a byte that is not acknowledged or after the CRC byte.
//   - CRC-8, x^8 + x^5 + x^4 + 1, over the command and the data bytes, started from the
//     status register's low nibble bit-reversed, sent bit-reversed (Sensirion CRC note).
//   - Connection reset: nine or more SCK clocks with DATA high reset the serial interface
//     (the status register keeps its value).
//   - Readings: raw values from the trip's temperature (d1 = -39.6 degC at 3 V, d2 = 0.01 degC
//     at 14 bits) and humidity (inverse of -4 + 0.0405 raw - 2.8e-6 raw^2 at 12 bits).
//     Noise (`set_noise`, off by default): the repeatability, +-0.1 degC and +-0.1 %RH taken
//     as two sigma, drawn for the sensor's n-th measurement of each kind.
//     Not modelled: temperature compensation of humidity, the heater, end-of-battery.
//
// Faults (set_fault): NoAck (the sensor ignores everything: DATA floats high), NoResult
// (acknowledges, never finishes a measurement), DataStuckLow (DATA held low all the time),
// BadChecksum (sends a CRC with one bit flipped).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "sim/clock.h"
#include "sim/devices/sensor_noise.h"
#include "sim/peripheral.h"

namespace sim {

class Board;

class Sht15 {
 public:
  static constexpr Pin kSck = P0(2);
  static constexpr Pin kData = P0(3);
  static constexpr Cycles kPowerUp = ms(11);
  static constexpr Cycles kValidTime = 15;  // 250 ns

  enum class Fault { None, NoAck, NoResult, DataStuckLow, BadChecksum };

  explicit Sht15(Board &board);
  ~Sht15();

  void set_temperature_c(double c) { temperature_c_ = c; raw_temperature_.reset(); }
  void set_humidity_pct(double rh) { humidity_pct_ = rh; raw_humidity_.reset(); }
  // Raw readings in place of the physical values (until the next physical setter).
  void set_raw_temperature(uint16_t raw) { raw_temperature_ = raw; }
  void set_raw_humidity(uint16_t raw) { raw_humidity_ = raw; }
  void set_fault(Fault fault);
  // Repeatability noise of each measurement, from `seed`; off: exact readings.
  void set_noise(bool on, uint64_t seed) { noise_ = SensorNoise(on, seed); }
  // Scales the measurement times (1.0 = the data sheet's maxima).
  void set_timing_factor(double f) { timing_factor_ = f; }

  uint8_t status() const { return status_; }
  uint64_t measurements() const { return measurements_; }
  bool measuring() const { return state_ == State::Measuring; }
  uint64_t connection_resets() const { return connection_resets_; }
  uint8_t last_command() const { return last_command_; }

  // Raw values the sensor would report now.
  uint16_t raw_temperature() const;
  uint16_t raw_humidity() const;
  static uint8_t crc8(uint8_t init, const uint8_t *bytes, int n);
  static uint8_t reverse_bits(uint8_t b);

 private:
  enum class State { Sleep, Command, CommandAck, Measuring, Output, StatusIn, StatusInAck };
  void on_sck(bool level);
  void on_data(bool level);
  void begin_command();
  void execute();
  void finish_measurement(uint16_t raw);
  void start_output(const uint8_t *bytes, int n);
  void drive(bool low);
  void drive_later(bool low);
  void cancel_drive();
  static void settle_deferred(void *sht, bool due);
  void to_sleep();
  bool data() const;

  uint16_t raw_temperature_at(double c) const;
  uint16_t raw_humidity_at(double rh) const;

  Board &board_;
  SensorNoise noise_;
  uint64_t temperature_measurements_ = 0, humidity_measurements_ = 0;  // name the noise draws
  double temperature_c_ = 20.0;
  double humidity_pct_ = 50.0;
  std::optional<uint16_t> raw_temperature_;
  std::optional<uint16_t> raw_humidity_;
  Fault fault_ = Fault::None;
  double timing_factor_ = 1.0;
  Cycles ready_at_ = 0;

  State state_ = State::Sleep;
  int start_phase_ = 0;
  int high_clocks_ = 0;
  uint8_t shift_ = 0;
  int bits_ = 0;
  uint8_t command_ = 0;
  uint8_t last_command_ = 0;
  uint8_t status_ = 0;
  uint8_t out_[3] = {};
  int out_len_ = 0;
  int out_index_ = 0;
  int out_bit_ = 0;  // 7..0 data bits, 8 = acknowledge slot
  bool acked_ = false;
  bool driving_low_ = false;
  bool self_ = false;
  EventQueue::Id measure_event_ = 0;
  EventQueue::Id drive_event_ = 0;
  Cycles deferred_at_ = 0;  // the drive deferred at the pins instead of an event
  bool deferred_low_ = false;
  uint64_t measurements_ = 0;
  uint64_t connection_resets_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace sim
