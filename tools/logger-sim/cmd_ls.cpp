// logger-sim ls: lists a directory of a card image through the firmware's own storage code
// on the simulated board. One entry a line: size in bytes, a tab, "d" for a directory or "-",
// a tab, the name.
#include <sys/stat.h>

#include <cstdio>
#include <exception>
#include <string>

#include "command.h"
#include "console/rprintf.h"
#include "sim/board.h"
#include "sim/devices/sd_card.h"
#include "storage/fat16.h"
#include "storage/partition.h"
#include "storage/sd_raw.h"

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

int cmd_ls(const logger_sim::Args &args) {
  std::string card_path;
  const auto pos = logger_sim::positional(args);
  if (!logger_sim::option(args, "--card", card_path) || card_path.empty() || pos.size() > 1) {
    std::fprintf(stderr, "usage: logger-sim ls --card IMG [PATH]\n");
    return 2;
  }
  const std::string path = pos.empty() ? "/" : pos[0];
  struct stat st {};
  if (::stat(card_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    std::fprintf(stderr, "logger-sim ls: cannot open card image %s\n", card_path.c_str());
    return 1;
  }
  try {
    sim::Board board;
    sim::SdCard card(board, card_path);
    enum { kOk, kNoCard, kNoVolume, kNoPath } result = kOk;
    std::string out;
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
      fat16_dir_entry_struct entry;
      if (!fat16_get_dir_entry_of_path(fs, path.c_str(), &entry)) {
        result = kNoPath;
      } else if (!(entry.attributes & FAT16_ATTRIB_DIR)) {
        out += std::to_string(entry.file_size) + "\t-\t" + entry.long_name + "\n";
      } else if (fat16_dir_struct *dd = fat16_open_dir(fs, &entry)) {
        while (fat16_read_dir(dd, &entry)) {
          // A volume label is the card's name, not an entry of the directory.
          if ((entry.attributes & FAT16_ATTRIB_VOLUME) && !(entry.attributes & FAT16_ATTRIB_DIR))
            continue;
          const bool dir = entry.attributes & FAT16_ATTRIB_DIR;
          out += std::to_string(dir ? 0 : entry.file_size) + (dir ? "\td\t" : "\t-\t") +
                 entry.long_name + "\n";
        }
        fat16_close_dir(dd);
      } else {
        result = kNoPath;
      }
      fat16_close(fs);
      partition_close(partition);
    });
    if (!ran) {
      std::fprintf(stderr, "logger-sim ls: the firmware stopped: %s\n", board.halt_reason().c_str());
      return 1;
    }
    switch (result) {
      case kOk: std::fwrite(out.data(), 1, out.size(), stdout); return 0;
      case kNoCard:
        std::fprintf(stderr, "logger-sim ls: the card in %s does not answer\n", card_path.c_str());
        break;
      case kNoVolume:
        std::fprintf(stderr, "logger-sim ls: no FAT16 volume on the card in %s\n", card_path.c_str());
        break;
      case kNoPath:
        std::fprintf(stderr, "logger-sim ls: %s: no such file or directory\n", path.c_str());
        return 1;
    }
    report_console();
    return 1;
  } catch (const std::exception &e) {
    std::fprintf(stderr, "logger-sim ls: %s\n", e.what());
    return 1;
  }
}

const logger_sim::Registration reg{"ls", "ls --card IMG [PATH]", &cmd_ls};

}  // namespace
