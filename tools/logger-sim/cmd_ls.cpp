// logger-sim ls: lists a directory of a card image through the firmware's own storage code
// on the simulated board. One entry a line: size in bytes, a tab, "d" for a directory or "-",
// a tab, the name.
#include <cstdio>
#include <memory>
#include <string>

#include "card_volume.h"
#include "command.h"

namespace {

struct LsArgs {
  std::string card;
  std::string path = "/";
};

int cmd_ls(const LsArgs &a) {
  const std::string &card_path = a.card;
  const std::string &path = a.path;
  bool found = true;
  std::string out;
  bool ok = logger_sim::with_card_volume("logger-sim ls", card_path, [&](fat16_fs_struct *fs) {
    fat16_dir_entry_struct entry;
    if (!logger_sim::find_entry(fs, path, &entry)) {
      found = false;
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
      found = false;
    }
  });
  if (!ok) return 1;
  if (!found) {
    std::fprintf(stderr, "logger-sim ls: %s: no such file or directory\n", path.c_str());
    return 1;
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

void setup_ls(CLI::App &app) {
  CLI::App *cmd = app.add_subcommand("ls", "list a directory of a card image (size, d or -, name)");
  auto a = std::make_shared<LsArgs>();
  cmd->add_option("--card", a->card, "the card image (read only)")->required();
  cmd->add_option("PATH", a->path, "the directory or file on the card; names match as on a PC, in any case")
      ->capture_default_str();
  cmd->callback([a] { logger_sim::finish(cmd_ls(*a)); });
}

const logger_sim::Registration reg_ls{&setup_ls};

}  // namespace
