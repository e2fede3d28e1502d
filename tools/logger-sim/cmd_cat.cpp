// logger-sim cat: writes a file of a card image to standard output, read through the
// firmware's own storage code on the simulated board.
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

int cmd_cat(const logger_sim::Args &args) {
  std::string card_path;
  const auto pos = logger_sim::positional(args);
  if (!logger_sim::option(args, "--card", card_path) || card_path.empty() || pos.size() != 1) {
    std::fprintf(stderr, "usage: logger-sim cat --card IMG PATH\n");
    return 2;
  }
  const std::string path = pos[0];
  struct stat st {};
  if (::stat(card_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    std::fprintf(stderr, "logger-sim cat: cannot open card image %s\n", card_path.c_str());
    return 1;
  }
  try {
    sim::Board board;
    sim::SdCard card(board, card_path);
    enum { kOk, kNoCard, kNoVolume, kNoPath, kDirectory, kReadError } result = kOk;
    std::string out;
    uint32_t expected = 0;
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
      if (!fat16_get_dir_entry_of_path(fs, path.c_str(), &entry) || entry.entry_offset == 0) {
        result = kNoPath;
      } else if (entry.attributes & FAT16_ATTRIB_DIR) {
        result = kDirectory;
      } else if (fat16_file_struct *fd = fat16_open_file(fs, &entry)) {
        expected = entry.file_size;
        uint8_t buf[4096];
        int16_t n;
        while ((n = fat16_read_file(fd, buf, sizeof buf)) > 0)
          out.append(reinterpret_cast<const char *>(buf), static_cast<size_t>(n));
        if (n < 0 || out.size() != entry.file_size) result = kReadError;
        fat16_close_file(fd);
      } else {
        result = kReadError;
      }
      fat16_close(fs);
      partition_close(partition);
    });
    if (!ran) {
      std::fprintf(stderr, "logger-sim cat: the firmware stopped: %s\n", board.halt_reason().c_str());
      return 1;
    }
    switch (result) {
      case kOk: std::fwrite(out.data(), 1, out.size(), stdout); return 0;
      case kNoCard:
        std::fprintf(stderr, "logger-sim cat: the card in %s does not answer\n", card_path.c_str());
        break;
      case kNoVolume:
        std::fprintf(stderr, "logger-sim cat: no FAT16 volume on the card in %s\n", card_path.c_str());
        break;
      case kNoPath:
        std::fprintf(stderr, "logger-sim cat: %s: no such file\n", path.c_str());
        return 1;
      case kDirectory:
        std::fprintf(stderr, "logger-sim cat: %s: is a directory\n", path.c_str());
        return 1;
      case kReadError:
        // What was read is still written out: the start of a damaged file.
        std::fwrite(out.data(), 1, out.size(), stdout);
        std::fprintf(stderr, "logger-sim cat: %s: read %zu of %lu bytes; the file's cluster chain is broken\n",
                     path.c_str(), out.size(), static_cast<unsigned long>(expected));
        return 1;
    }
    std::string text;
    for (char c : console_text)
      if (c != '\r') text.push_back(c);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    if (!text.empty()) std::fprintf(stderr, "  (firmware: %s)\n", text.c_str());
    return 1;
  } catch (const std::exception &e) {
    std::fprintf(stderr, "logger-sim cat: %s\n", e.what());
    return 1;
  }
}

const logger_sim::Registration reg{"cat", "cat --card IMG PATH", &cmd_cat};

}  // namespace
