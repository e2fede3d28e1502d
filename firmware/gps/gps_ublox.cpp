// u-blox configuration (LOGGER_RECEIVER=ublox): the operations of gps/gps.h in the forms of
// the u-blox 6 / 7 / M8 receiver descriptions.
//
//   PUBX,40,<msgId>,<rddc>,<rus1>,<rus2>,<rusb>,<rspi>,<reserved>
//       output rate of one NMEA message on each port (I2C, UART1, UART2, USB, SPI), in
//       navigation solutions (one a second by default): 0 = off. The logger's line is the
//       module's UART1; the other ports are set to 0 as well.
//   UBX-CFG-SBAS (class 0x06, id 0x16)
//       there is no text sentence for SBAS: a binary UBX frame, "B5 62", class, id, a
//       little-endian length, the payload and the 8-bit Fletcher checksum over class to
//       payload. The receiver answers it with UBX-ACK-ACK, which the logger does not read.
//
// Message numbers (the SiRF ones where SiRF has the message): 0 GGA, 1 GLL, 2 GSA, 3 GSV,
// 4 RMC, 5 VTG, 6 GRS, 7 GST, 8 ZDA, 9 GBS, 10 DTM, 11 GNS: every standard NMEA message a
// u-blox 6 to M8 can send. A number past these sends nothing.
#include "gps/receiver.h"

#if defined(LOGGER_RECEIVER_UBLOX)

#include "console/serial.h"
#include "gps/gps.h"
#include "gps/gps_sentence.h"

namespace {

constexpr const char *kMsgId[] = {"GGA", "GLL", "GSA", "GSV", "RMC", "VTG",
                                  "GRS", "GST", "ZDA", "GBS", "DTM", "GNS"};
constexpr int kMsgCount = sizeof kMsgId / sizeof kMsgId[0];

void send_ubx(uint8_t msg_class, uint8_t id, const uint8_t *payload, uint16_t length) {
  uint8_t ck_a = 0, ck_b = 0;
  auto put = [&](uint8_t byte) {
    putc_serial1(byte);
    ck_a = static_cast<uint8_t>(ck_a + byte);
    ck_b = static_cast<uint8_t>(ck_b + ck_a);
  };
  putc_serial1(0xB5);
  putc_serial1(0x62);
  put(msg_class);
  put(id);
  put(static_cast<uint8_t>(length & 0xFF));
  put(static_cast<uint8_t>(length >> 8));
  for (uint16_t i = 0; i < length; ++i) put(payload[i]);
  putc_serial1(ck_a);
  putc_serial1(ck_b);
}

}  // namespace

// Every message but RMC off, then RMC once a second, with precomputed checksums.
constinit const char gps_init_string408[] =
    "$PUBX,40,GGA,0,0,0,0,0,0*5A\r\n"
    "$PUBX,40,GLL,0,0,0,0,0,0*5C\r\n"
    "$PUBX,40,GSA,0,0,0,0,0,0*4E\r\n"
    "$PUBX,40,GSV,0,0,0,0,0,0*59\r\n"
    "$PUBX,40,VTG,0,0,0,0,0,0*5E\r\n"
    "$PUBX,40,GRS,0,0,0,0,0,0*5D\r\n"
    "$PUBX,40,GST,0,0,0,0,0,0*5B\r\n"
    "$PUBX,40,ZDA,0,0,0,0,0,0*44\r\n"
    "$PUBX,40,GBS,0,0,0,0,0,0*4D\r\n"
    "$PUBX,40,DTM,0,0,0,0,0,0*46\r\n"
    "$PUBX,40,GNS,0,0,0,0,0,0*41\r\n"
    "$PUBX,40,RMC,0,1,0,0,0,0*46\r\n";
static_assert(sizeof gps_init_string408 == 348 + 1);

void config_gps_msgs(uint8_t type, uint8_t freq) {
  if (type >= kMsgCount) return;
  GpsBody body;
  gps_body_start(body);
  gps_body_add(body, "PUBX,40,");
  gps_body_add(body, kMsgId[type]);
  gps_body_add(body, ",0,");
  gps_body_add_number(body, freq);
  gps_body_add(body, ",0,0,0,0");
  gps_send_sentence(body.text);
}

// CFG-SBAS payload: mode (bit 0 enabled), usage (bit 0 ranging, bit 1 differential
// corrections, bit 2 integrity), maxSBAS channels, scanmode2, scanmode1 (little-endian);
// scanmode 0 searches every SBAS PRN. Integrity use stays off: it would restrict navigation to
// the satellites the SBAS monitors.
void configure_gps_waas(uint8_t enable) {
  const uint8_t payload[8] = {static_cast<uint8_t>(enable ? 1 : 0), 0x03, 3, 0, 0, 0, 0, 0};
  send_ubx(0x06, 0x16, payload, sizeof payload);
}

void disable_all_gps_msgs() {
  for (int type = 0; type < kMsgCount; ++type) config_gps_msgs(static_cast<uint8_t>(type), 0);
}

void GPS_init_strings() {
  for (const char *p = gps_init_string408; *p; ++p) putc_serial1(*p);
}

#endif
