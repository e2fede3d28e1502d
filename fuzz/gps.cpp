// Arbitrary bytes on the GPS receiver's line: through UART1 and the receive handler on the
// simulated board, the loop's hand-off copy into its 80-byte buffer, and both parsers; the
// same bytes straight into the parsers as a full buffer, and into the simulator's reader of
// recorded NMEA logs. In the SiRF build parseRMC's result and what it stores are checked
// against a table of the acceptance rules.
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

// An independent reading of the RMC acceptance rules of the SiRF build, from its table of
// steps: the result parseRMC must give and what GPS must hold after it, from what it held.
// The sentence is the text up to its first line feed within the 80-byte buffer.
struct RmcStep {
  int field;
  char *dest;
  int size;       // 1: a letter, which keeps the field's last character
  int length;     // the field's required length; 0: any
  char required;  // the letter the destination must then hold; 0: any
};

bool hex_digit(char c) { return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// No control byte nor byte above 0x7E after "$"; with "*", two hex digits equal to the XOR
// of the characters between "$" and "*", then the line ending; without, a last field of at
// most one character.
bool arrived_intact(const std::string &line) {
  std::string body = line.substr(1);
  if (!body.empty() && body.back() == '\r') body.pop_back();
  for (char c : body)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) return false;
  const size_t star = body.find('*');
  if (star == std::string::npos) return body.size() - body.rfind(',') - 1 <= 1;
  if (body.size() != star + 3 || !hex_digit(body[star + 1]) || !hex_digit(body[star + 2])) return false;
  unsigned sum = 0;
  for (size_t i = 0; i < star; ++i) sum ^= static_cast<unsigned char>(body[i]);
  return sum == std::stoul(body.substr(star + 1), nullptr, 16);
}

int expected_rmc(const char *text, GPSdata *gps) {
  const char *lf = static_cast<const char *>(std::memchr(text, '\n', kNmeaMaxSentence));
  if (!lf) return 0;
  const std::string line(text, static_cast<size_t>(lf - text));
  std::string fields[12];
  int n = 0;
  for (char c : line) {
    if (c == ',') {
      if (++n > 11) return 0;
    } else {
      fields[n].push_back(c);
    }
  }
  if (n != 11 || line.compare(0, 3, "$GP") != 0 || !arrived_intact(line)) return 0;
  const RmcStep steps[] = {
      {1, gps->Time, 10, 10, 0},
      {2, &gps->Fix, 1, 0, 'A'},
      {3, gps->Latitude.position, 15, 9, 0},
      {4, &gps->Latitude.direction, 1, 0, 0},
      {5, gps->Longitude.position, 15, 10, 0},
      {6, &gps->Longitude.direction, 1, 0, 0},
      {9, gps->Date, 6, 0, 0},
  };
  for (const RmcStep &step : steps) {
    const std::string &f = fields[step.field];
    if (step.size == 1) {
      if (!f.empty()) *step.dest = f.back();
    } else {
      f.copy(step.dest, static_cast<size_t>(step.size));
    }
    if (step.length && static_cast<int>(f.size()) != step.length) return 0;
    if (step.required && *step.dest != step.required) return 0;
  }
  return 1;
}

// parseRMC, checked against the table in the SiRF build.
int checked_rmc(const char *text) {
  GPSdata expect = GPS;
  const int want = kReceiver == Receiver::sirf ? expected_rmc(text, &expect) : 0;
  const int got = parseRMC(text);
  if (kReceiver == Receiver::sirf && (got != want || std::memcmp(&GPS, &expect, sizeof GPS) != 0))
    __builtin_trap();
  return got;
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
  if (checked_rmc(final_message)) check_normalised();
  parseGGA(final_message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // Straight into the parsers: one full 80-byte buffer, as the loop's copy is.
  static char buffer[kNmeaMaxSentence];
  std::memset(buffer, 0, sizeof buffer);
  std::memcpy(buffer, data, size < sizeof buffer ? size : sizeof buffer);
  if (checked_rmc(buffer)) check_normalised();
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
