#pragma once

#include "core/coordinate.hpp"

namespace korvane::core::roads {

// The sphere every spherical helper uses, and the flat approximation's scale.
inline constexpr double earth_radius_m = 6'371'008.8;
inline constexpr double earth_diameter_m = 12'742'017.6;
inline constexpr double metres_per_degree = 111'195.08023353292;
inline constexpr double radians_per_degree = 0.017453292519943295;

// Great-circle distance in metres.
double haversine_m(Coordinate a, Coordinate b);

// Initial compass bearing from a to b, degrees in [0, 360).
double initial_bearing_deg(Coordinate a, Coordinate b);

// The point at `fraction` (clamped to [0, 1]) of the way from a to b along the great circle;
// below half a metre apart the points are interpolated linearly.
Coordinate intermediate_point(Coordinate a, Coordinate b, double fraction);

// The point `distance_m` from `origin` along the compass bearing `bearing_deg`.
Coordinate destination_point(Coordinate origin, double bearing_deg, double distance_m);

}  // namespace korvane::core::roads
