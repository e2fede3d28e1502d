// logger-sim cat: writes a file of a card image to standard output, read through the
// firmware's own storage code on the simulated board.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "card_volume.h"
#include "command.h"

namespace {

struct CatArgs {
  std::string card;
  std::string path;
};

int cmd_cat(const CatArgs &a) {
  const std::string &card_path = a.card;
  const std::string &path = a.path;
  enum { kOk, kNoPath, kDirectory, kReadError } result = kOk;
  uint64_t written = 0;
  uint32_t expected = 0;
  bool ok = logger_sim::with_card_volume("logger-sim cat", card_path, [&](fat16_fs_struct *fs) {
    fat16_dir_entry_struct entry;
    if (!logger_sim::find_entry(fs, path, &entry)) {
      result = kNoPath;
    } else if (entry.attributes & FAT16_ATTRIB_DIR) {
      result = kDirectory;
    } else if (fat16_file_struct *fd = fat16_open_file(fs, &entry)) {
      expected = entry.file_size;
      // Written out as read: what a damaged file holds up to its break still comes out.
      static uint8_t buf[16384];
      int16_t n;
      while ((n = fat16_read_file(fd, buf, sizeof buf)) > 0) {
        std::fwrite(buf, 1, static_cast<size_t>(n), stdout);
        written += static_cast<uint64_t>(n);
      }
      if (n < 0 || written != entry.file_size) result = kReadError;
      fat16_close_file(fd);
    } else {
      result = kReadError;
    }
  });
  std::fflush(stdout);
  if (!ok) return 1;
  switch (result) {
    case kOk: return 0;
    case kNoPath: std::fprintf(stderr, "logger-sim cat: %s: no such file\n", path.c_str()); return 1;
    case kDirectory: std::fprintf(stderr, "logger-sim cat: %s: is a directory\n", path.c_str()); return 1;
    case kReadError:
      std::fprintf(stderr, "logger-sim cat: %s: read %llu of %lu bytes; the file's cluster chain is broken\n",
                   path.c_str(), static_cast<unsigned long long>(written), static_cast<unsigned long>(expected));
      return 1;
  }
  return 1;
}

void setup_cat(CLI::App &app) {
  CLI::App *cmd = app.add_subcommand("cat", "write a file of a card image to standard output");
  auto a = std::make_shared<CatArgs>();
  cmd->add_option("--card", a->card, "the card image (read only)")->required();
  cmd->add_option("PATH", a->path, "the file on the card; names match as on a PC, in any case")->required();
  cmd->callback([a] { logger_sim::finish(cmd_cat(*a)); });
}

const logger_sim::Registration reg_cat{&setup_cat};

}  // namespace
