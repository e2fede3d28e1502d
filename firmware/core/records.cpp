#include "core/records.h"

#include <string.h>

#include "board/board.h"
#include "board/lpc214x.h"
#include "core/acquisition.h"
#include "core/nmea.h"

constinit char log_data[kLogDataSize] = {};
constinit int log_data_index = 0;
constinit char nmea_data[kNmeaDataSize] = {};
constinit int nmea_data_index = 0;

namespace {

// Appends bytes at log_data_index, never past the end of log_data.
void put(const char *s, int n) {
  int room = kLogDataSize - log_data_index;
  if (n > room) n = room;
  if (n <= 0) return;
  memcpy(log_data + log_data_index, s, static_cast<size_t>(n));
  log_data_index += n;
}

void putChar(char c) { put(&c, 1); }

void putCommas(int n) {
  for (int i = 0; i < n; ++i) putChar(',');
}

// "%d," : a signed decimal integer and its comma.
void putInt(int v) {
  char digits[10];
  // Work in unsigned so that INT_MIN needs no special case.
  const int n = decimal_digits(v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v), digits);
  if (v < 0) putChar('-');
  put(digits, n);
  putChar(',');
}

void putTwoDigits(unsigned v) {
  putChar(static_cast<char>('0' + v / 10 % 10));
  putChar(static_cast<char>('0' + v % 10));
}

}  // namespace

void appendLogRow() {
  // Time: the accepted sentence's date and time, else the RTC's time of day if it has one.
  if (new_gps_data && GPS.Fix == 'A') {
    put(GPS.Date, 6);
    putChar(',');
    put(GPS.Time, 10);
  } else {
    putChar(',');
    if (RTC_Set) {
      putTwoDigits(HOUR);
      putTwoDigits(MIN);
      putTwoDigits(SEC);
    }
  }
  putChar(',');

  if (new_sensor_data) {
    putInt(acceleration_x);
    putInt(acceleration_y);
    putInt(acceleration_z);
    putInt(battery_level);
    battery_level = 0;
    acceleration_x = 0;
    acceleration_y = 0;
    acceleration_z = 0;
  } else {
    putCommas(4);
  }

  if (new_scp_data) {
    putInt(static_cast<int>(scp_pressure));
    putInt(scp_temp);
    new_scp_data = 0;
    scp_pressure = 0;
    scp_temp = 0;
  } else {
    putCommas(2);
  }

  if (new_sht_data) {
    putInt(sht_temp);
    putInt(sht_humidity);
    new_sht_data = 0;
    sht_temp = 0;
    sht_humidity = 0;
  } else {
    putCommas(2);
  }

  if (new_gps_data) {
    putChar(GPS.Fix);
    putChar(',');
    put(GPS.Latitude.position, 9);
    putChar(',');
    putChar(GPS.Latitude.direction);
    putChar(',');
    put(GPS.Longitude.position, 10);
    putChar(',');
    putChar(GPS.Longitude.direction);
    putChar(',');
  } else {
    putCommas(5);
  }

  putChar('\n');
}

void appendNmeaSentence() {
  int n = final_gps_message_size;
  if (n > kGpsMessageSize) n = kGpsMessageSize;
  if (n > kNmeaDataSize - nmea_data_index) n = kNmeaDataSize - nmea_data_index;
  if (n <= 0) return;
  memcpy(nmea_data + nmea_data_index, final_message, static_cast<size_t>(n));
  nmea_data_index += n;
}
