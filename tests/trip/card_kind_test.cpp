// The trip's card kind: the card model a run plugs in.
#include <gtest/gtest.h>

#include "sim/trip/trip.h"

TEST(TripCardKind, TakesTheFourKindsAndNamesTheKnownOnesOtherwise) {
  EXPECT_EQ(sim::Trip::parse("duration = 9\n", "trip.toml", "/t").card_kind, "sdsc-v1");
  for (const char *kind : {"sdsc-v1", "sdsc-v2", "sdhc", "sdxc"}) {
    const auto t = sim::Trip::parse(std::string("duration = 9\n[card]\nkind = \"") + kind + "\"\n", "trip.toml", "/t");
    EXPECT_EQ(t.card_kind, kind);
  }
  try {
    sim::Trip::parse("duration = 9\n[card]\nkind = \"sdhx\"\n", "trip.toml", "/t");
    ADD_FAILURE() << "accepted";
  } catch (const sim::TripError &e) {
    EXPECT_NE(std::string(e.what()).find("unknown card kind 'sdhx' (known: sdsc-v1, sdsc-v2, sdhc, sdxc)"),
              std::string::npos)
        << e.what();
  }
}
