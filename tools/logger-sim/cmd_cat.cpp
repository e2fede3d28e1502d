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
  std::string out;
  uint32_t expected = 0;
  bool ok = logger_sim::with_card_volume("cat", card_path, [&](fat16_fs_struct *fs) {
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
  });
  if (!ok) return 1;
  switch (result) {
    case kOk: std::fwrite(out.data(), 1, out.size(), stdout); return 0;
    case kNoPath: std::fprintf(stderr, "logger-sim cat: %s: no such file\n", path.c_str()); return 1;
    case kDirectory: std::fprintf(stderr, "logger-sim cat: %s: is a directory\n", path.c_str()); return 1;
    case kReadError:
      // What was read is still written out: the start of a damaged file.
      std::fwrite(out.data(), 1, out.size(), stdout);
      std::fprintf(stderr, "logger-sim cat: %s: read %zu of %lu bytes; the file's cluster chain is broken\n",
                   path.c_str(), out.size(), static_cast<unsigned long>(expected));
      return 1;
  }
  return 1;
}

void setup(CLI::App &app) {
  CLI::App *cmd = app.add_subcommand("cat", "write a file of a card image to standard output");
  auto a = std::make_shared<CatArgs>();
  cmd->add_option("--card", a->card, "the card image")->required();
  cmd->add_option("PATH", a->path, "the file on the card")->required();
  cmd->callback([a] { logger_sim::finish(cmd_cat(*a)); });
}

const logger_sim::Registration reg{&setup};

}  // namespace
