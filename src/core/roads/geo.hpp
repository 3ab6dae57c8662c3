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

// The great circle from a to b, for taking many points along it: its length is that of
// haversine_m, and its points are those of intermediate_point, with what they share computed
// once.
class GreatCircle {
 public:
  GreatCircle(Coordinate a, Coordinate b);
  double length_m() const { return length_m_; }

  // Points along the circle; building one computes the bearing they share.
  class Walk {
   public:
    explicit Walk(const GreatCircle& circle);
    // The same point as intermediate_point(a, b, fraction).
    Coordinate at(double fraction) const;

   private:
    const GreatCircle& circle_;
    double lambda1_;
    double sin_phi1_;
    double sin_theta_;
    double cos_theta_;
  };
  Walk walk() const { return Walk(*this); }

 private:
  Coordinate a_;
  Coordinate b_;
  double phi1_;
  double phi2_;
  double cos_phi1_;
  double cos_phi2_;
  double length_m_;
};

// Initial compass bearing from a to b, degrees in [0, 360).
double initial_bearing_deg(Coordinate a, Coordinate b);

// The point at `fraction` (clamped to [0, 1]) of the way from a to b along the great circle;
// below half a metre apart the points are interpolated linearly.
Coordinate intermediate_point(Coordinate a, Coordinate b, double fraction);

// The point `distance_m` from `origin` along the compass bearing `bearing_deg`.
Coordinate destination_point(Coordinate origin, double bearing_deg, double distance_m);

}  // namespace korvane::core::roads
