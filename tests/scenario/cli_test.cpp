// logger-sim run from the command line: what it leaves in --out, the summary's fields, its
// errors, and the same card bytes for the same trip and seed.
#include "scenario.h"

#include "sim/devices/sd_card.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <fstream>
#include <sstream>

namespace {

std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream os;
  os << in.rdbuf();
  return os.str();
}

const std::string kTool = std::string(LOGGER_BINARY_DIR) + "/bin/logger-sim";

// A shell command line; its exit status, and its stderr when asked.
int shell(const std::string &cmd, std::string *err = nullptr) {
  std::string errfile = scenario::work_dir() + "/cli_stderr";
  int rc = std::system((cmd + " >/dev/null 2>" + errfile).c_str());
  if (err) *err = slurp(errfile);
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

int run_tool(const std::string &args, std::string *err = nullptr) { return shell(kTool + " run " + args, err); }

// The card's data, hole by hole: offsets and bytes of every extent that holds data.
std::string data_extents(const std::string &path) {
  int fd = ::open(path.c_str(), O_RDONLY);
  off_t size = ::lseek(fd, 0, SEEK_END);
  std::string out;
  for (off_t pos = 0; pos < size;) {
    off_t data = ::lseek(fd, pos, SEEK_DATA);
    if (data < 0) break;
    off_t hole = ::lseek(fd, data, SEEK_HOLE);
    std::string chunk(static_cast<size_t>(hole - data), '\0');
    if (::pread(fd, chunk.data(), chunk.size(), data) < 0) break;
    // Strip zero runs, which a filesystem may or may not keep as holes.
    out += std::to_string(data) + ":" + chunk.substr(0, chunk.find_last_not_of('\0') + 1) + "|";
    pos = hole;
  }
  ::close(fd);
  return out;
}

}  // namespace

TEST(Cli, RunLeavesCardConsoleAndSummaryAndIsRepeatable) {
  std::string dir = scenario::work_dir() + "/cli";
  std::string trip = dir + "/trip.toml";
  std::filesystem::create_directories(dir);
  std::ofstream(trip) << "duration = \"20s\"\nseed = 5\n[card]\nimage = \"start.img\"\n"
                         "[gps]\nwaypoints = [[0, 52.37, 9.73], [600, 52.40, 9.80]]\nfix_after_s = 2\n"
                         "[[events]]\nat = 4\nkind = \"gps_noise\"\nduration = 10\nflip_rate = 0.01\n";
  ASSERT_EQ(run_tool(trip + " --out " + dir + "/a"), 0);
  EXPECT_TRUE(std::filesystem::exists(dir + "/start.img")) << "the trip's card, created and formatted";
  std::string summary = slurp(dir + "/a/summary.json");
  for (const char *field : {"sim_seconds", "wall_seconds", "resets", "bursts", "ticks", "rows", "nmea_lines",
                            "sentences_completed", "sentences_accepted", "sentences_lost", "uart_overrun_bytes",
                            "sd_block_reads", "sd_block_writes", "flushes", "max_uart_masked_ms", "asleep_seconds",
                            "boot_to_first_row_ms"})
    EXPECT_NE(summary.find(std::string("\"") + field + "\": "), std::string::npos) << field;
  EXPECT_NE(slurp(dir + "/a/console.txt").find("$PSRF103,4,00,1,01*21\r\n"), std::string::npos)
      << "UART1's transcript: the receiver's configuration";

  ASSERT_EQ(run_tool(trip + " --out " + dir + "/b"), 0);
  ASSERT_EQ(run_tool(trip + " --out " + dir + "/c --seed 6"), 0);
  std::string a = data_extents(dir + "/a/card.img");
  EXPECT_EQ(a, data_extents(dir + "/b/card.img")) << "same trip, same seed: same card bytes";
  EXPECT_NE(a, data_extents(dir + "/c/card.img")) << "another seed, other line noise";

  // --card: that card is used in place.
  std::string own = dir + "/own.img";
  ASSERT_EQ(run_tool(trip + " --card " + own + " --out " + dir + "/d"), 0);
  EXPECT_TRUE(sim::CardImage(own).find("Corvandelquist000.csv"));
  EXPECT_FALSE(std::filesystem::exists(dir + "/d/card.img"));
  std::filesystem::remove_all(dir);
}

