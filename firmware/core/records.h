// The two RAM log buffers and the text formats that go into them.
//
// Sensor-log row: 15 fields, each followed by a comma, then a line feed, in five groups
// written whole or left empty:
//   Date,UTC,  X,Y,Z,Batt,  Pres.,SCP Temp.,  SHT Temp,Humidity,  Fix,Lat.,Lat. Dir.,Long.,Long. Dir.,
//   190307,141503.000,12,65530,251,3996,101325,770,2291,4403,A,5130.4821,N,00007.8853,W,
// NMEA-log line: an accepted RMC sentence byte for byte, "$" to line feed.
//
// The buffers hold unterminated text whose index is its length. Rows and sentences are
// appended only below the flush threshold (400), so neither buffer can overflow: a row is
// at most kMaxRowBytes and a sentence at most 80 bytes.
#pragma once

constexpr int kLogDataSize = 512;
constexpr int kNmeaDataSize = 1024;
// The widest row the value ranges allow is about 110 bytes; anything wider is cut at the
// end of the buffer rather than written past it.
constexpr int kMaxRowBytes = kLogDataSize - 400;

extern char log_data[kLogDataSize];
extern int log_data_index;
extern char nmea_data[kNmeaDataSize];
extern int nmea_data_index;

// Appends one sensor-log row at log_data_index from the readings and flags of the pass
// (core/acquisition.h), clearing each written group's values and flags.
void appendLogRow();
// Appends final_gps_message_size bytes of final_message to the NMEA buffer.
void appendNmeaSentence();
