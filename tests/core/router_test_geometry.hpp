#pragma once

#include "core/coordinate.hpp"
#include "core/roads/geo.hpp"

namespace korvane::core::router::test {

// A point so many metres north and east of a fixed origin in Neubrandenburg.
inline Coordinate at(double north_m, double east_m) {
  constexpr double origin_lat = 53.5;
  constexpr double origin_lon = 13.2;
  const double east_per_degree = roads::metres_per_degree * 0.5948227867513413;  // cos(53.5°)
  return Coordinate{origin_lat + north_m / roads::metres_per_degree, origin_lon + east_m / east_per_degree};
}

}  // namespace korvane::core::router::test