TEST(Cli, MistakesAreNamedAndNothingRuns) {
  std::string dir = scenario::work_dir() + "/cli_bad";
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/typo.toml") << "duration = 10\n[sensors]\nbattery = 4000\n";
  std::string err;
  EXPECT_EQ(run_tool(dir + "/typo.toml --out " + dir + "/o", &err), 1);
  EXPECT_NE(err.find("typo.toml:3: unknown key 'battery' in [sensors]"), std::string::npos) << err;
  EXPECT_EQ(run_tool(dir + "/missing.toml --out " + dir + "/o", &err), 1);
  EXPECT_NE(err.find("cannot open"), std::string::npos) << err;
  EXPECT_FALSE(std::filesystem::exists(dir + "/o/card.img"));
  std::filesystem::remove_all(dir);
}

// Every mistake on the command line is named, ends with status 2, and runs nothing.
TEST(Cli, CommandLineMistakesAreRefusedByName) {
  const std::string dir = scenario::work_dir() + "/cli_args";
  std::filesystem::create_directories(dir);
  const std::string trip = dir + "/t.toml", out = " --out " + dir + "/o";
  std::ofstream(trip) << "duration = 5\n";
  struct Case {
    std::string args;
    const char *message;
  };
  const Case cases[] = {
      {"run " + trip + out + " --crad my.img", "--crad"},
      {"run " + trip + " --out", "--out"},
      {"run " + trip + out + " --seed -3", "--seed: '-3' is not a non-negative whole number"},
      {"run " + trip + out + " --seed 0x10", "--seed"},
      {"run " + trip + out + " --write-busy-ms -5", "--write-busy-ms"},
      {"run " + trip + out + " --write-busy-ms abc", "--write-busy-ms"},
      {"run" + out, "TRIP"},
      {"run " + trip + " " + trip + out, "not expected"},
      {"format --card " + dir + "/f.img --size 700", "--size"},
      {"format --card " + dir + "/f.img --size-mib 1048577", "--size-mib"},
      {"format --card " + dir + "/f.img --kind sdhx", "--kind"},
      {"format --card " + dir + "/f.img --volume-mib 2048", "--volume-mib"},
      {"format --size-mib 600", "--card"},
      {"boot --card " + dir + "/none.img", "--card"},
      {"boot --seconds 0", "--seconds"},
      {"ls", "--card"},
      {"cat --card " + dir + "/f.img", "PATH"},
      {"bogus", "unknown command 'bogus'"},
      {"", "Subcommands:"},
  };
  for (const Case &c : cases) {
    std::string err;
    EXPECT_EQ(shell(kTool + " " + c.args, &err), 2) << c.args;
    EXPECT_NE(err.find(c.message), std::string::npos) << c.args << ": " << err;
  }
  EXPECT_FALSE(std::filesystem::exists(dir + "/o"));
  EXPECT_FALSE(std::filesystem::exists(dir + "/f.img"));

  // Help, for the program and each command, on stdout with status 0, naming every option.
  const std::pair<const char *, std::vector<const char *>> helps[] = {
      {"", {"run", "format", "boot", "ls", "cat"}},
      {"run", {"TRIP", "--card", "--out", "--seed", "--write-busy-ms", "--force"}},
      {"format", {"--card", "--size-mib", "--kind", "--volume-mib", "--force"}},
      {"boot", {"--seconds", "--card"}},
      {"ls", {"--card", "PATH"}},
      {"cat", {"--card", "PATH"}},
  };
  for (const auto &[command, options] : helps) {
    const std::string outfile = dir + "/help";
    EXPECT_EQ(shell("(" + kTool + " " + command + " --help >" + outfile + ")"), 0) << command;
    const std::string help = slurp(outfile);
    for (const char *o : options) EXPECT_NE(help.find(o), std::string::npos) << command << ": " << o;
  }
  std::filesystem::remove_all(dir);
}

TEST(Cli, BootPutsTheCardInTheSlot) {
  const std::string dir = scenario::work_dir() + "/cli_boot";
  std::filesystem::create_directories(dir);
  const std::string card = dir + "/card.img";
  sim::copy_sparse(scenario::template_card(), card);
  const std::string outfile = dir + "/out";
  EXPECT_EQ(std::system((kTool + " boot --seconds 3 --card " + card + " >" + outfile).c_str()), 0);
  EXPECT_EQ(slurp(outfile).find("SD Init Error"), std::string::npos) << slurp(outfile);
  EXPECT_TRUE(sim::CardImage(card).find("Corvandelquist000.csv")) << "the firmware logged onto it";
  EXPECT_EQ(std::system((kTool + " boot --seconds 1 >" + outfile).c_str()), 0);
  EXPECT_NE(slurp(outfile).find("SD Init Error"), std::string::npos) << "without --card the slot is empty";
  std::filesystem::remove_all(dir);
}

