/*
 * Converts coordinates between the page's JSON and the interface form, and checks them into core
 * coordinates. One template reader serves both the plain and the ordered nlohmann JSON types. Its
 * error texts name the type found and the shape expected.
 */
#include "app/coordinate.hpp"

#include "app/device_errors.hpp"
#include "base/json/strict.hpp"
#include "base/json/write.hpp"

namespace korvane::app {
namespace {

template <typename Json>
std::expected<double, std::string> read_number(const Json& value) {
  // Any JSON number, integer or float, is read as a double; anything else gives an "invalid type"
  // text built from the value's description.
  if (!value.is_number()) return std::unexpected("invalid type: " + base::json::describe(value) + ", expected f64");
  return value.template get<double>();
}

template <typename Json>
std::expected<CoordinateDto, std::string> read_coordinate(const Json& value) {
  if (value.is_object()) {
    std::optional<double> latitude;
    std::optional<double> longitude;
    // Members are visited in the object's own order and unknown ones are skipped; a non-number
    // latitude or longitude rejects at once.
    for (const auto& [name, member] : value.items()) {
      if (name != "latitude" && name != "longitude") continue;
      auto number = read_number(member);
      if (!number) return std::unexpected(number.error());
      (name == "latitude" ? latitude : longitude) = *number;
    }
    if (!latitude) return std::unexpected(std::string("missing field `latitude`"));
    if (!longitude) return std::unexpected(std::string("missing field `longitude`"));
    return CoordinateDto{*latitude, *longitude};
  }
  if (value.is_array()) {
    // An array must hold exactly two numbers, latitude first; [1, 2, 3] gives "invalid length 3".
    if (value.size() != 2) {
      return std::unexpected("invalid length " + std::to_string(value.size()) +
                             ", expected struct CoordinateDto with 2 elements");
    }
    auto latitude = read_number(value[0]);
    if (!latitude) return std::unexpected(latitude.error());
    auto longitude = read_number(value[1]);
    if (!longitude) return std::unexpected(longitude.error());
    return CoordinateDto{*latitude, *longitude};
  }
  return std::unexpected("invalid type: " + base::json::describe(value) + ", expected struct CoordinateDto");
}

}  // namespace

std::expected<CoordinateDto, std::string> coordinate_from_json(const nlohmann::json& value) {
  return read_coordinate(value);
}

std::expected<CoordinateDto, std::string> coordinate_from_json(const nlohmann::ordered_json& value) {
  return read_coordinate(value);
}

// Members are written in a fixed order, latitude then longitude, using the base writer's number
// formatting.
void coordinate_to_json(const CoordinateDto& coordinate, std::string& out) {
  out += "{\"latitude\":";
  base::json::append_number(out, coordinate.latitude);
  out += ",\"longitude\":";
  base::json::append_number(out, coordinate.longitude);
  out += '}';
}

// The range check itself is core's checked_coordinate; its device error is translated into the
// app's record.
std::expected<core::Coordinate, AppError> checked(const CoordinateDto& coordinate) {
  auto result = core::device::checked_coordinate(coordinate.latitude, coordinate.longitude);
  if (!result) return std::unexpected(app::error_reason(result.error()));
  return *result;
}

}  // namespace korvane::app
