#include "core/roads/geo.hpp"

#include <algorithm>
#include <cmath>

namespace korvane::core::roads {
namespace {

double radians(double degrees) { return degrees * radians_per_degree; }
double degrees(double radians) { return radians / radians_per_degree; }

// Latitude clamped to [-90, 90] and longitude wrapped into [-180, 180), both from radians.
Coordinate normalised(double latitude_rad, double longitude_rad) {
  return Coordinate{std::clamp(degrees(latitude_rad), -90.0, 90.0),
                    std::fmod(degrees(longitude_rad) + 540.0, 360.0) - 180.0};
}

Coordinate move_along(Coordinate origin, double bearing_deg, double angle_rad) {
  const double phi1 = radians(origin.latitude);
  const double lambda1 = radians(origin.longitude);
  const double theta = radians(bearing_deg);
  const double phi = std::asin(std::sin(phi1) * std::cos(angle_rad) +
                               std::cos(phi1) * std::sin(angle_rad) * std::cos(theta));
  const double lambda = lambda1 + std::atan2(std::sin(theta) * std::sin(angle_rad) * std::cos(phi1),
                                             std::cos(angle_rad) - std::sin(phi1) * std::sin(phi));
  return normalised(phi, lambda);
}

}  // namespace

double haversine_m(Coordinate a, Coordinate b) {
  const double phi1 = radians(a.latitude);
  const double phi2 = radians(b.latitude);
  const double half_dphi = std::sin((phi2 - phi1) / 2);
  const double half_dlambda = std::sin((radians(b.longitude) - radians(a.longitude)) / 2);
  const double h = half_dphi * half_dphi + std::cos(phi1) * std::cos(phi2) * half_dlambda * half_dlambda;
  return earth_diameter_m * std::asin(std::sqrt(h));
}

double initial_bearing_deg(Coordinate a, Coordinate b) {
  const double phi1 = radians(a.latitude);
  const double phi2 = radians(b.latitude);
  const double dlambda = radians(b.longitude) - radians(a.longitude);
  const double theta = std::atan2(std::sin(dlambda) * std::cos(phi2),
                                  std::cos(phi1) * std::sin(phi2) - std::sin(phi1) * std::cos(phi2) * std::cos(dlambda));
  return std::fmod(degrees(theta) + 360.0, 360.0);
}

Coordinate intermediate_point(Coordinate a, Coordinate b, double fraction) {
  const double f = std::clamp(fraction, 0.0, 1.0);
  if (f == 0.0) {
    return a;
  }
  if (f == 1.0) {
    return b;
  }
  const double d = haversine_m(a, b);
  if (d < 0.5) {
    return Coordinate{a.latitude + (b.latitude - a.latitude) * f, a.longitude + (b.longitude - a.longitude) * f};
  }
  return move_along(a, initial_bearing_deg(a, b), f * d / earth_radius_m);
}

Coordinate destination_point(Coordinate origin, double bearing_deg, double distance_m) {
  return move_along(origin, bearing_deg, distance_m / earth_radius_m);
}

}  // namespace korvane::core::roads