namespace {

// A folder as a user keeps a trip: trip.toml beside its card, card.img, which already holds
// the logs of an earlier trip.
struct TripFolder {
  std::string dir;
  explicit TripFolder(const std::string &name) : dir(scenario::work_dir() + "/" + name) {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/trip.toml") << "duration = \"20s\"\n[card]\nimage = \"card.img\"\n"
                                         "[gps]\nwaypoints = [[0, 52.37, 9.73], [600, 52.40, 9.80]]\n"
                                         "fix_after_s = 2\n";
    sim::copy_sparse(scenario::template_card(), card());
    EXPECT_EQ(run_tool(trip() + " --card " + card() + " --out " + dir + "/earlier"), 0);
    std::filesystem::remove_all(dir + "/earlier");
  }
  ~TripFolder() {
    if (!::testing::Test::HasFailure()) std::filesystem::remove_all(dir);
  }
  std::string trip() const { return dir + "/trip.toml"; }
  std::string card() const { return dir + "/card.img"; }
};

}  // namespace

TEST(Cli, ARunIntoTheTripsOwnFolderLogsOntoItsCardInPlace) {
  TripFolder f("cli_own_folder");
  ASSERT_TRUE(sim::CardImage(f.card()).find("Corvandelquist000.csv"));
  std::string err;
  ASSERT_EQ(shell("cd " + f.dir + " && " + kTool + " run trip.toml --out .", &err), 0) << err;
  sim::CardImage card(f.card());
  EXPECT_TRUE(card.find("Corvandelquist000.csv")) << "the earlier trip's logs stay";
  EXPECT_TRUE(card.find("Corvandelquist001.csv")) << "this trip logged onto the same card";
  EXPECT_NE(slurp(f.dir + "/summary.json").find("\"Corvandelquist001.csv\""), std::string::npos);

  // The same folder again: its files are this trip's and an earlier run's.
  ASSERT_EQ(run_tool(f.trip() + " --out " + f.dir, &err), 0) << err;
  EXPECT_TRUE(sim::CardImage(f.card()).find("Corvandelquist002.csv"));
}

TEST(Cli, AnOutFolderWithSomeoneElsesFilesIsRefusedUnlessForced) {
  TripFolder f("cli_foreign");
  const std::string out = f.dir + "/out";
  std::filesystem::create_directories(out);
  std::ofstream(out + "/notes.txt") << "mine\n";
  std::ofstream(out + "/card.img") << "not a card of any run\n";
  const std::string before = data_extents(f.card());
  std::string err;
  EXPECT_EQ(run_tool(f.trip() + " --out " + out, &err), 1);
  EXPECT_NE(err.find("holds card.img, which no earlier run wrote"), std::string::npos) << err;
  EXPECT_EQ(slurp(out + "/card.img"), "not a card of any run\n");
  EXPECT_FALSE(std::filesystem::exists(out + "/summary.json"));

  // An earlier run's outputs go when a run replaces them, but nothing else does.
  std::filesystem::remove(out + "/card.img");
  ASSERT_EQ(run_tool(f.trip() + " --out " + out + " --force", &err), 0) << err;
  EXPECT_EQ(slurp(out + "/notes.txt"), "mine\n");
  EXPECT_TRUE(sim::CardImage(out + "/card.img").find("Corvandelquist001.csv"));
  EXPECT_EQ(data_extents(f.card()), before) << "the trip's card was copied, not written";
  std::filesystem::remove(out + "/notes.txt");
  ASSERT_EQ(run_tool(f.trip() + " --out " + out, &err), 0) << err;

  // A run from before the list of outputs left none; its summary.json vouches for the rest.
  std::filesystem::remove(out + "/.logger-sim-outputs");
  std::ofstream(out + "/usb-copy-1.img") << "an old copy";
  ASSERT_EQ(run_tool(f.trip() + " --out " + out, &err), 0) << err;
  EXPECT_FALSE(std::filesystem::exists(out + "/usb-copy-1.img")) << "stale, and removed";
}

