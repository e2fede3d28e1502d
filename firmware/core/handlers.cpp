#include "core/handlers.h"

#include "board/lpc214x.h"
#include "board/pins.h"

namespace {
constexpr uint32_t kExtint2 = 1u << 2;
constexpr uint32_t kRtcIlrAll = 3u;  // ILR: counter increment (bit 0) and alarm (bit 1)
constexpr unsigned char kLedPhases = 10;  // ticks with the LED pin high before one low tick
}  // namespace

constinit char gps_message[kGpsMessageSize] = {};
constinit volatile int gps_message_index = 0;
constinit volatile int gps_message_size = 0;
constinit volatile char gps_message_complete = 0;
constinit volatile char read_sensors = 0;
constinit volatile int log_count = 0;
constinit volatile unsigned char led_blink = 0;

// UART1 receive data. The receive trigger level is one character, so each byte brings its
// own interrupt. A "$" restarts the sentence; a line feed completes it.
//
// Every byte waiting in the FIFO is taken before the slot's service ends: a byte left there
// keeps the source asserted, and since the handler runs with interrupts enabled, ending
// the service would enter it again on top of this level's 52 saved bytes, one level per
// waiting byte (16 after a masked spell), far past the 128-byte Supervisor stack.
//
// A line that would need more than kGpsMessageSize bytes (line feed included) is discarded
// whole: from its 80th byte without a line feed up to the next "$" or line feed nothing is
// stored and no sentence is handed over. So nothing is ever written past gps_message, and
// every sentence the loop receives fits its 80-byte copy and ends with its line feed. RMC,
// the only sentence the logger configures, is at most 70-odd bytes.
namespace {

void takeGpsByte(char c) {
  int index = gps_message_index;
  if (c == '\n') {
    if (index < kGpsMessageSize) {
      gps_message[index] = c;
      gps_message_complete = 1;
      gps_message_size = index + 1;
    }
    gps_message_index = 0;
  } else {
    if (c == '$') index = 0;
    gps_message_complete = 0;
    if (index < kGpsMessageSize - 1) {
      // The last position is kept for the line feed.
      gps_message[index] = c;
      gps_message_index = index + 1;
    } else {
      gps_message_index = kGpsMessageSize;  // over-long: discard until "$" or line feed
    }
  }
}

constexpr uint32_t kLsrRdr = 1u;  // U1LSR: receiver data ready

}  // namespace

void ISR_RxData1() {
  do {
    takeGpsByte(static_cast<char>(U1RBR));
  } while (U1LSR & kLsrRdr);
  VICVectAddr = 0;
}

// Timer0 match 0: the 100.1 ms tick. The LED pin is high for ten ticks and low for one.
void ISR_Timer0() {
  unsigned char n = static_cast<unsigned char>(led_blink + 1);
  read_sensors = 1;
  led_blink = n;
  log_count = log_count + 1;
  if (n > kLedPhases) {
    led_blink = 0;
    IOCLR0 = pins::kLed;
  } else {
    IOSET0 = pins::kLed;
  }
  T0IR = 0xFF;
  VICVectAddr = 0;
}

// RTC: enabled only while asleep; its work is to wake the processor.
void ISR_RTC() {
  ILR = kRtcIlrAll;
  VICVectAddr = 0;
}

// EINT2 (ADXL345 free fall): enabled only while asleep. The flag of an edge-sensitive
// external interrupt is cleared by writing its EXTINT bit (UM10139, EXTINT).
void ISR_EINT2() {
  VICIntEnClr = kVicEint2;
  EXTINT = kExtint2;
  VICIntEnable = kVicEint2;
  VICVectAddr = 0;
}
