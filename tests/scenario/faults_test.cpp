// What a trip throws at the logger: USB power during a burst, a card missing at start-up,
// a card that stops taking writes.
#include "scenario.h"

#include "sim/board.h"
#include "sim/chip/uart.h"
#include "sim/devices/sd_card.h"

#include <fstream>

using scenario::TripRun;

namespace {
const char kTrack[] = "[gps]\nwaypoints = [[0, 52.37, 9.73], [3600, 52.40, 9.80]]\nfix_after_s = 5\n";

uint32_t size_of(const std::string &card, const std::string &name) {
  sim::CardImage image(card);
  const sim::CardFile *f = image.find(name);
  return f ? f->size : 0;
}
}  // namespace

TEST(Faults, UsbDuringABurstClosesBothFilesServesTheCardThenStartsANewPair) {
  TripRun r("usb", std::string("duration = 26\n") + kTrack + "[[events]]\nat = 15\nkind = \"usb\"\nduration = 3\n");
  r.runner->run_to(14.9);
  const uint32_t log_before = size_of(r.card, "Corvandelquist000.csv");
  r.runner->run_to(16);
  // Both buffers written out: the files end with whole rows and lines, and grew.
  std::string log = r.text("Corvandelquist000.csv");
  std::string nmea = r.text("CorvandelquistNMEA000.csv");
  EXPECT_GT(log.size(), log_before);
  EXPECT_EQ(log.back(), '\n');
  EXPECT_EQ(nmea.back(), '\n');
  EXPECT_GT(scenario::count(nmea, '\n'), 1) << "sentences reached the file";
  r.runner->run_to(17.9);
  EXPECT_EQ(r.text("Corvandelquist000.csv"), log) << "nothing is logged in USB mode";
  EXPECT_FALSE(r.has("Corvandelquist001.csv"));
  auto s = r.all();
  EXPECT_EQ(s.resets, 1u) << "the cable's removal restarts the logger";
  EXPECT_EQ(s.bursts, 2u);
  EXPECT_TRUE(r.has("Corvandelquist001.csv"));
  EXPECT_TRUE(r.has("CorvandelquistNMEA001.csv"));
  EXPECT_EQ(r.text("Corvandelquist000.csv"), log) << "the closed pair stays as it was";
  // The PC copied both files off the card whole, through READ(10).
  ASSERT_EQ(s.usb_copies.size(), 1u);
  sim::CardImage copy(s.usb_copies[0]);
  EXPECT_EQ(copy.read_text("Corvandelquist000.csv"), log);
  EXPECT_EQ(copy.read_text("CorvandelquistNMEA000.csv"), nmea);
}

TEST(Faults, APcWaitsForASleepingLoggerAsLongAsTheCableIsIn) {
  // The first burst ends at about 7 min and the logger sleeps 25 min: a cable in for a minute
  // in that sleep sees no device; one in across the next wake gets its copy then.
  TripRun r("usb_asleep", std::string("duration = \"40m\"\n") + kTrack +
                              "[[events]]\nat = \"15m\"\nkind = \"usb\"\nduration = 60\n"
                              "[[events]]\nat = \"30m\"\nkind = \"usb\"\nduration = \"8m\"\n");
  auto s = r.all();
  ASSERT_EQ(s.usb_sessions.size(), 2u);
  const sim::UsbSession &missed = s.usb_sessions[0], &caught = s.usb_sessions[1];
  EXPECT_LT(missed.connected_s, 0);
  EXPECT_TRUE(missed.copy.empty());
  EXPECT_NE(missed.failure.find("the logger never connected"), std::string::npos) << missed.failure;
  EXPECT_FALSE(std::filesystem::exists(r.dir + "/usb-copy-1.img")) << "no copy is listed or left that was not made";
  EXPECT_GT(caught.connected_s, 30 * 60 + 60) << "at the wake, well after the cable went in";
  EXPECT_GT(caught.copied_s, caught.connected_s);
  EXPECT_EQ(caught.files, 2u);
  ASSERT_EQ(s.usb_copies, std::vector<std::string>{r.dir + "/usb-copy-2.img"});
  EXPECT_TRUE(sim::CardImage(s.usb_copies[0]).find("Corvandelquist000.csv"));
}

TEST(Faults, ACardMissingAtStartUpIsReportedAndStartUpRepeats) {
  TripRun r("no_card", "duration = 3\n[[events]]\nat = 0\nkind = \"card_fault\"\nfault = \"absent\"\n");
  auto s = r.all();
  std::string console;
  std::FILE *f = std::fopen((r.dir + "/console.txt").c_str(), "rb");
  ASSERT_NE(f, nullptr);
  char buf[65536];
  console.assign(buf, std::fread(buf, 1, sizeof buf, f));
  std::fclose(f);
  size_t n = 0;
  for (size_t p = 0; (p = console.find("SD Init Error\r\n", p)) != std::string::npos; ++p) ++n;
  EXPECT_GE(n, 3u) << console.substr(0, 200);
  EXPECT_GE(s.resets, n - 1);
  EXPECT_EQ(s.rows, 0u);
  EXPECT_TRUE(s.log_files.empty());
}

