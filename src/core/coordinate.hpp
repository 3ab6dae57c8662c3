#pragma once

#include <expected>
#include <string>

namespace korvane::core {

// Why a latitude/longitude pair was refused. Checked in this order: finiteness, latitude,
// longitude.
struct CoordinateError {
  enum class Kind { not_finite, latitude, longitude };
  Kind kind;
  double value = 0;  // the offending value (latitude or longitude)

  // "coordinate is not a finite number", "latitude 90.5 is outside -90..=90", ...
  std::string text() const;
};

struct Coordinate {
  double latitude;
  double longitude;

  bool operator==(const Coordinate&) const = default;
};

// Accepts finite values with |latitude| <= 90 and |longitude| <= 180, both inclusive.
std::expected<Coordinate, CoordinateError> check_coordinate(double latitude, double longitude);

}  // namespace korvane::core
