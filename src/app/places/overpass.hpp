#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include "app/error.hpp"
#include "app/places/geocoder.hpp"
#include "app/places/place_result.hpp"
#include "base/http/client.hpp"

namespace korvane::app::places {

// A kind of place a query can name ("coffee", "gas station", ...), and the OpenStreetMap tags
// that find it.
struct PlaceCategory {
  std::span<const std::string_view> synonyms;
  std::span<const std::string_view> filters;  // Overpass tag filters: ["key"="value"]
  std::optional<std::string_view> label;      // title of a place with no name, brand or operator
};

// The category the whole query names (trimmed and lower-cased, compared exactly), if any.
const PlaceCategory* match_category(std::string_view query);

// One usable element of an Overpass answer.
struct OverpassPlace {
  std::string label;
  std::optional<std::string> housenumber, street, city, state, postcode;
  double latitude = 0;
  double longitude = 0;
};

// The box actually searched: a side longer than 1.5 degrees is cut to 1.5 degrees around the
// bias (or the middle of the bounds).
Bounds search_box(const Bounds& bounds, const std::optional<CoordinateDto>& bias);

// The Overpass QL query for a category inside a box.
std::string overpass_query(const PlaceCategory& category, const Bounds& box);

// Reads an answer strictly and turns its elements into places, in answer order; elements
// without a usable coordinate or title are skipped.
std::expected<std::vector<OverpassPlace>, std::string> read_overpass_places(std::string_view body,
                                                                            const PlaceCategory& category);

PlaceResult overpass_place_to_result(const OverpassPlace& place);

// Logs the failure and gives the error every failed category query becomes.
AppError overpass_error(std::string_view failure);

// The OpenStreetMap query client: one per application. At most one query is in flight; a later
// one waits its turn, for at most `gate_wait`.
class OverpassClient {
 public:
  struct Options {
    std::string url;  // full interpreter address
    std::chrono::milliseconds gate_wait{std::chrono::seconds(30)};
  };
  explicit OverpassClient(Options options);

  // KORVANE_OVERPASS_URL when set (and valid UTF-8, taken as it is), else the public
  // interpreter; trailing slashes removed.
  static std::string url_from_environment();

  const std::string& url() const { return options_.url; }

  // Posts the category's query for the box around `bias` and reads the answer.
  asio::awaitable<std::expected<std::vector<OverpassPlace>, AppError>> search(asio::thread_pool& pool,
                                                                             const PlaceCategory& category,
                                                                             Bounds bounds,
                                                                             std::optional<CoordinateDto> bias) const;

 private:
  asio::awaitable<bool> acquire_gate() const;

  Options options_;
  base::http::Client client_;
  mutable std::atomic<bool> gate_held_{false};
};

}  // namespace korvane::app::places
