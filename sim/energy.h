// The board's energy meter: every part's supply current in its present state, integrated
// over simulated time into a charge per part, split between the bursts (the processor awake)
// and the sleeps (the processor in Idle or Power-down).
//
// Each part's current is a function of what its model already knows (registers, pins, the
// device's mode), looked at again after every event, at every change of a pin that switches a
// part and at every PCON / PCONP write: states change only there, so the integral is that of a
// piecewise-constant current (a state a bus access changes is picked up at the next event).
// That is millions of updates a simulated day, and the states rarely move: an update packs
// every state a current depends on into two keys (the processor's, the devices') and the
// battery's voltage, and only when one of them has moved integrates the span since the last
// move in one step and takes the currents anew. The processor's key is read again only after
// the SCB or the RTC has flagged a write or event that may move it. A figure read in between
// includes the span not yet integrated.
// The figures are the data sheets' typical currents; docs/power.md gives each source and its
// conditions. The battery is taken to deliver what the parts draw (a linear regulator).
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "sim/clock.h"
#include "sim/peripheral.h"

namespace sim {

class Board;
class Scb;
class Rtc;
class Gpio;
class Pins;
class GpsReceiver;
class SdCard;
class Adxl345;
class Scp1000;
class Sht15;
class Battery;

namespace current_ua {
// LPC2148 (data sheet, static characteristics, 3.3 V, 25 degC).
inline constexpr double kMcuActive60MHz = 40'000;  // CCLK 60 MHz, code from flash
inline constexpr double kMcuIdle60MHz = 12'000;    // core clock stopped, PLL0 and the buses on
inline constexpr double kMcuPowerDown = 60;        // oscillator stopped
inline constexpr double kRtcOscillator = 20;       // the RTC on its 32.768 kHz oscillator
// Peripherals that PCONP leaves clocked, at a 60 MHz peripheral clock.
inline constexpr double kTimer = 300;
inline constexpr double kUart = 500;
inline constexpr double kSpi = 300;
inline constexpr double kAdc = 1'000;
inline constexpr double kRtcPclk = 100;
inline constexpr double kUsb = 8'000;  // the USB block with PLL1's 48 MHz
inline constexpr double kPll1 = 2'000;
// GPS receiver (SiRF III module), from its supply on P0.21.
inline constexpr double kGpsAcquisition = 60'000;
inline constexpr double kGpsTracking = 44'000;
// SD card in SPI mode, typical.
inline constexpr double kSdIdle = 250;  // deselected, standby
inline constexpr double kSdActive = 65'000;  // selected: commands and block reads
inline constexpr double kSdBusy = 75'000;    // programming a block
// ADXL345 at VS = 2.5 V, normal power, by output data rate.
inline constexpr double kAccelStandby = 0.1;
double accel_measuring(uint8_t bw_rate);
// SCP1000-D01.
inline constexpr double kPressureMeasuring = 25;
inline constexpr double kPressureStandby = 0.2;
inline constexpr double kPressurePowerDown = 0.2;
// SHT15.
inline constexpr double kHumidityMeasuring = 550;
inline constexpr double kHumiditySleep = 0.3;
// The board: the status LED lit, the battery divider (2 x 100 kOhm).
inline constexpr double kLed = 2'000;
inline constexpr double kDividerOhms = 200'000;
}  // namespace current_ua

class EnergyMeter {
 public:
  enum Part { Mcu, Gps, Sd, Accel, Pressure, Humidity, Led, Divider, kParts };
  static const char *part_name(Part p);

