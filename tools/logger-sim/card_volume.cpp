#include "card_volume.h"

#include <sys/stat.h>

#include <cstdio>
#include <exception>

#include "console/rprintf.h"
#include "sim/board.h"
#include "sim/devices/sd_card.h"
#include "storage/partition.h"
#include "storage/sd_raw.h"

namespace logger_sim {

namespace {

std::string console_text;
int console_put(int c) {
  console_text.push_back(static_cast<char>(c));
  return c;
}

// Why the card could not be read, from what the firmware printed.
void report_console() {
  std::string text;
  for (char c : console_text)
    if (c != '\r') text.push_back(c);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  if (!text.empty()) std::fprintf(stderr, "  (firmware: %s)\n", text.c_str());
}

}  // namespace

bool with_card_volume(const char *tool, const std::string &card_path,
                      const std::function<void(fat16_fs_struct *fs)> &use) {
  struct stat st {};
  if (::stat(card_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    std::fprintf(stderr, "logger-sim %s: cannot open card image %s\n", tool, card_path.c_str());
    return false;
  }
  try {
    sim::Board board;
    sim::SdCard card(board, card_path);
    enum { kOk, kNoCard, kNoVolume } result = kOk;
    console_text.clear();
    const bool ran = board.call([&] {
      rprintf_devopen(console_put);
      if (!sd_raw_init()) {
        result = kNoCard;
        return;
      }
      partition_struct *partition = partition_open(sd_raw_read, sd_raw_read_interval, sd_raw_write, 0);
      fat16_fs_struct *fs = partition ? fat16_open(partition) : nullptr;
      if (!fs) {
        partition_close(partition);
        partition = partition_open(sd_raw_read, sd_raw_read_interval, sd_raw_write, -1);
        fs = partition ? fat16_open(partition) : nullptr;
      }
      if (!fs) {
        result = kNoVolume;
        partition_close(partition);
        return;
      }
      use(fs);
      fat16_close(fs);
      partition_close(partition);
    });
    if (!ran) {
      std::fprintf(stderr, "logger-sim %s: the firmware stopped: %s\n", tool, board.halt_reason().c_str());
      return false;
    }
    if (result == kOk) return true;
    if (result == kNoCard)
      std::fprintf(stderr, "logger-sim %s: the card in %s does not answer\n", tool, card_path.c_str());
    else
      std::fprintf(stderr, "logger-sim %s: no FAT16 volume on the card in %s\n", tool, card_path.c_str());
    report_console();
    return false;
  } catch (const std::exception &e) {
    std::fprintf(stderr, "logger-sim %s: %s\n", tool, e.what());
    return false;
  }
}

}  // namespace logger_sim
