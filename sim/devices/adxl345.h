// ADXL345 three-axis accelerometer (Analog Devices data sheet rev. E) on SPI0, chip select
// P0.17, INT1 on P0.15 (EINT2).
//
// Data-sheet behaviour modelled:
//   - 4-wire SPI, CPOL 1 / CPHA 1 (mode 3), at most 5 MHz. Command byte: bit 7 read, bit 6
//     multi-byte (address increments), bits 5:0 address. The chip select frames a command.
//   - Register file with reset values (DEVID 0xE5, BW_RATE 0x0A, INT_SOURCE 0x02), read-only
//     registers ignore writes.
//   - POWER_CTL Measure bit: samples at the BW_RATE output data rate (3200 / 2^(15 - rate)
//     Hz), the first one 1.1 ms + 1/ODR after entering measurement mode; standby keeps the
//     last sample.
//   - DATA_FORMAT range (+-2/4/8/16 g), 10-bit or full resolution (256 LSB/g), right or
//     left justification, INT_INVERT; OFSX/OFSY/OFSZ at 15.6 mg a count.
//   - INT_SOURCE: DATA_READY (cleared by reading DATAX0..DATAZ1), OVERRUN (unread data
//     replaced), WATERMARK (stays at its reset value: the FIFO is bypassed), FREE_FALL
//     (latched; set only when enabled in INT_ENABLE; cleared by reading INT_SOURCE).
//   - Free-fall detector: every axis below THRESH_FF (62.5 mg a count) for TIME_FF (5 ms a
//     count) of consecutive samples. While the condition lasts, the bit is set again at the
//     next sample after each INT_SOURCE read.
//   - INT1 pin (push-pull): active when any INT_SOURCE bit is enabled in INT_ENABLE and mapped
//     to INT1 (INT_MAP bit clear); active high unless DATA_FORMAT INT_INVERT.
//   - Output: the full-resolution reading (256 LSB/g, 13 bits at +-16 g) rounded; in 10-bit
//     mode its low bits are dropped (two's complement, so a reading just below 0 g is -1).
//     A multiple-byte read takes every byte of its frame from one sample (the data sheet's
//     advice for reading DATAX0..DATAZ1); separate single-byte reads may straddle a sample.
//   - Noise (`set_noise`, off by default): each part's 0 g offset, drawn once per seed with
//     the typical spread of the data sheet (X, Y +-40 mg, Z +-80 mg; within +-150 / +-250 mg),
//     and output noise per axis and sample, 0.75 LSB rms (X, Y) and 1.1 LSB rms (Z) at
//     3.9 mg/LSB for data rates up to 100 Hz in normal power, x sqrt(2) per doubling above,
//     1.8 / 2.6 LSB in low-power mode. Vibration (`set_vibration_g`) adds a random
//     acceleration per axis and sample of the given rms. Both are functions of the sample's
//     index alone, and the free-fall detector sees them as it sees the acceleration.
//   - Not modelled: tap, activity/inactivity, sleep/auto-sleep, FIFO modes, self-test,
//     3-wire SPI, INT2 (not wired).
//
// Faults: an exchange in any SPI mode other than 3 is reported as a diagnostic and corrupts
// the exchange (the device samples a bit late); a clock above 5 MHz is reported likewise.
// `set_absent(true)` makes the device leave MISO floating (0xFF) and INT1 low.
//
// Time: no event runs while nothing can change. Samples are taken lazily, at each bus access
// or setter, from the acceleration set before the sample's instant, and an axis of a sample
// is measured (its noise drawn) only when a data read needs it, its output worked out once
// for the reads of that sample; the only scheduled events are the free-fall trigger and,
// when a data interrupt is enabled, one per sample.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "sim/clock.h"
#include "sim/devices/sensor_noise.h"
#include "sim/peripheral.h"

namespace sim {

class Board;

class Adxl345 : public SpiDevice {
 public:
  static constexpr Pin kChipSelect = P0(17);
  static constexpr Pin kInt1 = P0(15);

  explicit Adxl345(Board &board);
  ~Adxl345() override;

  // The trip's acceleration in g, per axis; taken by the next sample.
  void set_acceleration(double x, double y, double z);
  // A free fall: every axis at 0 g for `span` (and no vibration: nothing touches the
  // falling part), then back to the present acceleration.
  void free_fall(Cycles span);
  // Random vibration, rms g per axis, from the next sample on.
  void set_vibration_g(double x, double y, double z);
  // Data-sheet noise and this part's 0 g offsets, drawn from `seed`; off: exact readings.
  void set_noise(bool on, uint64_t seed);
  // This part's 0 g offset in g (0 with the noise off): what a resting axis reads besides
  // its acceleration.
  double zero_g_offset_g(int axis) const { return offset_g_[axis]; }
  // The output noise of an axis now, rms g (0 with the noise off).
  double noise_rms_g(int axis) const { return rms_g_[axis]; }
  void set_absent(bool absent) { absent_ = absent; }

  uint8_t reg(uint8_t address) const { return regs_[address & 0x3F]; }
  bool int1_level() const;
  uint64_t free_falls() const { return free_falls_; }  // FREE_FALL bit set events

