#pragma once

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "app/error.hpp"
#include "core/coordinate.hpp"

namespace korvane::app {

// The interface's form of a point. Accepts any two numbers; range checks happen when it is
// turned into a core coordinate.
struct CoordinateDto {
  double latitude = 0;
  double longitude = 0;
};

// Reads an object {latitude, longitude} (any member order, other members ignored) or a
// two-element array [latitude, longitude]. The error is the reader's text.
std::expected<CoordinateDto, std::string> coordinate_from_json(const nlohmann::json& value);
std::expected<CoordinateDto, std::string> coordinate_from_json(const nlohmann::ordered_json& value);

// Appends {"latitude":..,"longitude":..}; NaN or infinite members are written as null.
void coordinate_to_json(const CoordinateDto& coordinate, std::string& out);

// Checks the coordinate the way every command that takes one does; a refusal is the
// "invalid_coordinate" record.
std::expected<core::Coordinate, AppError> checked(const CoordinateDto& coordinate);

}  // namespace korvane::app