TEST(Cli, FormatRefusesACardThatHoldsFilesUnlessForced) {
  TripFolder f("cli_format");
  const std::string before = data_extents(f.card());
  std::string err;
  EXPECT_EQ(shell(kTool + " format --card " + f.card(), &err), 1);
  EXPECT_NE(err.find("holds a FAT16 volume with 2 files and folders (Corvandelquist000.csv, "
                     "CorvandelquistNMEA000.csv)"),
            std::string::npos)
      << err;
  EXPECT_EQ(data_extents(f.card()), before);

  ASSERT_EQ(shell(kTool + " format --force --card " + f.card(), &err), 0) << err;
  EXPECT_TRUE(sim::CardImage(f.card()).root().empty());
  ASSERT_EQ(shell(kTool + " format --card " + f.card(), &err), 0) << "an empty volume formats: " << err;

  // Something that is no volume the tool reads is not taken for an empty card.
  const std::string other = f.dir + "/other.img";
  std::ofstream(other, std::ios::binary) << std::string(600 << 10, 'x');
  EXPECT_EQ(shell(kTool + " format --card " + other, &err), 1);
  EXPECT_NE(err.find("holds data that is no FAT16 volume"), std::string::npos) << err;
}

TEST(Cli, ARunKilledWhileCopyingTheCardLeavesTheTripsCardWhole) {
  TripFolder f("cli_killed");
  {
    // Data enough that the copy takes a while: 48 MiB in the volume's free space.
    int fd = ::open(f.card().c_str(), O_WRONLY);
    std::string chunk(1 << 20, '\0');
    for (int i = 0; i < 48; ++i) {
      for (size_t k = 0; k < chunk.size(); ++k) chunk[k] = static_cast<char>((k * 31 + i) >> 3);
      ASSERT_EQ(::pwrite(fd, chunk.data(), chunk.size(), (200 + i) * (off_t{1} << 20)), off_t{1} << 20);
    }
    ::close(fd);
  }
  const std::string before = data_extents(f.card());
  const std::string out = f.dir + "/out";
  const std::string partial = out + "/.card.img.partial";
  bool caught = false;
  for (int attempt = 0; attempt < 5 && !caught; ++attempt) {
    std::filesystem::remove_all(out);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::execl(kTool.c_str(), kTool.c_str(), "run", f.trip().c_str(), "--out", out.c_str(), nullptr);
      ::_exit(127);
    }
    // Killed as soon as the copy has begun.
    for (int i = 0; i < 200000 && !caught; ++i) {
      if (std::filesystem::exists(partial)) {
        ::kill(pid, SIGKILL);
        caught = true;
      } else {
        std::this_thread::sleep_for(std::chrono::microseconds(20));
      }
    }
    if (!caught) ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  ASSERT_TRUE(caught) << "the run was never seen copying";
  EXPECT_EQ(data_extents(f.card()), before) << "the trip's card, byte for byte";
  EXPECT_FALSE(std::filesystem::exists(out + "/card.img")) << "no half-made copy under the card's name";
  std::string err;
  ASSERT_EQ(run_tool(f.trip() + " --out " + out, &err), 0) << "the next run cleans up: " << err;
  EXPECT_FALSE(std::filesystem::exists(partial));
}

TEST(Cli, ARunThatNeverLoggedSaysWhyAndFails) {
  const std::string dir = scenario::work_dir() + "/cli_nolog";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  struct Case {
    const char *legend;
    const char *trip;
    const char *why;
  };
  const Case cases[] = {
      {"no card", "duration = 20\n[[events]]\nat = 0\nkind = \"card_fault\"\nfault = \"absent\"\n", "\"SD "},
      {"nothing to mount", "duration = 20\n[card]\nimage = \"blank.img\"\n", "\""},
  };
  // A card of the right size with nothing on it.
  sim::SdCard::create_image(dir + "/blank.img", uint64_t{600} << 20);
  for (const Case &c : cases) {
    std::ofstream(dir + "/t.toml") << c.trip;
    const std::string outfile = dir + "/stdout";
    EXPECT_EQ(shell("(" + kTool + " run " + dir + "/t.toml --force --out " + dir + "/o >" + outfile + ")"), 3)
        << c.legend;
    const std::string out = slurp(outfile);
    const size_t last = out.rfind("no log file was created: the firmware's last message was \"");
    ASSERT_NE(last, std::string::npos) << c.legend << ": " << out;
    EXPECT_NE(out.find(c.why, last), std::string::npos) << c.legend << ": " << out;
    EXPECT_EQ(out.find('\n', last), out.size() - 1) << "the last line";
    EXPECT_NE(slurp(dir + "/o/summary.json").find("\"no_log_reason\": \"the firmware"), std::string::npos);
  }
  std::filesystem::remove_all(dir);
}