  // MOSI bytes of each chip-select frame, recorded while enabled.
  void record_frames(bool on) { recording_ = on; }
  const std::vector<std::vector<uint8_t>> &frames() const { return frames_; }
  void clear_frames() { frames_.clear(); }

  uint8_t spi_exchange(uint8_t mosi, const SpiFrame &frame) override;

 private:
  void on_chip_select(bool level);
  [[gnu::noinline]] void report_frame(const SpiFrame &frame);
  [[gnu::noinline]] void count_wrong_mode_byte();
  [[gnu::noinline]] void record(uint8_t mosi);
  // The register's value for the frame's byte `index` (1: the first after the command).
  uint8_t read_register(uint8_t address, int index);
  uint8_t take(uint8_t in);
  [[gnu::noinline]] uint8_t take_write(uint8_t address, uint8_t value);
  [[gnu::noinline]] uint8_t exchange_checked(uint8_t mosi, const SpiFrame &frame);
  [[gnu::noinline]] uint8_t wrong_mode_exchange(uint8_t mosi);
  void write_register(uint8_t address, uint8_t value);
  bool measuring() const { return (regs_[0x2D] & 0x08) != 0; }
  Cycles period() const;
  uint64_t tick_index(Cycles t) const;
  Cycles tick_time(uint64_t k) const { return origin_ + k * period_; }
  void latch();
  void latch_due();  // latch() once a sample is due
  void restart_grid();
  void reevaluate();
  void schedule_events();
  void on_free_fall_event();
  void on_sample_event();
  bool below_threshold(const std::array<double, 3> &g) const;
  int16_t counts(double g, int axis) const;
  [[gnu::noinline]] uint16_t sample_output(int axis);
  uint16_t output(int axis);
  std::array<double, 3> measured(uint64_t k) const;
  double measured_axis(uint64_t k, int axis) const;
  double frame_axis(int axis);
  void settle();
  void rekey();
  void update_rms();
  bool below_at(uint64_t k) const { return below_threshold(measured(k)); }
  double deviation_bound(int axis) const;
  bool can_be_below() const;
  bool always_below() const;
  uint64_t samples_to_latch() const;
  uint64_t walk(uint64_t from, uint64_t to, uint64_t &run) const;
  uint8_t int_source() const;
  void update_int_pin();
  [[gnu::noinline]] void draw_int1(Drive d);

  Board &board_;
  std::array<uint8_t, 64> regs_{};
  std::array<double, 3> accel_{0.0, 0.0, 1.0};   // input
  // The last sample, as measured, and the one held through a multiple-byte read. An axis is
  // measured when a read first needs it (a bit of *_pending_ until then): every input of
  // measured() settles the pending axes before it changes, so an axis measured late has the
  // value it had at its sample.
  std::array<double, 3> sample_{0.0, 0.0, 0.0};
  std::array<double, 3> frame_sample_{0.0, 0.0, 0.0};
  uint64_t sample_k_ = 0, frame_k_ = 0;
  uint8_t sample_pending_ = 0, frame_pending_ = 0;
  // The last sample's output (counts()) per axis, valid by bit of out_valid_: cleared by each
  // new sample and each register write.
  std::array<uint16_t, 3> out_{};
  uint8_t out_valid_ = 0;
  std::array<double, 3> rms_g_{0.0, 0.0, 0.0};  // noise_rms_g, kept with BW_RATE and the noise
  // The noise and vibration streams of each axis in this run, keyed (SensorNoise::key).
  std::array<uint64_t, 3> noise_key_{}, shake_key_{};
  mutable int8_t can_be_below_ = -1;  // can_be_below(), -1 until asked after an input changed
  std::array<double, 3> vibration_{0.0, 0.0, 0.0};  // rms g
  std::array<double, 3> offset_g_{0.0, 0.0, 0.0};   // this part's 0 g offset
  SensorNoise noise_;
  uint64_t run_ = 0;  // sample grids begun: with the sample index, what names a sample
  std::array<double, 3> held_{0.0, 0.0, 1.0};    // acceleration to return to after free_fall
  bool unread_ = false;
  bool overrun_ = false;
  bool free_fall_latched_ = false;
  bool falling_ = false;  // inside free_fall()

  // Sample grid while measuring: sample k at origin_ + k * period_, k >= 1.
  Cycles origin_ = 0;
  Cycles period_ = 0;
  uint64_t latched_k_ = 0;
  // Free-fall run: first sample index below threshold; 0 when none.
  uint64_t run_start_k_ = 0;
  EventQueue::Id ff_event_ = 0;
  EventQueue::Id sample_event_ = 0;
  EventQueue::Id fall_end_event_ = 0;
  uint64_t free_falls_ = 0;

  // SPI frame state.
  bool selected_ = false;
  int byte_index_ = 0;
  bool reading_ = false;
  bool multi_ = false;
  uint8_t address_ = 0;
  uint8_t last_mosi_ = 0xFF;
  bool wrong_mode_reported_ = false;
  bool absent_ = false;
  bool int1_drawn_ = false;  // int1_drive_ is this device's drive of INT1
  Drive int1_drive_ = Drive::Release;

  bool recording_ = false;
  std::vector<std::vector<uint8_t>> frames_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace sim
