// MediaTek configuration (LOGGER_RECEIVER=mtk): the operations of gps/gps.h as PMTK packets
// (MediaTek MT3339 / MT3333 command manuals: GlobalTop, Quectel L80 / L86, u-blox IT500).
//
//   PMTK314,<19 rates>   output of each NMEA sentence every n position fixes, 0 = off,
//                        1 to 5; fields 0 GLL, 1 RMC, 2 VTG, 3 GGA, 4 GSA, 5 GSV, 6 GRS,
//                        7 GST, 17 ZDA, 18 MCHN, the rest reserved (sent as 0)
//   PMTK220,<ms>         position fix interval
//   PMTK313,<0|1>        SBAS satellite search off / on
//   PMTK301,<0|2>        DGPS correction source: none / SBAS (WAAS)
// The receiver answers each packet with PMTK001,<packet>,<flag>; the logger does not read it.
//
// PMTK314 sets every sentence at once, so the rates asked for so far are kept here and sent
// whole each time; disable_all_gps_msgs starts them afresh (at every power-up).
//
// Message numbers (the SiRF ones where SiRF has the message): 0 GGA, 1 GLL, 2 GSA, 3 GSV,
// 4 RMC, 5 VTG, 6 GRS, 7 GST, 8 ZDA. A number past these sends nothing; a rate above 5 is
// sent as 5, the most the packet allows.
#include "gps/receiver.h"

#if defined(LOGGER_RECEIVER_MTK)

#include "console/serial.h"
#include "gps/gps.h"
#include "gps/gps_sentence.h"

namespace {

constexpr int kFields = 19;
// PMTK314 field of each message number.
constexpr uint8_t kField[] = {3, 0, 4, 5, 1, 2, 6, 7, 17};
constexpr int kMsgCount = sizeof kField;
constexpr uint8_t kMaxRate = 5;
// Rates count position fixes: one a second makes them seconds, as PSRF103's are.
constexpr unsigned kFixIntervalMs = 1000;

constinit uint8_t mtk_rate[kFields] = {};

void send_rates() {
  GpsBody body;
  gps_body_start(body);
  gps_body_add(body, "PMTK314");
  for (int i = 0; i < kFields; ++i) {
    gps_body_add(body, ",");
    gps_body_add_number(body, mtk_rate[i]);
  }
  gps_send_sentence(body.text);
}

void send_command(const char *name, unsigned value) {
  GpsBody body;
  gps_body_start(body);
  gps_body_add(body, name);
  gps_body_add(body, ",");
  gps_body_add_number(body, value);
  gps_send_sentence(body.text);
}

}  // namespace

// RMC once a second and nothing else, with precomputed checksums.
constinit const char gps_init_string408[] =
    "$PMTK220,1000*1F\r\n"
    "$PMTK314,0,1,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0*29\r\n";
static_assert(sizeof gps_init_string408 == 69 + 1);

void config_gps_msgs(uint8_t type, uint8_t freq) {
  if (type >= kMsgCount) return;
  mtk_rate[kField[type]] = freq > kMaxRate ? kMaxRate : freq;
  send_command("PMTK220", kFixIntervalMs);
  send_rates();
}

// SBAS corrections take both: the search for SBAS satellites and SBAS as the DGPS source.
void configure_gps_waas(uint8_t enable) {
  send_command("PMTK313", enable ? 1 : 0);
  send_command("PMTK301", enable ? 2 : 0);
}

void disable_all_gps_msgs() {
  for (uint8_t &rate : mtk_rate) rate = 0;
  send_rates();
}

void GPS_init_strings() {
  for (const char *p = gps_init_string408; *p; ++p) putc_serial1(*p);
}

#endif
