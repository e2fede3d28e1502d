// A point of a generated GPS track: the receiver interpolates between them.
#pragma once

namespace sim {

struct Waypoint {
  double t_s;
  double lat_deg;  // north positive
  double lon_deg;  // east positive
};

}  // namespace sim
