#include "sim/energy.h"

#include "sim/board.h"
#include "sim/chip/gpio.h"
#include "sim/chip/rtc.h"
#include "sim/chip/scb.h"
#include "sim/devices/adxl345.h"
#include "sim/devices/battery.h"
#include "sim/devices/gps_receiver.h"
#include "sim/devices/scp1000.h"
#include "sim/devices/sd_card.h"
#include "sim/devices/sht15.h"
#include "sim/pins.h"

namespace sim {

namespace current_ua {
// ADXL345 data sheet, current consumption against output data rate (normal power, 2.5 V):
// BW_RATE's rate code 0x0A is 100 Hz, one step down halves the rate.
double accel_measuring(uint8_t bw_rate) {
  const unsigned code = bw_rate & 0x0Fu;
  if (code >= 0x0A) return 140;
  switch (code) {
    case 0x09: return 90;  // 50 Hz
    case 0x08: return 60;  // 25 Hz
    case 0x07: return 50;  // 12.5 Hz
    case 0x06: return 45;  // 6.25 Hz
    default: return 40;    // 3.13 Hz and below
  }
}
}  // namespace current_ua

namespace {
constexpr Pin kGpsPowerPin = P0(21);
constexpr Pin kSdCsPin = P0(7);
constexpr Pin kScpPdPin = P1(24);
constexpr Pin kShtSckPin = P0(2);
constexpr Pin kLedPin = P0(31);

// PCONP bits (UM10139, PCONP) and what each peripheral draws while clocked.
constexpr struct {
  unsigned bit;
  double ua;
} kPeripherals[] = {
    {1, current_ua::kTimer},  {2, current_ua::kTimer}, {3, current_ua::kUart},
    {4, current_ua::kUart},   {5, current_ua::kTimer}, {7, current_ua::kSpi},
    {8, current_ua::kSpi},    {9, current_ua::kRtcPclk}, {10, current_ua::kSpi},
    {12, current_ua::kAdc},   {19, current_ua::kSpi},  {20, current_ua::kAdc},
};
}  // namespace

const char *EnergyMeter::part_name(Part p) {
  static constexpr const char *kNames[kParts] = {"lpc2148", "gps", "sd_card", "adxl345",
                                                 "scp1000", "sht15", "led", "battery_divider"};
  return kNames[p];
}

EnergyMeter::EnergyMeter(Board &board)
    : board_(board), scb_(board.scb()), rtc_(board.rtc()), gpio_(board.gpio()), pins_(board.pins()) {
  board.scb().watch_current(&mcu_moved_);
  board.rtc().watch_current(&mcu_moved_);
  watch_pin(kLedPin);
}

EnergyMeter::~EnergyMeter() {
  board_.scb().watch_current(nullptr);
  board_.rtc().watch_current(nullptr);
}

void EnergyMeter::watch_pin(Pin pin) {
  board_.pins().on_change(pin, [](void *meter, bool) { static_cast<EnergyMeter *>(meter)->update(); },
                          this);
}

inline uint64_t EnergyMeter::mcu_key() const {
  return uint64_t{scb_.pconp()} | uint64_t{static_cast<unsigned>(scb_.sleep_mode())} << 32 |
         uint64_t{scb_.pll1_enabled()} << 34 | uint64_t{scb_.usb_clock_running()} << 35 |
         uint64_t{rtc_.on_own_oscillator()} << 36;
}

// From the key alone, so that a cached sum is the one this key gives.
double EnergyMeter::mcu_ua_of(uint64_t key) const {
  const auto sleep = static_cast<Scb::Sleep>((key >> 32) & 3u);
  const bool rtc_oscillator = (key >> 36) & 1u;
  if (sleep == Scb::Sleep::PowerDown) {
    // Every clock but the RTC's own oscillator stopped: the peripherals draw nothing.
    return current_ua::kMcuPowerDown + (rtc_oscillator ? current_ua::kRtcOscillator : 0.0);
  }
  double ua = sleep == Scb::Sleep::Idle ? current_ua::kMcuIdle60MHz : current_ua::kMcuActive60MHz;
  const auto pconp = static_cast<uint32_t>(key);
  for (const auto &p : kPeripherals)
    if ((pconp >> p.bit) & 1u) ua += p.ua;
  if ((pconp >> 31) & 1u && (key >> 35) & 1u) ua += current_ua::kUsb;
  if ((key >> 34) & 1u) ua += current_ua::kPll1;
  if (rtc_oscillator) ua += current_ua::kRtcOscillator;
  return ua;
}

// Bit by bit what take_currents reads; a part not attached leaves its bits 0, and attach and
// detach make the keys stale themselves. Never kNoKey (bit 63 stays clear). With every device
// attached (a trip) the pointers need no test. `sd_cs` is the card's chip select, read by the
// caller: the usual update takes it without a call (no deferred drive on the pin). The layout
// keeps neighbouring fields (the SCP1000's power and start-up, the ADXL345's BW_RATE and
// POWER_CTL) eight bits apart, so that each pair is one load.
template <bool kAll>
inline uint64_t EnergyMeter::device_key_of(bool sd_cs) const {
  uint64_t k = board_.powered();
  if (const GpsReceiver *gps = gps_; kAll || gps)
    k |= uint64_t{gps->powered()} << 1 | uint64_t{gps->has_fix()} << 2;
  if (const SdCard *card = card_; kAll || card)
    k |= uint64_t{card->present()} << 3 | uint64_t{card->busy()} << 4 | uint64_t{sd_cs} << 5;
  if (const Scp1000 *scp = scp_; kAll || scp)
    k |= uint64_t{scp->powered()} << 8 | uint64_t{scp->starting()} << 16 | uint64_t{scp->operation() != 0} << 9;
  if (const Sht15 *sht = sht_; kAll || sht) k |= uint64_t{sht->measuring()} << 10;
  k |= uint64_t{(gpio_.dir(0) >> 31) & 1u} << 11 | uint64_t{(gpio_.latch(0) >> 31) & 1u} << 12;
  if (const Adxl345 *accel = accel_; kAll || accel)
    k |= (uint64_t{accel->reg(0x2C)} | uint64_t{accel->reg(0x2D)} << 8) << 24 & uint64_t{0x080F} << 24;
  return k;
}

// The usual update moves nothing: with every device attached and the processor's key not
// flagged (one flag for both) and no deferred drive on the card's chip select, the devices'
// key and the battery's voltage alone are compared, without a call; the rest is out of line.
void EnergyMeter::update() {
  const Cycles now = board_.now();
  if (now > seen_) seen_ = now;
  if (!mcu_moved_ && !pins_.deferred(kSdCsPin)) [[likely]] {
    const uint64_t devices = device_key_of<true>(pins_.level_held(kSdCsPin));
    const double mv = battery_->battery_mv();
    if (devices == device_key_ && mv == battery_mv_) [[likely]]
      return;
    return move(mcu_key_, devices, mv);  // the keys just read, not read again
  }
  return update_moved();
}

void EnergyMeter::move(uint64_t mcu, uint64_t devices, double battery_mv) {
  settle();
  take_currents(mcu, devices, battery_mv);
}

void EnergyMeter::update_moved() {
  // The processor's states are read again only once the SCB or the RTC says one may have moved.
  uint64_t mcu = mcu_key_;
  if (mcu_moved_) {
    mcu = mcu_key();
    mcu_moved_ = !all_attached_;
  }
  uint64_t devices;
  double mv;
  if (all_attached_) [[likely]] {
    devices = device_key_of<true>(pins_.level(kSdCsPin));
    mv = battery_->battery_mv();
  } else {
    devices = device_key_of<false>(card_ && pins_.level(kSdCsPin));
    mv = battery_ ? battery_->battery_mv() : 0.0;
  }
  if (mcu == mcu_key_ && devices == device_key_ && mv == battery_mv_) return;
  move(mcu, devices, mv);
}

void EnergyMeter::settle() {
  if (seen_ <= from_) return;
  const double span = open_span();
  double sum = 0;
#pragma GCC unroll 8
  for (int p = 0; p < kParts; ++p) {
    const double q = now_ua_[p] * span;
    charge_[p] += q;
    sum += q;
  }
  if (!powered_now_) {
  } else if (asleep_now_) {
    asleep_ += sum;
    asleep_cycles_ += seen_ - from_;
  } else {
    awake_ += sum;
    awake_cycles_ += seen_ - from_;
  }
  from_ = seen_;
}

// The same products and sum as settle() gives for the open span.
double EnergyMeter::open_sum() const {
  const double span = open_span();
  double sum = 0;
  for (int p = 0; p < kParts; ++p) sum += now_ua_[p] * span;
  return sum;
}

void EnergyMeter::take_currents(uint64_t mcu, uint64_t devices, double battery_mv) {
  if (mcu != mcu_key_) mcu_ua_ = mcu_ua_of(mcu);
  mcu_key_ = mcu;
  device_key_ = devices;
  battery_mv_ = battery_mv;
  // Without board power nothing draws from the battery.
  const bool on = devices & 1u;
  powered_now_ = on;
  asleep_now_ = static_cast<Scb::Sleep>((mcu >> 32) & 3u) != Scb::Sleep::None;
  if (!on) {
    now_ua_ = {};
    return;
  }
  now_ua_[Mcu] = mcu_ua_;
  // Its supply switched off through P0.21: nothing.
  now_ua_[Gps] = !gps_                   ? 0.0
                 : !((devices >> 1) & 1u) ? 0.0
                 : (devices >> 2) & 1u    ? current_ua::kGpsTracking
                                          : current_ua::kGpsAcquisition;
  now_ua_[Sd] = !card_                   ? 0.0
                : !((devices >> 3) & 1u) ? 0.0
                : (devices >> 4) & 1u    ? current_ua::kSdBusy
                : (devices >> 5) & 1u    ? current_ua::kSdIdle
                                         : current_ua::kSdActive;
  now_ua_[Accel] = !accel_                 ? 0.0
                   : (devices >> 35) & 1u  ? current_ua::accel_measuring(static_cast<uint8_t>((devices >> 24) & 0x0Fu))
                                           : current_ua::kAccelStandby;
  now_ua_[Pressure] = !scp_                    ? 0.0
                      : !((devices >> 8) & 1u)  ? current_ua::kPressurePowerDown
                      : ((devices >> 9) & 1u) || ((devices >> 16) & 1u) ? current_ua::kPressureMeasuring
                                                : current_ua::kPressureStandby;
  now_ua_[Humidity] = !sht_ ? 0.0 : (devices >> 10) & 1u ? current_ua::kHumidityMeasuring : current_ua::kHumiditySleep;
  const bool led_driven_low = ((devices >> 11) & 1u) && !((devices >> 12) & 1u);
  now_ua_[Led] = led_driven_low ? current_ua::kLed : 0.0;
  // mV / ohm is mA.
  now_ua_[Divider] = battery_ ? battery_mv / current_ua::kDividerOhms * 1000.0 : 0.0;
}

double EnergyMeter::total_uas() const {
  const double span = open_span();
  double sum = 0;
  for (int p = 0; p < kParts; ++p) sum += charge_[p] + now_ua_[p] * span;
  return sum / kCyclesPerSecond;
}

void EnergyMeter::clear() {
  update();
  settle();
  charge_ = {};
  awake_ = asleep_ = 0;
  awake_cycles_ = asleep_cycles_ = 0;
}

void EnergyMeter::detach_devices() {
  update();
  settle();
  gps_ = nullptr;
  card_ = nullptr;
  accel_ = nullptr;
  scp_ = nullptr;
  sht_ = nullptr;
  battery_ = nullptr;
  all_attached_ = false;
  mcu_moved_ = true;
  for (Part p : {Gps, Sd, Accel, Pressure, Humidity, Divider}) now_ua_[p] = 0;
  device_key_ = kNoKey;
}

// The span so far is integrated with the currents as they stood (without the part); the new
// part draws from now on.
template <typename Device>
void EnergyMeter::attach_part(const Device *&slot, const Device &device) {
  slot = &device;
  all_attached_ = gps_ && card_ && accel_ && scp_ && sht_ && battery_;
  device_key_ = kNoKey;
  update();
}

void EnergyMeter::attach(const GpsReceiver &gps) {
  attach_part(gps_, gps);
  watch_pin(kGpsPowerPin);
}

void EnergyMeter::attach(const SdCard &card) {
  attach_part(card_, card);
  watch_pin(kSdCsPin);
}

void EnergyMeter::attach(const Adxl345 &accel) {
  attach_part(accel_, accel);
}

void EnergyMeter::attach(const Scp1000 &scp) {
  attach_part(scp_, scp);
  watch_pin(kScpPdPin);
}

void EnergyMeter::attach(const Sht15 &sht) {
  attach_part(sht_, sht);
  watch_pin(kShtSckPin);
}

void EnergyMeter::attach(const Battery &battery) {
  attach_part(battery_, battery);
}

}  // namespace sim
