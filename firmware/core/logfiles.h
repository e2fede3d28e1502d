// The pair of log files that every start creates in the card's root directory, and the
// write of a RAM buffer to one of them.
#pragma once

struct fat16_file_struct;

// Open sensor log and NMEA log; null when the file could not be created.
extern struct fat16_file_struct *LOG_FILE;
extern struct fat16_file_struct *NMEA_FILE;

// File names: "Corvandelquist%03d.csv" and "CorvandelquistNMEA%03d.csv", numbered from 000
// up, three digits with leading zeros and more past 999.
constexpr int kFileNameSize = 32;
// Writes prefix, the number (at least three digits) and ".csv" into name, NUL-terminated.
void formatLogFileName(char name[kFileNameSize], const char *prefix, int number);
// Header lines, written without a terminator; the sensor-log header has 15 commas like a row.
extern const char kLogHeader[];   // 105 bytes
extern const char kNmeaHeader[];  // 84 bytes
constexpr int kLogHeaderBytes = 105;
constexpr int kNmeaHeaderBytes = 84;

// Creates and opens the two files under the lowest free numbers: the sensor log takes the
// lowest number no sensor log uses, the NMEA log the lowest, not below it, that no NMEA log
// uses. Writes each header and syncs the card.
void createLogFile();
// Writes buf_size bytes to the file *fd and syncs the card. Nothing happens for an empty
// buffer or a null handle. Ten failed writes, or ten failed syncs, 100 delay units apart,
// reset the system.
void saveData(struct fat16_file_struct **fd, const char *buf, int buf_size);
