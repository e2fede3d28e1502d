// The trip's start date and time reaches the card through the receiver's RMC sentences.
#include "scenario.h"

using scenario::TripRun;

TEST(TripStart, TheReceiverSendsTheTripsDateAndTime) {
  TripRun r("trip_start", "duration = 30\nstart = 2027-03-15T10:00:00+01:00\n"
                          "[gps]\nwaypoints = [[0, 52.37, 9.73], [600, 52.40, 9.80]]\nfix_after_s = 2\n");
  r.all();
  const std::string nmea = r.text("CorvandelquistNMEA000.csv");
  EXPECT_NE(nmea.find("$GPRMC,090003.000,A,"), std::string::npos) << nmea.substr(0, 300);
  EXPECT_NE(nmea.find(",150327,"), std::string::npos) << nmea.substr(0, 300);
}
