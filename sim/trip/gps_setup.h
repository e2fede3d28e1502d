// The GPS receiver set up for a trip: the receiver model knows tracks, the trip format is
// the runner's.
#pragma once

#include "sim/devices/gps_receiver.h"
#include "sim/trip/trip.h"

namespace sim {

// Sets a receiver up for a trip: its recorded log (read from trip.nmea_path; a file that
// cannot be read throws TripError) or its waypoints, fix_after, and the noise generator's
// seed from trip.seed. Noise events are the runner's: set_noise at their start and end.
void configure_gps_for_trip(GpsReceiver &gps, const Trip &trip);

}  // namespace sim
