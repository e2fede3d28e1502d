// logger-sim format: gives a card image the firmware's own fresh layout, by running
// format_card on the simulated board with the image in the card slot; or, with --volume-mib,
// one FAT16 partition of that size at sector 2048 made as for a card bought today (a
// partition entry, then mkfs.fat on it).
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <vector>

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
  uint32_t volume_mib = 0;  // 0: the firmware's layout
  bool force = false;
};

constexpr uint32_t kVolumeStart = 2048;  // sectors: 1 MiB, where partitioning tools align

// One FAT16 volume of `sectors` at kVolumeStart, formatted in place by mkfs.fat (run
// without a shell), and partition sector 0 with its one entry (type 0x06).
std::string write_sector0(const std::string &path, const uint8_t *sector) {
  const int fd = ::open(path.c_str(), O_WRONLY);
  const bool written = fd >= 0 && ::pwrite(fd, sector, 512, 0) == 512;
  if (fd >= 0 && ::close(fd) != 0) return "cannot write the partition sector of " + path;
  return written ? "" : "cannot write the partition sector of " + path;
}

std::string make_volume(const std::string &path, uint32_t sectors) {
  // The old partition sector goes first and the new one comes last: a format cut short
  // leaves no entry pointing at a half-made volume.
  uint8_t mbr[512] = {};
  if (std::string why = write_sector0(path, mbr); !why.empty()) return why;

  const std::string start = std::to_string(kVolumeStart), kib = std::to_string(sectors / 2);
  // A fixed serial number: the same command gives the same card, byte for byte.
  std::vector<std::string> args = {"mkfs.fat", "-F", "16", "-n", "LOGGER", "-i", "00000000", "-h", start,
                                   "--offset", start, path, kib};
  std::vector<char *> argv;
  for (auto &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Its output kept aside and shown only when it fails (it warns that the image is larger
  // than the volume, which is the point).
  char log_path[] = "/tmp/logger-sim-mkfs-XXXXXX";
  const int log_fd = ::mkstemp(log_path);
  if (log_fd < 0) return "cannot create a temporary file for mkfs.fat's output";
  posix_spawn_file_actions_adddup2(&actions, log_fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, log_fd, STDERR_FILENO);
  pid_t pid = 0;
  const int err = posix_spawnp(&pid, "mkfs.fat", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  if (err == 0)
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  std::string output(4096, '\0');
  const ssize_t n = ::pread(log_fd, output.data(), output.size(), 0);
  output.resize(n > 0 ? static_cast<size_t>(n) : 0);
  ::close(log_fd);
  ::unlink(log_path);
  if (err != 0) return "cannot run mkfs.fat (dosfstools): " + std::string(std::strerror(err));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "mkfs.fat failed on " + path + ":\n" + output;

  uint8_t *e = mbr + 446;
  e[1] = 0x20;  // first: head 32, sector 33, cylinder 0: LBA 2048 with 255 heads, 63 sectors
  e[2] = 0x21;
  e[3] = 0x00;
  e[4] = 0x06;  // FAT16
  e[5] = 0xFE;  // last: 1023/254/63, "beyond CHS"; the logger and PCs use the LBA fields
  e[6] = 0xFF;
  e[7] = 0xFF;
  for (int i = 0; i < 4; ++i) {
    e[8 + i] = static_cast<uint8_t>(kVolumeStart >> 8 * i);
    e[12 + i] = static_cast<uint8_t>(sectors >> 8 * i);
  }
  mbr[510] = 0x55;
  mbr[511] = 0xAA;
  return write_sector0(path, mbr);
}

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
  if (a.volume_mib) {
    const uint32_t sectors = a.volume_mib * 2048;
    const uint64_t needs = (uint64_t{kVolumeStart} + sectors) * 512;
    if (size < needs || size > sim::card_max_bytes(kind)) {
      std::fprintf(stderr, "logger-sim format: a %s card of %llu bytes cannot hold a %u MiB volume from 1 MiB on "
                   "(it needs %llu bytes and may have at most %llu)\n",
                   a.kind.c_str(), static_cast<unsigned long long>(size), a.volume_mib,
                   static_cast<unsigned long long>(needs), static_cast<unsigned long long>(sim::card_max_bytes(kind)));
      return 1;
    }
    try {
      if (!exists) sim::SdCard::create_image(path, size);  // sparse
    } catch (const std::exception &e) {
      std::fprintf(stderr, "logger-sim format: %s\n", e.what());
      return 1;
    }
    if (const std::string why = make_volume(path, sectors); !why.empty()) {
      if (!exists) ::unlink(path.c_str());  // no half-made card under the name asked for
      std::fprintf(stderr, "logger-sim format: %s\n", why.c_str());
      return 1;
    }
    std::printf("%s: %llu MiB %s card, FAT16 partition at sector %u, %u sectors (mkfs.fat)\n", path.c_str(),
                static_cast<unsigned long long>(size / kMiB), a.kind.c_str(), kVolumeStart, sectors);
    return 0;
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

void setup_format(CLI::App &app) {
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
  cmd->add_option("--volume-mib", a->volume_mib,
                  "instead of the firmware's layout, one FAT16 partition of this many MiB (16 to 2047, "
                  "FAT16's limit with 32 KiB clusters) at 1 MiB, made by mkfs.fat as for a card bought "
                  "today (docs/sdcard.md)")
      ->check(CLI::Range(16, 2047));
  cmd->add_flag("--force", a->force, "format an image that holds files");
  cmd->footer("An image that holds a FAT16 volume with files, or data that is no FAT16 volume, is\n"
              "refused unless --force; a fresh (all zero) image or an empty volume is formatted.");
  cmd->callback([a] { logger_sim::finish(cmd_format(*a)); });
}

const logger_sim::Registration reg_format{&setup_format};

}  // namespace
