// The chip image on the ARM CPU: what a broken image shows, the fast paths against the
// instructions they skip, and the bundled day against the host build.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "harness/firmware_link.h"
#include "sim/arm/arm_cpu.h"
#include "sim/board.h"
#include "sim/devices/sd_card.h"
#include "sim/trip/card_image.h"
#include "sim/trip/runner.h"
#include "sim/trip/trip.h"

namespace {

namespace fs = std::filesystem;

const std::string &work_dir() {
  static const std::string dir = [] {
    auto d = fs::temp_directory_path() / ("arm_test_" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d.string();
  }();
  return dir;
}

const std::string &template_card() {
  static const std::string path = [] {
    std::string p = work_dir() + "/template.img";
    sim::create_formatted_card(p, 600, sim::firmware_link());
    return p;
  }();
  return path;
}

std::string elf(const char *name) { return std::string(LOGGER_SOURCE_DIR) + "/build/lpc2148/" + name; }

std::string diagnostics_of(const sim::Board &b) {
  std::string all;
  for (const auto &d : b.diagnostics()) all += d.text + "\n";
  return all;
}

// A board with the card and nothing else: enough for the firmware to start and tick.
// `patch` overwrites words of the image (symbol, words) before it runs.
struct ArmBoard {
  std::string card = work_dir() + "/board.img";
  sim::ArmCpu *cpu = nullptr;
  std::unique_ptr<sim::Board> board;
  std::unique_ptr<sim::SdCard> sd;
  explicit ArmBoard(sim::ArmOptions options, const char *symbol = nullptr, const std::vector<uint32_t> &words = {}) {
    sim::copy_sparse(template_card(), card);
    sim::BoardOptions o;
    o.make_cpu = [&](sim::Board &b) {
      auto c = std::make_unique<sim::ArmCpu>(b, options);
      if (symbol) {
        const uint32_t at = c->image().address(symbol);
        for (size_t i = 0; i < words.size(); ++i) c->patch(at + 4 * static_cast<uint32_t>(i), words[i]);
      }
      cpu = c.get();
      return c;
    };
    board = std::make_unique<sim::Board>(o);
    sd = std::make_unique<sim::SdCard>(*board, card);
  }
  ~ArmBoard() {
    board->power_off();
    sd.reset();
    board.reset();
  }
};

TEST(ArmCpu, ABrokenImageShowsItsFaultWithThePc) {
  struct Case {
    const char *legend;
    const char *symbol;
    std::vector<uint32_t> words;  // written over the function's first instructions
    std::string expected;
  };
  const Case cases[] = {
      {"an undefined instruction", "ISR_Timer0", {0xE7F000F0}, "undefined instruction 0xE7F000F0 at PC 0x"},
      {"an endless loop with interrupts off", "__IRQ_Wrapper", {0xEAFFFFFE}, "endless loop with interrupts off"},
      {"a write to flash", "ISR_Timer0", {0xE3A00801, 0xE5800000}, "write to flash at 0x00010000"},
      {"a read of an address nothing answers", "ISR_Timer0", {0xE3A00102, 0xE5900000},
       "data abort: read of unmapped address 0x80000000"},
  };
  for (const Case &c : cases) {
    ArmBoard a(sim::ArmOptions{elf("logger.elf")}, c.symbol, c.words);
    a.board->power_up(nullptr);
    a.board->run_for(sim::seconds(3));
    EXPECT_TRUE(a.board->firmware_halted()) << c.legend;
    EXPECT_NE(a.board->halt_reason().find(c.expected), std::string::npos) << c.legend << ": " << a.board->halt_reason();
    EXPECT_NE(a.board->halt_reason().find(c.symbol), std::string::npos) << c.legend << ": " << a.board->halt_reason();
  }
}

TEST(ArmCpu, ASupervisorStackTooSmallForTheWrapperIsReported) {
  {
    ArmBoard a(sim::ArmOptions{elf("logger_svc32.elf")});
    a.board->power_up(nullptr);
    a.board->run_for(sim::seconds(3));
    const std::string d = diagnostics_of(*a.board);
    EXPECT_NE(d.find("SVC stack overflow: SP 0x"), std::string::npos) << d;
    EXPECT_NE(d.find(" in __IRQ_Wrapper"), std::string::npos) << d << ": the wrapper's push runs past it";
  }
  ArmBoard good(sim::ArmOptions{elf("logger.elf")});
  good.board->power_up(nullptr);
  good.board->run_for(sim::seconds(3));
  EXPECT_EQ(diagnostics_of(*good.board), "");
  const sim::ArmReport r = good.cpu->report();
  for (const auto &st : r.stacks) EXPECT_LE(st.high_water, st.size) << st.mode;
}

TEST(ArmCpu, UnalignedAccessesAreReportedInTheCheckingMode) {
  // A word load from an odd address in the tick handler: mov r0, #0x40000000; ldr r0, [r0, #1].
  ArmBoard a(sim::ArmOptions{elf("logger.elf"), true, true}, "ISR_Timer0", {0xE3A00101, 0xE5900001});
  a.board->power_up(nullptr);
  a.board->run_for(sim::seconds(3));
  const std::string d = diagnostics_of(*a.board);
  EXPECT_NE(d.find("unaligned 4-byte read of 0x40000001"), std::string::npos) << d;
}

sim::RunSummary run_trip(const std::string &name, const std::string &toml, sim::RunOptions o) {
  o.out_dir = work_dir() + "/" + name;
  fs::remove_all(o.out_dir);
  fs::create_directories(o.out_dir);
  o.card = o.out_dir + "/card.img";
  sim::copy_sparse(template_card(), o.card);
  sim::TripRunner r(sim::Trip::parse(toml, name + ".toml", o.out_dir), o, sim::firmware_link());
  return r.run();
}

std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream os;
  os << in.rdbuf();
  return os.str();
}

TEST(ArmCpu, TheFastPathsSkipOnlyWhatTheInstructionsWouldDo) {
  const std::string toml =
      "duration = 8\n[gps]\nwaypoints = [[0, 52.37, 9.73], [3600, 52.40, 9.80]]\nfix_after_s = 2\n";
  sim::RunOptions fast;
  fast.cpu = "arm7";
  fast.elf = elf("logger.elf");
  sim::RunOptions slow = fast;
  slow.fast_forward = false;
  slow.arm_fast_loops = false;
  const sim::RunSummary a = run_trip("fast", toml, fast);
  const sim::RunSummary b = run_trip("slow", toml, slow);
  ASSERT_GT(a.rows, 10u);
  EXPECT_EQ(a.rows, b.rows);
  EXPECT_EQ(a.nmea_lines, b.nmea_lines);
  EXPECT_EQ(a.sd_block_writes, b.sd_block_writes);
  for (const char *f : {"Corvandelquist000.csv", "CorvandelquistNMEA000.csv"})
    EXPECT_EQ(sim::CardImage(a.card_image).read_text(f), sim::CardImage(b.card_image).read_text(f)) << f;
  EXPECT_EQ(slurp(work_dir() + "/fast/console.txt"), slurp(work_dir() + "/slow/console.txt"));
  ASSERT_TRUE(a.arm && b.arm);
  EXPECT_NEAR(a.arm->delay_unit_cycles, b.arm->delay_unit_cycles, 1.0) << "a skipped delay costs what it would run";
}

std::vector<std::string> lines(const std::string &text) {
  std::vector<std::string> v;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) v.push_back(l);
  return v;
}

