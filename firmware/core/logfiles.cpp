#include "core/logfiles.h"

#include <stdint.h>
#include <string.h>

#include "board/board.h"
#include "board/lpc214x.h"
#include "board/pins.h"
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

// "SD Card Full" goes out once a run, however many files end on it.
constinit char card_full_reported = 0;

}  // namespace

void formatLogFileName(char name[kFileNameSize], const char *prefix, int number) {
  char digits[10];
  const int n = decimal_digits(number < 0 ? 0u : static_cast<uint32_t>(number), digits);
  int len = 0;
  while (*prefix && len < kFileNameSize - 1) name[len++] = *prefix++;
  for (int pad = n; pad < 3 && len < kFileNameSize - 1; ++pad) name[len++] = '0';
  for (int i = 0; i < n && len < kFileNameSize - 1; ++i) name[len++] = digits[i];
  for (const char *ext = ".csv"; *ext && len < kFileNameSize - 1; ++ext) name[len++] = *ext;
  name[len] = '\0';
}

namespace {

constexpr const char *kLogPrefix = "Corvandelquist";
constexpr const char *kNmeaPrefix = "CorvandelquistNMEA";

// Which numbers of one window the two kinds of name use.
struct NumberWindow {
  int base;
  int size;
  uint8_t used[2][kNumberWindow / 8];
};

// The number that `name` carries if it is exactly a log name of that prefix (the name
// formatLogFileName gives, compared as a search for it compares), else -1.
int numberOf(const char *name, const char *prefix) {
  const size_t n = strlen(prefix);
  if (strncmp(name, prefix, n) != 0) return -1;
  int value = 0;
  int digits = 0;
  for (const char *c = name + n; *c >= '0' && *c <= '9'; ++c) {
    if (++digits > 9) return -1;
    value = value * 10 + (*c - '0');
  }
  char formatted[kFileNameSize];
  formatLogFileName(formatted, prefix, value);
  return strncmp(name, formatted, FAT16_NAME_MAX) == 0 ? value : -1;
}

void noteName(const char *name, void *ctx) {
  auto *w = static_cast<NumberWindow *>(ctx);
  const char *prefixes[2] = {kLogPrefix, kNmeaPrefix};
  for (int kind = 0; kind < 2; ++kind) {
    const int number = numberOf(name, prefixes[kind]);
    if (number < w->base || number - w->base >= w->size) continue;
    const int bit = number - w->base;
    w->used[kind][bit / 8] = static_cast<uint8_t>(w->used[kind][bit / 8] | 1u << (bit % 8));
  }
}

// The lowest number from `from` on that the window holds and its names do not use; -1 if
// there is none in the window.
int firstUnused(const NumberWindow &w, int kind, int from) {
  for (int bit = from > w.base ? from - w.base : 0; bit < w.size; ++bit) {
    if (!(w.used[kind][bit / 8] & 1u << (bit % 8))) return w.base + bit;
  }
  return -1;
}

// The number-by-number search: each probe a lookup of the name.
int probe(const char *prefix, int number) {
  formatLogFileName(file_name, prefix, number);
  while (root_file_exists(file_name)) {
    ++number;
    formatLogFileName(file_name, prefix, number);
  }
  return number;
}

}  // namespace

LogNumbers findLogNumbers(int from, int window) {
  if (window < 1 || window > kNumberWindow) window = kNumberWindow;
  LogNumbers found{-1, -1};
  // A window whose numbers are all used needs at least `window` names of that kind: the
  // passes are bounded by the directory's size.
  for (int base = from < 0 ? 0 : from;; base += window) {
    NumberWindow w;
    memset(&w, 0, sizeof w);
    w.base = base;
    w.size = window;
    char pattern[kFileNameSize];
    formatLogFileName(pattern, kNmeaPrefix, base);  // the longer of the two names
    if (!root_scan(pattern, noteName, &w)) {
      // A card that fails a pass: the search of a name at a time, which the create's own
      // failure then answers.
      if (found.log < 0) found.log = probe(kLogPrefix, base);
      found.nmea = probe(kNmeaPrefix, found.log > base ? found.log : base);
      return found;
    }
    if (found.log < 0) found.log = firstUnused(w, 0, base);
    if (found.log >= 0) found.nmea = firstUnused(w, 1, found.log);
    if (found.nmea >= 0) return found;
  }
}

