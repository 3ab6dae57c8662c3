#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/coordinate.hpp"

namespace korvane::app::places {

enum class PlaceKind : std::uint8_t { address = 0, place = 1, locality = 2, coordinate = 3 };

// One place of a search or reverse-lookup answer.
struct PlaceResult {
  // Great-circle metres from the search's bias, when it has one.
  std::optional<double> distance_metres;
  std::string label;
  std::string detail;
  // Lower-case words naming the place's surroundings (city, district, state, country); kept
  // for ranking, never sent to the interface.
  std::string locality_key;
  std::optional<std::string> country;  // not sent
  CoordinateDto coordinate;
  bool notable = false;  // not sent
  PlaceKind kind = PlaceKind::place;
};

// The interface's form: an array of {"label","detail","coordinate","kind","distance_metres"};
// a missing or non-finite distance is written as null.
std::string places_to_json(const std::vector<PlaceResult>& places);

}  // namespace korvane::app::places