// The same day on both CPUs. Instruction time is what differs: the host build's code takes
// none, the chip image's takes its cycles (the card code's loops between SPI bytes above
// all: start-up to the first row is about 50 ms longer). So each burst starts and ends a few
// milliseconds apart, the 10 Hz samples fall at another phase of the second (their time
// and readings differ), and a sentence near a burst's start or end lands on the other side.
// Held: the same console, the same files, bursts and resets; NMEA logs that differ by at
// most two sentences at each end of each burst; as many sensor rows within 1 %.
TEST(ArmCpu, TheBundledDayEndsAsInTheHostBuild) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "six hours on both CPUs: scripts/test runs it in the optimised build";
#endif
  const std::string day = std::string(LOGGER_SOURCE_DIR) + "/examples/day-on-the-road/trip.toml";
  sim::RunSummary s[2];
  std::string dirs[2];
  const char *cpus[2] = {"host", "arm7"};
  for (int i = 0; i < 2; ++i) {
    sim::RunOptions o;
    o.cpu = cpus[i];
    o.elf = elf("logger.elf");
    o.out_dir = dirs[i] = work_dir() + "/day_" + cpus[i];
    fs::remove_all(o.out_dir);
    sim::TripRunner r(sim::Trip::load(day), o, sim::firmware_link());
    s[i] = r.run();
    EXPECT_TRUE(s[i].diagnostics.empty()) << cpus[i] << ": " << s[i].diagnostics[0];
    EXPECT_FALSE(s[i].halted) << cpus[i];
  }
  EXPECT_EQ(s[0].log_files, s[1].log_files);
  EXPECT_EQ(s[0].bursts, s[1].bursts);
  EXPECT_EQ(s[0].resets, s[1].resets);
  EXPECT_EQ(slurp(dirs[0] + "/console.txt"), slurp(dirs[1] + "/console.txt"));
  for (const std::string &f : s[0].log_files) {
    const auto a = lines(sim::CardImage(s[0].card_image).read_text(f));
    const auto b = lines(sim::CardImage(s[1].card_image).read_text(f));
    std::multiset<std::string> only_a(a.begin(), a.end()), only_b(b.begin(), b.end());
    for (const std::string &l : b) {
      auto it = only_a.find(l);
      if (it != only_a.end()) only_a.erase(it);
    }
    for (const std::string &l : a) {
      auto it = only_b.find(l);
      if (it != only_b.end()) only_b.erase(it);
    }
    EXPECT_EQ(a.at(0), b.at(0)) << f << ": the header";
    if (f.find("NMEA") != std::string::npos)
      EXPECT_LE(only_a.size() + only_b.size(), 4 * s[0].bursts) << f;
    else
      EXPECT_NEAR(static_cast<double>(a.size()), static_cast<double>(b.size()), a.size() / 100.0) << f;
  }
}

}  // namespace
