/*
 * Loads one track into the receiver, a recorded log taking precedence over waypoints, then applies
 * the settings common to both; an unusable log ends in a TripError naming the trip's source.
 */
#include "sim/trip/gps_setup.h"

#include <fstream>
#include <sstream>

namespace sim {

void configure_gps_for_trip(GpsReceiver &gps, const Trip &trip) {
  if (!trip.nmea_path.empty()) {
    std::ifstream in(trip.nmea_path, std::ios::binary);
    if (!in) throw TripError(trip.source + ": gps.nmea: cannot read " + trip.nmea_path);
    std::ostringstream text;
    text << in.rdbuf();
    if (gps.set_track_nmea(text.str()) == 0)
      throw TripError(trip.source + ": gps.nmea: no NMEA sentences in " + trip.nmea_path);
  } else {
    gps.set_waypoints(trip.waypoints);
  }
  gps.set_fix_after(seconds(trip.fix_after_s));
  // The runner passes a copy of the trip whose seed is already the run's, so a seed given in
  // RunOptions takes effect here.
  gps.seed_noise(trip.seed);
}

}  // namespace sim
