// Every trip in examples/ runs as a user would run it and ends with no diagnostic from the
// simulated board: no pin driven both ways, no two chip selects low, no lost UART byte the
// board would call a fault, no halt. A new example is taken in without a change here.
#include "scenario.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <vector>

namespace {

std::vector<std::filesystem::path> example_trips() {
  std::vector<std::filesystem::path> trips;
  for (const auto &e : std::filesystem::directory_iterator(std::filesystem::path(LOGGER_SOURCE_DIR) / "examples"))
    if (std::filesystem::exists(e.path() / "trip.toml")) trips.push_back(e.path() / "trip.toml");
  std::sort(trips.begin(), trips.end());
  return trips;
}

sim::RunSummary run_trip(sim::Trip trip, const std::string &name) {
  const std::string dir = scenario::work_dir() + "/example_" + name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  sim::RunOptions o;
  o.out_dir = dir;
  o.card = dir + "/card.img";
  // A copy of the trip's own card when it names one, else of the formatted template; a card
  // of another size the runner formats itself. Nothing is written into examples/.
  if (!trip.card_image.empty() && std::filesystem::exists(trip.card_image))
    sim::copy_sparse(trip.card_image, o.card);
  else if (trip.card_size_mib == 600)
    sim::copy_sparse(scenario::template_card(), o.card);
  sim::TripRunner runner(std::move(trip), o, sim::firmware_link());
  sim::RunSummary s = runner.run();
  if (!::testing::Test::HasFailure()) std::filesystem::remove_all(dir);
  return s;
}

}  // namespace

TEST(Examples, EveryExampleTripEndsWithoutADiagnostic) {
  const auto trips = example_trips();
  ASSERT_FALSE(trips.empty());
  for (const auto &path : trips) {
    const std::string name = path.parent_path().filename().string();
    sim::RunSummary s = run_trip(sim::Trip::load(path.string()), name);
    EXPECT_FALSE(s.halted) << name << ": " << s.halt_reason;
    EXPECT_TRUE(s.diagnostics.empty()) << name << ": " << s.diagnostics[0];
    EXPECT_GT(s.rows, 0u) << name;
  }
}

// A plain week of logging, bursts and sleeps, no events: about 1 000 000 rows and 330 sleeps.
// Half a minute of host time, several under the sanitizers, so it runs on request only:
// LOGGER_LONG_TRIPS=1.
TEST(Examples, AWeekOfLoggingEndsWithoutADiagnostic) {
  if (!std::getenv("LOGGER_LONG_TRIPS")) GTEST_SKIP() << "set LOGGER_LONG_TRIPS=1 to run the 7-day trip";
  sim::Trip trip = sim::Trip::parse("duration = \"7d\"\nseed = 7\n[gps]\nwaypoints = [[0, 52.37, 9.73], [600000, 53.5, 10.0]]\n",
                                    "week.toml", scenario::work_dir());
  sim::RunSummary s = run_trip(std::move(trip), "week");
  EXPECT_FALSE(s.halted) << s.halt_reason;
  EXPECT_TRUE(s.diagnostics.empty()) << s.diagnostics[0];
  EXPECT_EQ(s.resets, 0u);
  EXPECT_GT(s.wakes, 300u);
}
