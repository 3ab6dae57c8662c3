#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "app/places/place_result.hpp"

namespace korvane::app::places {

// How results are merged, measured and ordered around the point a search is centred on (the
// bias). All of these are pure and never fail.

// Great-circle metres between two points.
double distance_m(const CoordinateDto& a, const CoordinateDto& b);

// A typed "latitude, longitude" pair (comma and/or white space between two decimal numbers),
// when both are finite and in range. Nothing is swapped.
std::optional<CoordinateDto> parse_coordinates(std::string_view query);

// Merges near-duplicates, sets each row's distance from the bias (or clears it), orders by
// distance (weighted by how well the title matches the query, for text searches) and keeps six.
// `category` is true for rows of a category search.
std::vector<PlaceResult> rank_results(std::vector<PlaceResult> rows, std::string_view query,
                                      const std::optional<CoordinateDto>& bias, bool category);

// 1.0 when the lower-cased title equals the lower-cased query, 1.25 when it starts with it,
// 1.6 when it contains it, 2.5 otherwise.
double relevance_factor(const PlaceResult& row, std::string_view lower_query);

// Whether the query is the row's title, optionally followed by words of its surroundings.
bool names_locality(const PlaceResult& row, std::string_view lower_query);

// Puts the best-known locality for the query among the ranked rows: after the nearest
// notable row that names the query within 50 km, else first. Keeps six.
std::vector<PlaceResult> place_locality(std::optional<PlaceResult> candidate, std::vector<PlaceResult> rows,
                                        std::string_view query, const std::optional<CoordinateDto>& bias);

}  // namespace korvane::app::places
