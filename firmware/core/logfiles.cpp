#include "core/logfiles.h"

#include <stdint.h>
#include <string.h>

#include "board/board.h"
#include "console/rprintf.h"
#include "core/stats.h"
#include "storage/fat16.h"
#include "storage/rootdir.h"
#include "storage/sd_raw.h"

constinit struct fat16_file_struct *LOG_FILE = nullptr;
constinit struct fat16_file_struct *NMEA_FILE = nullptr;

constinit const char kLogHeader[] =
    "Date, UTC, X, Y, Z, Batt, Pres., SCP Temp., SHT Temp, Humidity, Fix, Lat., Lat. Dir., "
    "Long., Long. Dir.,\n";
constinit const char kNmeaHeader[] =
    "Message ID, Time, Status, Lat., N/S, Long., E/W, Speed, Course, Date, Magnetic Var.\n";
static_assert(sizeof(kLogHeader) - 1 == kLogHeaderBytes);
static_assert(sizeof(kNmeaHeader) - 1 == kNmeaHeaderBytes);

namespace {

constexpr int kSaveAttempts = 10;
constexpr int kRetryDelay = 100;

constinit char file_name[kFileNameSize] = {};

// The number tried next, for both names; it only grows during a run.
constinit int file_number = 0;

}  // namespace

void formatLogFileName(char name[kFileNameSize], const char *prefix, int number) {
  char digits[12];
  int n = 0;
  unsigned u = number < 0 ? 0u : static_cast<unsigned>(number);
  do {
    digits[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u);
  while (n < 3) digits[n++] = '0';
  int len = 0;
  while (*prefix && len < kFileNameSize - 1) name[len++] = *prefix++;
  while (n && len < kFileNameSize - 1) name[len++] = digits[--n];
  for (const char *ext = ".csv"; *ext && len < kFileNameSize - 1; ++ext) name[len++] = *ext;
  name[len] = '\0';
}

static void findFreeName(const char *prefix) {
  formatLogFileName(file_name, prefix, file_number);
  while (root_file_exists(file_name)) {
    ++file_number;
    formatLogFileName(file_name, prefix, file_number);
  }
}

void createLogFile() {
  // Each header takes a cluster. On a full card the pair would be two more empty files at
  // every start, and the header's failed write would reset the logger into the next start.
  if (root_free_clusters(2) < 2) {
    rprintf("SD Card Full\n");
    return;
  }
  findFreeName("Corvandelquist");
  LOG_FILE = root_open_new(file_name);
  fat16_write_file(LOG_FILE, reinterpret_cast<const uint8_t *>(kLogHeader), kLogHeaderBytes);
  sd_raw_sync();

  findFreeName("CorvandelquistNMEA");
  NMEA_FILE = root_open_new(file_name);
  fat16_write_file(NMEA_FILE, reinterpret_cast<const uint8_t *>(kNmeaHeader), kNmeaHeaderBytes);
  sd_raw_sync();
}

void saveData(struct fat16_file_struct **fd, const char *buf, int buf_size) {
  if (buf_size <= 0 || fd == nullptr || *fd == nullptr) return;

  for (int failures = 0;;) {
    int16_t written = fat16_write_file(*fd, reinterpret_cast<const uint8_t *>(buf),
                                       static_cast<uint16_t>(buf_size));
    if (!(static_cast<uint16_t>(written) & 0x8000u)) break;
    delay_ms(kRetryDelay);
    if (++failures >= kSaveAttempts) reset();
  }

  for (int failures = 0;;) {
    if (sd_raw_sync()) {
      ++core_stats.flushes;
      return;
    }
    delay_ms(kRetryDelay);
    if (++failures >= kSaveAttempts) reset();
  }
}
