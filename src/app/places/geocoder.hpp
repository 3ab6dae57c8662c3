#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include "app/error.hpp"
#include "app/places/place_result.hpp"
#include "base/http/client.hpp"

namespace korvane::app::places {

struct PlacesClients;

// The map's visible box in degrees.
struct Bounds {
  double west = 0;
  double south = 0;
  double east = 0;
  double north = 0;
};

// One feature of a geocoder answer (a GeoJSON FeatureCollection); absent properties are none.
struct Feature {
  double longitude = 0;
  double latitude = 0;
  std::optional<std::string> name, street, housenumber, postcode, city, district, state, country, osm_key,
      osm_value, type;
};

// One forward search.
struct GeocoderQuery {
  std::string text;
  unsigned limit = 0;
  std::optional<CoordinateDto> bias;
  std::optional<Bounds> bounds;
  std::optional<double> zoom;  // sent only with a bias
};

// The geocoder's root address: KORVANE_GEOCODER_URL when set (and valid UTF-8), else the public
// geocoder; trailing slashes removed.
std::string geocoder_base_url();

// The address of one forward search: base + "/api?q=..&limit=..&lang=en[&lat&lon&zoom&location_bias_scale][&bbox]".
std::string geocoder_search_url(std::string_view base_url, const GeocoderQuery& query);

// Reads an answer body strictly: a duplicate key, a wrong type, a missing geometry or a
// coordinate pair of other than two numbers makes the whole answer unreadable.
std::expected<std::vector<Feature>, std::string> read_feature_collection(std::string_view body);

// The rows of an answer, in answer order; unusable and repeated features are left out.
std::vector<PlaceResult> features_to_places(const std::vector<Feature>& features);

// Logs the failure and gives the one error every geocoder failure becomes.
AppError geocoder_error(std::string_view failure);

// Coroutines here take class-type arguments by reference: g++ 12 destroys a by-value argument
// created inside a co_await expression twice.

// GETs `url` with the geocoder client on the blocking pool and reads the answer's features.
asio::awaitable<std::expected<std::vector<Feature>, std::string>> fetch_features(const base::http::Client& client,
                                                                                   asio::thread_pool& pool,
                                                                                   const std::string& url);

// One forward search: exactly one request, no retry.
asio::awaitable<std::expected<std::vector<PlaceResult>, AppError>> geocoder_query(const PlacesClients& clients,
                                                                                  asio::thread_pool& pool,
                                                                                  const GeocoderQuery& query);

}  // namespace korvane::app::places