namespace {

// A message the reset that follows must not cut short: a watchdog reset empties the UART's
// transmit FIFO.
void sayBeforeReset(const char *format, const char *name) {
  rprintf(format, name);
  while (!(U1LSR & 0x40)) {  // TEMT: FIFO and shift register empty
  }
}

// Whether a write to this file came up short because the volume has no cluster left. Only a
// file whose position is the end of its last cluster (or that has none) needs a new one;
// then the FAT is searched for a free entry, round the whole FAT from where the allocator
// starts. A FAT that cannot be read is a failing card, not a full one.
bool cardFull(const fat16_file_struct *fd) {
  const fat16_fs_struct *fs = fd->fs;
  if (fd->pos % fs->header.cluster_size != 0) return false;
  uint8_t ok;
  const uint16_t free_cluster = fat16_find_free_cluster(fs, &ok);
  return ok && free_cluster >= fat16_cluster_max(fs);
}

enum class Stored { kAll, kCardFull, kFailed };

// Writes all buf_size bytes at the file's position and syncs the card. fat16_write_file
// answers with the bytes it stored, which may be fewer than asked (a block write failing
// under it rolls the file's size back, and the count with it): the rest is written again, and
// every attempt that leaves bytes unwritten counts towards the ten. kFailed after ten such
// attempts or ten failed syncs, 100 delay units apart. On a full card the file ends with
// what fit: that is synced, the handle is closed and nulled (later flushes of the file skip
// it), and the console says so once.
Stored store(struct fat16_file_struct **fd, const char *buf, int buf_size) {
  Stored result = Stored::kAll;
  int done = 0;
  for (int failures = 0; done < buf_size;) {
    const int16_t written =
        fat16_write_file(*fd, reinterpret_cast<const uint8_t *>(buf + done),
                         static_cast<uint16_t>(buf_size - done));
    if (!(static_cast<uint16_t>(written) & 0x8000u)) done += written;
    if (done >= buf_size) break;
    if (cardFull(*fd)) {
      result = Stored::kCardFull;
      break;
    }
    delay_ms(kRetryDelay);
    if (++failures >= kSaveAttempts) return Stored::kFailed;
  }
  for (int failures = 0; !sd_raw_sync();) {
    delay_ms(kRetryDelay);
    if (++failures >= kSaveAttempts) return Stored::kFailed;
  }
  if (result == Stored::kCardFull) {
    fat16_close_file(*fd);
    *fd = nullptr;
    if (!card_full_reported) rprintf("SD Card Full\n");
    card_full_reported = 1;
  }
  return result;
}

// Creates a new file under the lowest free number of `prefix` and writes its header. An
// attempt that fails is made again with the same name, which opens the entry an earlier
// attempt may have left, so no stray file is made. When the card takes writes but the file
// cannot be created, the root directory has no room for it: the logger runs on without it.
// When the card refuses writes, the console names the file and the system resets, as after
// a failed flush, so that no run logs into a file it never made; with USB power on P0.23 it
// goes on without the file instead, so that the loop's first pass serves the card to the PC.
fat16_file_struct *openLogFile(const char *prefix, int number, const char *header,
                               int header_bytes) {
  formatLogFileName(file_name, prefix, number);
  fat16_file_struct *file = nullptr;
  for (int failures = 0; !(file = root_open_planned(file_name));) {
    delay_ms(kRetryDelay);
    if (++failures < kSaveAttempts) continue;
    if (sd_raw_sync()) {
      rprintf("No Room For %s\n", file_name);
      return nullptr;
    }
    break;
  }
  if (file && store(&file, header, header_bytes) != Stored::kFailed) return file;
  sayBeforeReset("File Create Error %s\n", file_name);
  if (!(IOPIN0 & pins::kUsbVbus)) {
    for (;;) reset();
  }
  // No file to write to, so the USB step writes nothing before it hands the card over.
  fat16_close_file(file);
  return nullptr;
}

}  // namespace

void createLogFile() {
  // Each header takes a cluster. On a full card the pair would be two more empty files at
  // every start, and the header's failed write would reset the logger into the next start.
  if (root_free_clusters(2) < 2) {
    rprintf("SD Card Full\n");
    return;
  }
  // The sensor log takes the lowest number from file_number on that no sensor log uses, the
  // NMEA log the lowest from there that no NMEA log uses: one pass over the root directory
  // finds both (the creates use what it found of the free slots).
  const LogNumbers numbers = findLogNumbers(file_number);
  file_number = numbers.nmea;
  LOG_FILE = openLogFile(kLogPrefix, numbers.log, kLogHeader, kLogHeaderBytes);
  NMEA_FILE = openLogFile(kNmeaPrefix, numbers.nmea, kNmeaHeader, kNmeaHeaderBytes);
}

void saveData(struct fat16_file_struct **fd, const char *buf, int buf_size) {
  if (buf_size <= 0 || fd == nullptr || *fd == nullptr) return;
  switch (store(fd, buf, buf_size)) {
    case Stored::kAll: ++core_stats.flushes; break;
    case Stored::kCardFull: break;
    case Stored::kFailed:
      for (;;) reset();
  }
}
