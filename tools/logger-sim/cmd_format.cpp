// logger-sim format: gives a card image the firmware's own fresh layout, by running
// format_card on the simulated board with the image in the card slot.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>

#include "command.h"
#include "console/rprintf.h"
#include "sim/board.h"
#include "sim/devices/sd_card.h"
#include "sim/trip/card_image.h"
#include "storage/sd_format.h"

namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;

int console_put(int c) {
  std::fputc(c, stderr);
  return c;
}

// What formatting would destroy: empty when the image holds nothing (all zeros where a
// partition table or boot sector would be) or an empty FAT16 volume.
std::string what_is_on(const std::string &path) {
  try {
    sim::CardImage card(path);
    const auto &files = card.root();
    if (files.empty()) return "";
    std::string text = "holds a FAT16 volume with " + std::to_string(files.size()) +
                       (files.size() == 1 ? " file or folder (" : " files and folders (");
    for (size_t i = 0; i < files.size() && i < 3; ++i) text += (i ? ", " : "") + files[i].name;
    return text + (files.size() > 3 ? ", ...)" : ")");
  } catch (const sim::CardImageError &e) {
    std::FILE *f = std::fopen(path.c_str(), "rb");
    unsigned char sector[512] = {};
    const size_t n = f ? std::fread(sector, 1, sizeof sector, f) : 0;
    if (f) std::fclose(f);
    for (size_t i = 0; i < n; ++i)
      if (sector[i]) return std::string("holds data that is no FAT16 volume this tool reads (") + e.what() + ")";
    return "";
  }
}

struct FormatArgs {
  std::string card;
  std::string size_mib;
  std::string kind = "sdsc-v1";
  bool force = false;
};

int cmd_format(const FormatArgs &a) {
  const std::string &path = a.card;
  sim::SdCardKind kind{};
  if (!sim::parse_sd_card_kind(a.kind, kind)) {  // the option's check lets none other through
    std::fprintf(stderr, "logger-sim format: unknown card kind %s\n", a.kind.c_str());
    return 1;
  }
  const bool size_given = !a.size_mib.empty();
  uint64_t size = 600 * kMiB;
  if (size_given) size = std::stoull(a.size_mib) * kMiB;

  struct stat st {};
  const bool exists = ::stat(path.c_str(), &st) == 0;
  if (exists) {
    if (!S_ISREG(st.st_mode)) {
      std::fprintf(stderr, "logger-sim format: %s is not a regular file\n", path.c_str());
      return 1;
    }
    size = static_cast<uint64_t>(st.st_size);
    const std::string on_card = what_is_on(path);
    if (!on_card.empty() && !a.force) {
      std::fprintf(stderr, "logger-sim format: %s %s; formatting would erase it: give --force to do so\n",
                   path.c_str(), on_card.c_str());
      return 1;
    }
    if (size_given && a.size_mib != std::to_string(size / kMiB))
      std::fprintf(stderr, "logger-sim format: %s exists; keeping its size of %llu bytes\n",
                   path.c_str(), static_cast<unsigned long long>(size));
  }
  if (const std::string problem = sim::card_size_problem(size, kind); !problem.empty()) {
    std::fprintf(stderr, "logger-sim format: %s\n", problem.c_str());
    return 1;
  }

  try {
    if (!exists) sim::SdCard::create_image(path, size);  // sparse
    sim::Board board;
    sim::SdCard card(board, path, sim::SdCardTiming{}, kind);
    char result = 0;
    const bool ran = board.call([&] {
      rprintf_devopen(console_put);
      result = format_card(static_cast<char>(FORMAT_CARD_GUARD));
    });
    // format_card reports nothing about the card: judge from what the card took.
    constexpr uint64_t kBlocks = 2 + 2 * 245 + 245 + 2;
    if (!ran || result != FORMAT_CARD_DONE || card.writes_accepted() != kBlocks) {
      std::fprintf(stderr, "logger-sim format: formatting %s failed (%llu of %llu blocks written)\n",
                   path.c_str(), static_cast<unsigned long long>(card.writes_accepted()),
                   static_cast<unsigned long long>(kBlocks));
      return 1;
    }
    std::printf("%s: %llu MiB %s card, FAT16 partition at sector 1024, 1002496 sectors; "
                "%llu blocks written in %.2f s of simulated time\n",
                path.c_str(), static_cast<unsigned long long>(size / kMiB), a.kind.c_str(),
                static_cast<unsigned long long>(card.writes_accepted()), sim::to_seconds(board.now()));
  } catch (const std::exception &e) {
    std::fprintf(stderr, "logger-sim format: %s\n", e.what());
    return 1;
  }
  return 0;
}

void setup(CLI::App &app) {
  CLI::App *cmd = app.add_subcommand("format", "give a card image the firmware's fresh layout");
  auto a = std::make_shared<FormatArgs>();
  cmd->add_option("--card", a->card, "the card image; created (sparse) when missing")->required();
  cmd->add_option("--size-mib", a->size_mib,
                  "the size of an image to create, in MiB: 490 (the layout) to 2048 (default 600), "
                  "to 32768 for --kind sdhc, to 1048576 (1 TiB) for sdxc; an existing image keeps its size")
      ->check(logger_sim::decimal() & CLI::Range(0, 1048576));
  cmd->add_option("--kind", a->kind,
                  "the card in the slot while formatting: sdsc-v1 (default), sdsc-v2, sdhc, sdxc; on a "
                  "card larger than 2 GiB the FAT16 partition is still the layout's 490 MiB at its start")
      ->check(CLI::IsMember({"sdsc-v1", "sdsc-v2", "sdhc", "sdxc"}));
  cmd->add_flag("--force", a->force, "format an image that holds files");
  cmd->footer("An image that holds a FAT16 volume with files, or data that is no FAT16 volume, is\n"
              "refused unless --force; a fresh (all zero) image or an empty volume is formatted.");
  cmd->callback([a] { logger_sim::finish(cmd_format(*a)); });
}

const logger_sim::Registration reg{&setup};

}  // namespace