TEST(Cli, CtrlCStopsTheRunAndWritesWhatItHas) {
  const std::string dir = scenario::work_dir() + "/cli_interrupt";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string out = dir + "/o";
  // A first run leaves a USB copy; the interrupted one has no USB event and must not keep it.
  std::ofstream(dir + "/usb.toml") << "duration = 30\n[[events]]\nat = 10\nkind = \"usb\"\nduration = 5\n";
  ASSERT_EQ(run_tool(dir + "/usb.toml --out " + out), 0);
  ASSERT_TRUE(std::filesystem::exists(out + "/usb-copy-1.img"));
  std::ofstream(dir + "/week.toml") << "duration = \"7d\"\n";
  pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::execl(kTool.c_str(), kTool.c_str(), "run", (dir + "/week.toml").c_str(), "--out", out.c_str(), nullptr);
    ::_exit(127);
  }
  // Once the run is under way: it removed the earlier copy at its start, then made its card.
  // How far it got before the signal is no matter.
  for (int i = 0; i < 600000 && std::filesystem::exists(out + "/usb-copy-1.img"); ++i)
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ::kill(pid, SIGINT);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by the signal, not by itself";
  EXPECT_EQ(WEXITSTATUS(status), 130);
  const std::string summary = slurp(out + "/summary.json");
  EXPECT_NE(summary.find("\"interrupted\": true"), std::string::npos) << summary.substr(0, 200);
  EXPECT_EQ(slurp(out + "/timeline.csv").rfind("start_s,end_s,kind,detail\n", 0), 0u);
  EXPECT_TRUE(std::filesystem::exists(out + "/console.txt"));
  EXPECT_FALSE(std::filesystem::exists(out + "/usb-copy-1.img")) << "no stale file of the earlier run";
  EXPECT_NO_THROW(sim::CardImage(out + "/card.img")) << "the card, a volume as the firmware left it";
  EXPECT_LT(std::stod(summary.substr(summary.find("\"sim_seconds\": ") + 15)), 7 * 86400.0);
  std::filesystem::remove_all(dir);
}

TEST(Cli, LsAndCatReadAnImageAsAPcDoes) {
  TripFolder f("cli_ls_cat");
  const std::string note = f.dir + "/note";
  std::ofstream(note) << "a note\n";
  ASSERT_EQ(shell("MTOOLS_SKIP_CHECK=1 mcopy -i " + f.card() + "@@" + std::to_string(scenario::kVolumeOffset) + " " +
                  note + " ::/NOTE.TXT"),
            0);
  ::chmod(f.card().c_str(), 0444);
  const std::string before = data_extents(f.card());
  // As another user than root, for whom 0444 means read-only.
  const std::string as_user = ::getuid() == 0 ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
  const std::string outfile = f.dir + "/stdout";
  auto tool = [&](const std::string &args) {
    return shell("(" + as_user + kTool + " " + args + " >" + outfile + ")");
  };
  EXPECT_EQ(tool("cat --card " + f.card() + " note.txt"), 0);
  EXPECT_EQ(slurp(outfile), "a note\n") << "note.txt finds NOTE.TXT";
  EXPECT_EQ(tool("cat --card " + f.card() + " /corvandelquist000.CSV"), 0);
  EXPECT_EQ(slurp(outfile).rfind(scenario::kLogHeader, 0), 0u) << "a long name, in any case";
  EXPECT_EQ(tool("ls --card " + f.card()), 0);
  EXPECT_NE(slurp(outfile).find("\t-\tNOTE.TXT\n"), std::string::npos) << slurp(outfile);
  EXPECT_EQ(tool("ls --card " + f.card() + " Note.Txt"), 0);
  EXPECT_EQ(slurp(outfile), "7\t-\tNOTE.TXT\n");
  std::string err;
  EXPECT_EQ(shell(as_user + kTool + " cat --card " + f.card() + " nothere.txt", &err), 1);
  EXPECT_NE(err.find("nothere.txt: no such file"), std::string::npos) << err;
  EXPECT_EQ(data_extents(f.card()), before);
  ::chmod(f.card().c_str(), 0644);
}

// The image is the card: a volume that runs past the image's end is refused, as the logger
// refuses a volume larger than its card, and nothing is listed or read from beyond it.
TEST(Cli, LsAndCatRefuseAVolumeLargerThanTheImage) {
  TripFolder f("cli_ls_short");
  const auto size = std::filesystem::file_size(f.card());
  EXPECT_EQ(shell(kTool + " ls --card " + f.card()), 0);
  std::filesystem::resize_file(f.card(), size / 2);
  for (const char *args : {" ls --card ", " cat --card "}) {
    std::string err;
    const std::string path = std::string(args) == " cat --card " ? " corvandelquist000.csv" : "";
    EXPECT_EQ(shell(kTool + args + f.card() + path, &err), 1) << args;
    EXPECT_NE(err.find("no FAT16 volume"), std::string::npos) << err;
  }
}