TEST(Faults, TenFailedWritesResetAndTheNextStartOpensANewPair) {
  TripRun r("write_errors", std::string("duration = 12\n") + kTrack +
                                "[[events]]\nat = 3\nkind = \"card_fault\"\nfault = \"write_error\"\n");
  uint64_t errors_at_reset = 0;
  r.runner->on_reset([&](const std::string &cause) {
    if (cause == "power-up" || cause == "power-off") return;
    errors_at_reset = r.runner->board().counter("sd.write_errors");
    r.runner->card().fail_writes(0);  // the card recovers while the logger restarts
  });
  auto s = r.all();
  EXPECT_EQ(s.resets, 1u);
  EXPECT_GE(errors_at_reset, 10u) << "ten attempts before giving up";
  EXPECT_LE(errors_at_reset, 20u) << "ten writes and at most ten syncs";
  EXPECT_EQ(r.text("Corvandelquist000.csv"), scenario::kLogHeader) << "nothing after the header was written";
  ASSERT_TRUE(r.has("Corvandelquist001.csv"));
  EXPECT_GT(r.text("Corvandelquist001.csv").size(), sizeof scenario::kLogHeader) << "the new pair logs";
  EXPECT_TRUE(r.has("CorvandelquistNMEA001.csv"));
}

TEST(Faults, AFullRootDirectoryLeavesTheLoggerRunningWithoutFiles) {
  TripRun r("root_full", std::string("duration = 20\n") + kTrack);
  // Fill every slot of the root directory with short-name files, as a PC would.
  std::string src = r.dir + "/fill";
  std::filesystem::create_directories(src);
  std::string names;
  for (int i = 0; i < 512; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/F%03d.TXT", i);
    std::ofstream(src + name) << "x";
    names += " " + src + name;
  }
  std::string cmd = "mcopy -i " + r.card + "@@" + std::to_string(scenario::kVolumeOffset) + names + " ::/ >/dev/null 2>&1";
  (void)std::system(cmd.c_str());  // the last ones find no slot
  const size_t entries = sim::CardImage(r.card).root().size();
  ASSERT_GE(entries, 500u);
  auto s = r.all();
  EXPECT_EQ(s.resets, 0u) << "no file is no failure: the logger runs on";
  EXPECT_TRUE(s.log_files.empty());
  EXPECT_GT(s.rows, 100u);
  EXPECT_EQ(s.flushes, 0u) << "buffers are dropped at each flush, nothing written";
  EXPECT_EQ(sim::CardImage(r.card).root().size(), entries);
}

TEST(Faults, TripEventsCutThePowerAndBringItBack) {
  struct Case {
    const char *legend;
    const char *event;
    bool mid_flush;
  };
  const Case cases[] = {
      {"a power cut", "kind = \"power_cut\"\nat = 6\nduration = 2\n", false},
      {"the card's cut after its next writes", "kind = \"card_fault\"\nat = 3\nfault = \"power_cut_after_writes\"\n"
                                               "count = 5\nduration = 2\n", true},
  };
  for (const Case &c : cases) {
    TripRun r("cuts", std::string("duration = 20\n") + kTrack + "[[events]]\n" + c.event);
    auto s = r.all();
    EXPECT_EQ(s.power_cuts, 1u) << c.legend;
    EXPECT_EQ(s.bursts, 2u) << c.legend << ": a fresh start after the power came back";
    EXPECT_FALSE(s.halted) << c.legend;
    EXPECT_TRUE(r.has("Corvandelquist001.csv")) << c.legend << ": the fresh start opens a new pair";
    EXPECT_EQ(r.fsck().find("cross-linked"), std::string::npos) << c.legend;
    // Each run of the firmware is counted once: every row appended is on the card, in RAM
    // at the end or in RAM when the power went.
    EXPECT_LE(s.sentences_accepted, s.sentences_completed) << c.legend;
    EXPECT_EQ(s.wakes, 0u) << c.legend << ": both bursts began at a power-up";
    uint64_t on_card = 0;
    for (const auto &name : s.log_files)
      if (name.rfind("CorvandelquistNMEA", 0) != 0) on_card += scenario::count(r.text(name), '\n') - 1;
    EXPECT_GT(on_card, 0u) << c.legend;
    // A cut in the middle of a flush leaves rows both on the card and in the lost RAM.
    const std::string figures = std::string(c.legend) + ": " + std::to_string(on_card) + " on the card, " +
                                std::to_string(s.rows_in_ram) + " in RAM at the end, " +
                                std::to_string(s.rows_lost) + " in RAM at the cut, " + std::to_string(s.rows) +
                                " appended";
    EXPECT_LE(on_card + s.rows_in_ram, s.rows) << figures;
    EXPECT_GE(on_card + s.rows_in_ram + s.rows_lost, s.rows) << figures;
    if (!c.mid_flush) {
      EXPECT_EQ(on_card + s.rows_in_ram + s.rows_lost, s.rows) << figures;
    }
  }
}
