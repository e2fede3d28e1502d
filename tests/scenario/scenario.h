// Short trips for scenario tests: a trip written inline, run by the trip runner on a fresh
// copy of a formatted card, with the card read back from the PC's side afterwards.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "sim/trip/card_image.h"
#include "harness/firmware_link.h"
#include "sim/trip/runner.h"
#include "sim/trip/trip.h"

namespace scenario {

inline const std::string &work_dir() {
  static const std::string dir = [] {
    auto d = std::filesystem::temp_directory_path() / ("scenario_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(d);
    return d.string();
  }();
  return dir;
}

inline const std::string &template_card() {
  static const std::string path = [] {
    std::string p = work_dir() + "/template.img";
    sim::create_formatted_card(p, 600, sim::firmware_link());
    return p;
  }();
  return path;
}

// Byte offset of the volume the formatter writes (partition at sector 1024).
constexpr uint64_t kVolumeOffset = 1024 * 512;

struct TripRun {
  std::string name, dir, card;
  std::unique_ptr<sim::TripRunner> runner;

  // `toml` without a [card] table: the run starts from a copy of the formatted template.
  // `cpu`: "host" (the firmware's host build) or "arm7" (the chip image on the ARM CPU).
  TripRun(const std::string &test_name, const std::string &toml, bool fresh_card = true, double write_busy_ms = 0,
          const std::string &cpu = "host")
      : name(test_name) {
    dir = work_dir() + "/" + name;
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    card = dir + "/card.img";
    if (fresh_card) sim::copy_sparse(template_card(), card);
    sim::RunOptions o;
    o.out_dir = dir;
    o.card = card;
    if (write_busy_ms > 0) o.write_busy_ms = write_busy_ms;
    o.cpu = cpu;
    o.elf = LOGGER_DEFAULT_ELF;
    runner = std::make_unique<sim::TripRunner>(sim::Trip::parse(toml, name + ".toml", dir), o, sim::firmware_link());
  }
  ~TripRun() {
    runner.reset();
    if (!::testing::Test::HasFailure()) std::filesystem::remove_all(dir);
  }

  sim::RunSummary finish() { return runner->finish(); }
  sim::RunSummary all() { return runner->run(); }

  // Adds files to the card as a PC would, with mtools.
  void pc_copy(const std::string &name_on_card, const std::string &text) {
    std::string src = dir + "/pc_file";
    FILE *f = std::fopen(src.c_str(), "wb");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    std::string cmd = "mcopy -o -i " + card + "@@" + std::to_string(kVolumeOffset) + " " + src + " ::/" +
                      name_on_card + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }

  std::string text(const std::string &file) const { return sim::CardImage(card).read_text(file); }
  std::string console() const {
    std::FILE *f = std::fopen((dir + "/console.txt").c_str(), "rb");
    std::string out;
    char buf[65536];
    for (size_t n; f && (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    if (f) std::fclose(f);
    return out;
  }
  bool has(const std::string &file) const { return sim::CardImage(card).find(file) != nullptr; }

  // fsck.fat -n on a copy of the volume; its whole output.
  std::string fsck() const {
    std::string part = dir + "/volume.img";
    sim::copy_sparse(card, part, kVolumeOffset);
    std::string cmd = "fsck.fat -n " + part + " 2>&1";
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    char buf[512];
    while (p && fgets(buf, sizeof buf, p)) out += buf;
    if (p) pclose(p);
    std::filesystem::remove(part);
    return out;
  }
};

inline const char kLogHeader[] =
    "Date, UTC, X, Y, Z, Batt, Pres., SCP Temp., SHT Temp, Humidity, Fix, Lat., Lat. Dir., Long., Long. Dir.,\n";
inline const char kNmeaHeader[] =
    "Message ID, Time, Status, Lat., N/S, Long., E/W, Speed, Course, Date, Magnetic Var.\n";

inline int count(const std::string &s, char c) { return static_cast<int>(std::count(s.begin(), s.end(), c)); }

}  // namespace scenario