  explicit EnergyMeter(Board &board);
  ~EnergyMeter();
  EnergyMeter(const EnergyMeter &) = delete;
  EnergyMeter &operator=(const EnergyMeter &) = delete;
  // Integrates up to now with the currents as they stood, then takes the currents anew.
  void update();
  // Charges up to the last update, microamp-seconds.
  double charge_uas(Part p) const { return (charge_[p] + now_ua_[p] * open_span()) / kCyclesPerSecond; }
  double total_uas() const;
  double awake_uas() const { return (awake_ + (open_counts(false) ? open_sum() : 0.0)) / kCyclesPerSecond; }
  double asleep_uas() const { return (asleep_ + (open_counts(true) ? open_sum() : 0.0)) / kCyclesPerSecond; }
  // Powered time with the processor running, and in Idle or Power-down.
  Cycles awake_cycles() const { return awake_cycles_ + (open_counts(false) ? seen_ - from_ : 0); }
  Cycles asleep_cycles() const { return asleep_cycles_ + (open_counts(true) ? seen_ - from_ : 0); }
  double current_now_ua(Part p) const { return now_ua_[p]; }
  // Starts counting afresh from now (a test's or a figure's window).
  void clear();

  // The board's devices wired to the meter: each one's current from its own state; a part
  // with no device attached draws nothing.
  void attach(const GpsReceiver &gps);
  void attach(const SdCard &card);
  void attach(const Adxl345 &accel);
  void attach(const Scp1000 &scp);
  void attach(const Sht15 &sht);
  void attach(const Battery &battery);
  // Before the devices go: their currents are no longer asked for.
  void detach_devices();

 private:
  static constexpr double kCyclesPerSecond = 60'000'000.0;
  static constexpr uint64_t kNoKey = ~uint64_t{0};  // matches no state: the next update takes the currents
  // The processor's current, from the states in mcu_key().
  uint64_t mcu_key() const;
  double mcu_ua_of(uint64_t key) const;
  // Every other state a current depends on (board power, the devices' modes, the pins).
  template <bool kAll>
  uint64_t device_key_of(bool sd_cs) const;
  // update() past its usual case: the processor's key flagged, a device missing, or a move.
  [[gnu::noinline]] void update_moved();
  // A state has moved: integrates the open span and takes the currents of these keys.
  [[gnu::noinline]] void move(uint64_t mcu, uint64_t devices, double battery_mv);
  // Takes every current anew from the keys.
  void take_currents(uint64_t mcu, uint64_t devices, double battery_mv);
  // Integrates the open span (from_ to seen_) with the currents as they stood.
  void settle();
  double open_span() const { return static_cast<double>(seen_ - from_); }
  double open_sum() const;
  // Time without board power counts as neither: the averages are over powered time.
  bool open_counts(bool asleep) const { return powered_now_ && asleep_now_ == asleep; }
  void watch_pin(Pin pin);
  template <typename Device>
  void attach_part(const Device *&slot, const Device &device);
  Board &board_;
  const Scb &scb_;
  const Rtc &rtc_;
  const Gpio &gpio_;
  const Pins &pins_;
  const GpsReceiver *gps_ = nullptr;
  const SdCard *card_ = nullptr;
  const Adxl345 *accel_ = nullptr;
  const Scp1000 *scp_ = nullptr;
  const Sht15 *sht_ = nullptr;
  const Battery *battery_ = nullptr;
  bool all_attached_ = false;
  // The states the present currents were taken from.
  uint64_t mcu_key_ = kNoKey;
  // The SCB or the RTC may have moved a state of mcu_key(); held set while a device is
  // missing, so that the usual update tests one flag.
  bool mcu_moved_ = true;
  uint64_t device_key_ = kNoKey;
  double battery_mv_ = 0;
  double mcu_ua_ = 0;  // the processor's current of mcu_key_ while powered
  std::array<double, kParts> now_ua_{};
  std::array<double, kParts> charge_{};  // microamp-cycles, up to from_
  double awake_ = 0, asleep_ = 0;
  Cycles awake_cycles_ = 0, asleep_cycles_ = 0;
  Cycles from_ = 0;  // the open span: integrated up to here,
  Cycles seen_ = 0;  // and the currents unchanged up to the last update
  bool asleep_now_ = false;
  bool powered_now_ = true;
};

}  // namespace sim
