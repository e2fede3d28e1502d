#include "core/sleep.h"

#include <string.h>

#include "board/board.h"
#include "board/lpc214x.h"
#include "board/pins.h"
#include "core/acquisition.h"
#include "core/handlers.h"
#include "core/logfiles.h"
#include "core/records.h"
#include "gps/gps.h"
#include "sensors/adxl345.h"
#include "sensors/scp1000.h"

constinit unsigned int power_register_values = 0;

namespace {
constexpr char kAdxlIntSource = 0x30;
constexpr unsigned kPconpRtcOnly = 1u << 9;  // PCRTC
}  // namespace

void goToSleep(int duration) {
  CCR = 2;  // RTC stopped, clock-tick counter reset
  IOSET0 = pins::kLed;
  IOSET1 = pins::kScpPowerDown;
  delay_ms(10);

  if (log_data_index > 0) {
    saveData(&LOG_FILE, log_data, log_data_index);
    memset(log_data, 0, static_cast<size_t>(log_data_index));
    log_data_index = 0;
  }

  IOCLR0 = pins::kGpsPower;

  // With the counter reset and the seconds at 0 while stopped, the minute reaches ALMIN
  // exactly `duration` minutes after the RTC runs again.
  SEC = 0;
  ALSEC = SEC;
  const unsigned m = MIN;
  ALMIN = m + duration <= 59 ? m + duration : m + duration - 60;

  // ADXL345: INT1 stays high, latched, until INT_SOURCE is read. A fall since the last
  // read (while logging, or the fall that ended the last sleep) would leave the line high
  // and no rising edge could wake us; reading it here rearms the detector for this sleep.
  (void)adxl345_read(kAdxlIntSource);

  VICIntEnClr = kVicTimer0 | kVicUart1;
  // A flag left pending from while logging interrupts at once, and its handler clears it
  // before the processor idles.
  VICIntEnable = kVicRtc | kVicEint2;
  CCR = 1;

  power_register_values = PCONP;
  PCONP = kPconpRtcOnly;
  // Idle, not power-down: the peripheral clock keeps running, and with it the RTC.
  PCON = 1;
}

void wakeUp() {
  PCONP = PCONP | power_register_values;
  VICIntEnClr = kVicRtc | kVicEint2;
  gps_message_complete = 0;
  read_sensors = 0;
  initializeGps();
  enable_gps_rmc_msgs(1);
  IOCLR1 = pins::kScpPowerDown;
  delay_ms(10);
  SCPinit();
  delay_ms(1000);
  // The sleep dropped the seconds the clock held: no RTC time until a sentence reloads it.
  RTC_Set = 0;
  VICIntEnable = kVicTimer0 | kVicUart1;
  log_count = 0;
}
