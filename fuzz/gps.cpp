// Arbitrary bytes on the GPS receiver's line: through UART1 and the receive handler on the
// simulated board, the loop's hand-off copy into its 80-byte buffer, and both parsers; the
// same bytes straight into the parsers as a full buffer, and into the simulator's reader of
// recorded NMEA logs.
#include <cstdint>
#include <cstring>
#include <string>

#include "board/board.h"
#include "board/lpc214x.h"
#include "console/serial.h"
#include "core/bootup.h"
#include "core/handlers.h"
#include "core/nmea.h"
#include "gps/receiver.h"
#include "sim/board.h"
#include "sim/chip/uart.h"
#include "sim/devices/gps_receiver.h"

namespace {

constexpr sim::Cycles kCharTime = sim::kPclkHz * 10 / 4800;
constexpr size_t kMaxBytes = 1024;  // keeps each input fast: about 2 s of line

sim::Board &board() {
  static sim::Board *b = [] {
    auto *nb = new sim::Board;
    nb->call([] {
      init_serial1(kGpsBaud);  // as bootUp sets the receiver's path up
      setupInterruptSlots();
      enableGpsReceive();
      VICIntEnable = 1u << 7;
    });
    return nb;
  }();
  return *b;
}

char final_message[kGpsMessageSize];

// A receiver that stays unpowered: only its reader of recorded logs is exercised.
sim::GpsReceiver &recorded_log() {
  static sim::GpsReceiver *rx = new sim::GpsReceiver(board());
  return *rx;
}

bool digit(char c) { return c >= '0' && c <= '9'; }

// The u-blox and MediaTek parser stores an accepted fix in the SiRF widths, whatever it read:
// hhmmss.sss, ddmm.mmmm, dddmm.mmmm, ddmmyy, N/S and E/W.
void check_normalised() {
  if (kReceiver == Receiver::sirf) return;
  auto form = [](const char *s, const char *pattern) {
    for (int i = 0; pattern[i]; ++i)
      if (pattern[i] == '9' ? !digit(s[i]) : s[i] != pattern[i]) return false;
    return true;
  };
  if (!form(GPS.Time, "999999.999") || !form(GPS.Latitude.position, "9999.9999") ||
      !form(GPS.Longitude.position, "99999.9999") || !form(GPS.Date, "999999") ||
      (GPS.Latitude.direction != 'N' && GPS.Latitude.direction != 'S') ||
      (GPS.Longitude.direction != 'E' && GPS.Longitude.direction != 'W') || GPS.Fix != 'A')
    __builtin_trap();
}

void hand_off() {
  int size = gps_message_size;
  VICIntEnClr = 1u << 7;
  if (size < 1 || size > kGpsMessageSize || gps_message[size - 1] != '\n') __builtin_trap();
  for (int i = 0; i < size; ++i) {
    final_message[i] = gps_message[i];
    gps_message[i] = 0;
  }
  VICIntEnable = 1u << 7;
  gps_message_complete = 0;
  if (parseRMC(final_message)) check_normalised();
  parseGGA(final_message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // Straight into the parsers: one full 80-byte buffer, as the loop's copy is.
  static char buffer[kNmeaMaxSentence];
  std::memset(buffer, 0, sizeof buffer);
  std::memcpy(buffer, data, size < sizeof buffer ? size : sizeof buffer);
  if (parseRMC(buffer)) check_normalised();
  parseGGA(buffer);

  recorded_log().set_track_nmea(std::string(reinterpret_cast<const char *>(data), size));

  if (size > kMaxBytes) size = kMaxBytes;
  sim::Board &b = board();
  gps_message_index = 0;
  gps_message_complete = 0;
  sim::Cycles t = b.now();
  for (size_t i = 0; i < size; ++i) {
    t += kCharTime;
    uint8_t byte = data[i];
    b.at(t, [&b, byte] { b.uart1().line_receive(byte, 4800); });
  }
  const sim::Cycles end = t + kCharTime;
  b.call([&b, end] {
    while (b.now() < end) {
      if (gps_message_complete) hand_off();
      delay_ms(1);
    }
  });
  if (gps_message_index < 0 || gps_message_index > kGpsMessageSize) __builtin_trap();
  return 0;
}
