/*
 * Works on a spherical earth, with coordinates in degrees and trigonometry in radians. GreatCircle
 * computes the haversine length between two points and keeps their latitudes and the cosines of
 * those latitudes. A Walk from a circle derives the initial bearing once, so each point it gives
 * by fraction costs only the trigonometry of its angle. The free functions wrap these, or call the
 * same helpers directly, for one-off lengths, bearings, intermediate points and destinations.
 */
#include "core/roads/geo.hpp"

#include <algorithm>
#include <cmath>

namespace korvane::core::roads {
namespace {

double radians(double degrees) { return degrees * radians_per_degree; }
double degrees(double radians) { return radians / radians_per_degree; }

// Latitude clamped to [-90, 90] and longitude wrapped into [-180, 180), both from radians.
Coordinate normalised(double latitude_rad, double longitude_rad) {
  // Longitude is shifted by 540 before the modulo so the usual inputs stay positive. For example,
  // 190° gives (730 mod 360) − 180 = −170°.
  return Coordinate{std::clamp(degrees(latitude_rad), -90.0, 90.0),
                    std::fmod(degrees(longitude_rad) + 540.0, 360.0) - 180.0};
}

// The bearing of initial_bearing_deg, from its parts.
double bearing_deg(double phi2, double sin_phi1, double cos_phi1, double cos_phi2, double dlambda) {
  const double theta = std::atan2(std::sin(dlambda) * cos_phi2,
                                  cos_phi1 * std::sin(phi2) - sin_phi1 * cos_phi2 * std::cos(dlambda));
  // atan2 returns degrees in (−180, 180], and adding 360 before the modulo maps them into [0,
  // 360); for example, −90 becomes 270.
  return std::fmod(degrees(theta) + 360.0, 360.0);
}

// The point `angle_rad` along the bearing theta from the point (phi1, lambda1), given the sines
// and cosines of phi1 and theta.
Coordinate move_from(double lambda1, double sin_phi1, double cos_phi1, double sin_theta, double cos_theta,
                     double angle_rad) {
  // Spherical destination formula: the new latitude follows from the start latitude, the angular
  // distance and the bearing, and the new longitude is the start longitude plus an atan2 offset.
  const double phi = std::asin(sin_phi1 * std::cos(angle_rad) + cos_phi1 * std::sin(angle_rad) * cos_theta);
  const double lambda = lambda1 + std::atan2(sin_theta * std::sin(angle_rad) * cos_phi1,
                                             std::cos(angle_rad) - sin_phi1 * std::sin(phi));
  return normalised(phi, lambda);
}

}  // namespace

GreatCircle::GreatCircle(Coordinate a, Coordinate b)
    : a_(a),
      b_(b),
      phi1_(radians(a.latitude)),
      phi2_(radians(b.latitude)),
      cos_phi1_(std::cos(phi1_)),
      cos_phi2_(std::cos(phi2_)) {
  const double half_dphi = std::sin((phi2_ - phi1_) / 2);
  const double half_dlambda = std::sin((radians(b.longitude) - radians(a.longitude)) / 2);
  const double h = half_dphi * half_dphi + cos_phi1_ * cos_phi2_ * half_dlambda * half_dlambda;
  // Haversine: the length is 2R·asin(√h), written here with the diameter in place of 2R.
  length_m_ = earth_diameter_m * std::asin(std::sqrt(h));
}

GreatCircle::Walk::Walk(const GreatCircle& circle)
    : circle_(circle), lambda1_(radians(circle.a_.longitude)), sin_phi1_(std::sin(circle.phi1_)) {
  // The bearing is computed in degrees and converted back to radians so that its sine and cosine
  // can be cached for every at() call.
  const double theta =
      radians(bearing_deg(circle.phi2_, sin_phi1_, circle.cos_phi1_, circle.cos_phi2_, radians(circle.b_.longitude) - lambda1_));
  sin_theta_ = std::sin(theta);
  cos_theta_ = std::cos(theta);
}

Coordinate GreatCircle::Walk::at(double fraction) const {
  const Coordinate a = circle_.a_;
  const Coordinate b = circle_.b_;
  const double f = std::clamp(fraction, 0.0, 1.0);
  if (f == 0.0) {
    return a;
  }
  if (f == 1.0) {
    return b;
  }
  const double d = circle_.length_m_;
  // Below half a metre the circle is interpolated linearly in degrees, because the bearing between
  // nearly coincident points is poorly defined.
  if (d < 0.5) {
    return Coordinate{a.latitude + (b.latitude - a.latitude) * f, a.longitude + (b.longitude - a.longitude) * f};
  }
  // f·d / earth_radius_m is the angular distance in radians. For example, a fraction of 0.5 along
  // a 1000 m circle moves 500 m from a.
  return move_from(lambda1_, sin_phi1_, circle_.cos_phi1_, sin_theta_, cos_theta_, f * d / earth_radius_m);
}

double haversine_m(Coordinate a, Coordinate b) { return GreatCircle(a, b).length_m(); }

double initial_bearing_deg(Coordinate a, Coordinate b) {
  const double phi1 = radians(a.latitude);
  const double phi2 = radians(b.latitude);
  return bearing_deg(phi2, std::sin(phi1), std::cos(phi1), std::cos(phi2), radians(b.longitude) - radians(a.longitude));
}

Coordinate intermediate_point(Coordinate a, Coordinate b, double fraction) {
  // The endpoints are handled here as well, so an endpoint fraction returns without building a
  // GreatCircle.
  const double f = std::clamp(fraction, 0.0, 1.0);
  if (f == 0.0) {
    return a;
  }
  if (f == 1.0) {
    return b;
  }
  return GreatCircle(a, b).walk().at(f);
}

Coordinate destination_point(Coordinate origin, double bearing_deg, double distance_m) {
  const double phi1 = radians(origin.latitude);
  const double theta = radians(bearing_deg);
  // distance_m / earth_radius_m turns the distance into an angle in radians; the result is
  // normalised by move_from.
  return move_from(radians(origin.longitude), std::sin(phi1), std::cos(phi1), std::sin(theta), std::cos(theta),
                   distance_m / earth_radius_m);
}

}  // namespace korvane::core::roads
