/*
 * Validates latitude/longitude pairs and describes why a pair was refused. check_coordinate tests
 * finiteness first, so NaN or infinity never reaches the range checks. The range messages write
 * the value with format_plain_decimal.
 */
#include "core/coordinate.hpp"

#include <cmath>

#include "base/number_format.hpp"

namespace korvane::core {

std::string CoordinateError::text() const {
  switch (kind) {
    case Kind::not_finite: return "coordinate is not a finite number";
    case Kind::latitude: return "latitude " + base::format_plain_decimal(value) + " is outside -90..=90";
    case Kind::longitude: return "longitude " + base::format_plain_decimal(value) + " is outside -180..=180";
  }
  return {};
}

std::expected<Coordinate, CoordinateError> check_coordinate(double latitude, double longitude) {
  if (!std::isfinite(latitude) || !std::isfinite(longitude)) {
    return std::unexpected(CoordinateError{CoordinateError::Kind::not_finite});
  }
  // abs keeps both bounds inclusive: -90 and 90 pass, while 90.5 fails and is reported as
  // "latitude 90.5 is outside -90..=90".
  if (std::abs(latitude) > 90.0) return std::unexpected(CoordinateError{CoordinateError::Kind::latitude, latitude});
  if (std::abs(longitude) > 180.0) return std::unexpected(CoordinateError{CoordinateError::Kind::longitude, longitude});
  return Coordinate{latitude, longitude};
}

}  // namespace korvane::core
