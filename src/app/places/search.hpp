#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include "app/error.hpp"
#include "app/places/geocoder.hpp"
#include "app/places/place_result.hpp"

namespace korvane::app::places {

struct PlacesClients;

// What the search box sends: the text as typed, the point results should be near, the visible
// map area and the zoom.
struct SearchRequest {
  std::string query;
  std::optional<CoordinateDto> bias;  // already checked
  std::optional<Bounds> bounds;
  std::optional<double> zoom;
};

// The text without trailing "near me"-like phrases ("cafe near me nearby" -> "cafe"); the part
// kept keeps the user's case.
std::string strip_near_me(std::string_view text);

// Usable bounds: finite, west < east, south < north, inside the world.
bool valid_bounds(const Bounds& bounds);

// A typed coordinate pair answers at once; a category phrase with usable bounds asks the
// OpenStreetMap query service; everything else (and a category query that fails or finds
// nothing) asks the geocoder. At most six rows.
asio::awaitable<std::expected<std::vector<PlaceResult>, AppError>> search_places(const PlacesClients& clients,
                                                                                 asio::thread_pool& pool,
                                                                                 const SearchRequest& request);

// The address line of a point ("label, detail"), or none when the geocoder knows no place there.
asio::awaitable<std::expected<std::optional<std::string>, AppError>> reverse_lookup(const PlacesClients& clients,
                                                                                    asio::thread_pool& pool,
                                                                                    CoordinateDto at);

}  // namespace korvane::app::places
