// logger-sim run from the command line: what it leaves in --out, the summary's fields, its
// errors, and the same card bytes for the same trip and seed.
#include "scenario.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace {

std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream os;
  os << in.rdbuf();
  return os.str();
}

int run_tool(const std::string &args, std::string *err = nullptr) {
  std::string errfile = scenario::work_dir() + "/cli_stderr";
  std::string cmd = std::string(LOGGER_BINARY_DIR) + "/bin/logger-sim run " + args + " >/dev/null 2>" + errfile;
  int rc = std::system(cmd.c_str());
  if (err) *err = slurp(errfile);
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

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
  EXPECT_EQ(run_tool(dir + "/typo.toml --seed -3", &err), 2);
  EXPECT_EQ(run_tool("", &err), 2);
  EXPECT_FALSE(std::filesystem::exists(dir + "/o/card.img"));
  std::filesystem::remove_all(dir);
}
