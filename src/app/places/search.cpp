/*
 * Answers place searches and reverse lookups against the geocoder and, for category phrases, the
 * Overpass client held by PlacesClients. search_places turns typed coordinates into one row at
 * once. Otherwise it strips trailing near-me phrases and answers text under two characters with no
 * rows. A matched category with usable bounds goes to Overpass; an error or empty answer falls
 * through to the geocoder path. That path runs main_search and locality_candidate concurrently and
 * merges them after ranking, while locality_of shares the clients' locality cache across tasks.
 */
#include "app/places/search.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <tuple>
#include <utility>

#include <asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "app/places/place_order.hpp"
#include "app/places/places_clients.hpp"
#include "base/http/form.hpp"
#include "base/log/log.hpp"
#include "base/number_format.hpp"
#include "base/text/unicode.hpp"

namespace korvane::app::places {
namespace {

constexpr const char* log_target = "korvane_app::places";
// This row cap applies to every main-search query; locality_candidate asks for one row.
constexpr unsigned main_limit = 25;
// A cached locality is reused while the new bias lies under 50 km from the point it was looked up
// at.
constexpr double locality_reuse_radius_m = 50'000;

using SearchResult = std::expected<std::vector<PlaceResult>, AppError>;

// These are matched against the end of the trimmed text. strip_near_me repeats the match, so
// stacked phrases are all removed.
constexpr std::array<std::string_view, 10> near_me_phrases{"near me",   "nearby",   "near here",   "near by",
                                                           "around me", "around here", "close to me", "close by",
                                                           "by me",     "in this area"};

// The phrases are ASCII, so comparing the text's last bytes ASCII-case-insensitively is the
// same as comparing a lower-cased copy, and never cuts a character in two.
bool ends_with_phrase(std::string_view text, std::string_view phrase) {
  if (text.size() < phrase.size()) return false;
  const auto tail = text.substr(text.size() - phrase.size());
  for (std::size_t i = 0; i < phrase.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(tail[i])) != phrase[i]) return false;
  }
  if (text.size() == phrase.size()) return true;
  const char before = text[text.size() - phrase.size() - 1];
  // The phrase must stand as its own word. For example, "abby me" does not end in "by me", because
  // the byte before it is 'b'.
  return before == ' ' || before == ',';
}

std::string decimal(double value) { return base::format_plain_decimal(value); }

PlaceResult coordinate_row(const CoordinateDto& point, const std::optional<CoordinateDto>& bias) {
  PlaceResult row;
  // The label is printed to five decimals. A distance is set only when a bias is present.
  row.label = fmt::format("{:.5f}, {:.5f}", point.latitude, point.longitude);
  row.detail = "Coordinates";
  row.kind = PlaceKind::coordinate;
  row.coordinate = point;
  if (bias) row.distance_metres = distance_m(*bias, point);
  return row;
}

// Form-encodes lat, lon and limit 1 after base_url, so only one feature comes back.
std::string reverse_url(std::string_view base_url, const CoordinateDto& at) {
  return std::string(base_url) + "/reverse?" +
         base::http::form_encode({{"lat", decimal(at.latitude)}, {"lon", decimal(at.longitude)}, {"limit", "1"}});
}

// The bias's city, state and country, from the cache when the bias is near the last point
// looked up, else from one reverse request; none on any failure.
asio::awaitable<std::optional<std::string>> locality_of(const PlacesClients& clients, asio::thread_pool& pool,
                                                        CoordinateDto bias) {
  {
    // The lock is scoped to this block, so it is released before the request below is awaited.
    auto cache = clients.locality_cache.lock();
    if (*cache && distance_m(CoordinateDto{(*cache)->latitude, (*cache)->longitude}, bias) < locality_reuse_radius_m) {
      co_return (*cache)->text;
    }
  }
  const std::string url = reverse_url(clients.base_url, bias);
  auto features = co_await fetch_features(clients.client, pool, url);
  if (!features || features->empty()) co_return std::nullopt;
  const Feature& first = features->front();
  std::vector<std::string_view> parts;
  // Joins city, state and country in that order, skipping missing, blank and repeated parts. For
  // example, city "Monaco", no state and country "Monaco" give "Monaco".
  for (const auto* property : {&first.city, &first.state, &first.country}) {
    if (!*property) continue;
    const auto part = base::text::trim(**property);
    if (part.empty() || std::ranges::find(parts, part) != parts.end()) continue;
    parts.push_back(part);
  }
  // With no usable part nothing is cached, so the next call asks again.
  if (parts.empty()) co_return std::nullopt;
  std::string locality;
  for (const auto part : parts) {
    if (!locality.empty()) locality += ", ";
    locality += part;
  }
  *clients.locality_cache.lock() = Locality{bias.latitude, bias.longitude, locality};
  co_return locality;
}

// The biased search: as asked; then, when nothing came back inside the bounds, with the bias's
// locality appended; then without the bounds.
asio::awaitable<SearchResult> main_search(const PlacesClients& clients, asio::thread_pool& pool,
                                          const std::string& text, const SearchRequest& request,
                                          const std::optional<Bounds>& bounds) {
  GeocoderQuery query{text, main_limit, request.bias, bounds, request.zoom};
  auto rows = co_await geocoder_query(clients, pool, query);
  // Stops on an error, on any rows, or when there were no bounds, since the fallbacks only serve a
  // bounded search that came back empty.
  if (!rows || !rows->empty() || !bounds) co_return rows;

  if (request.bias) {
    auto locality = co_await locality_of(clients, pool, *request.bias);
    if (locality) {
      GeocoderQuery with_locality{text + ", " + *locality, main_limit, request.bias, bounds, request.zoom};
      auto local_rows = co_await geocoder_query(clients, pool, with_locality);
      // An error or any rows ends here; an empty answer falls through to the unbounded query.
      if (!local_rows || !local_rows->empty()) co_return local_rows;
    }
  }
  GeocoderQuery unbounded{text, main_limit, request.bias, std::nullopt, request.zoom};
  co_return co_await geocoder_query(clients, pool, unbounded);
}

// The best-known place of that name anywhere: the first row of an unbiased search, if any.
asio::awaitable<std::optional<PlaceResult>> locality_candidate(const PlacesClients& clients, asio::thread_pool& pool,
                                                               const std::string& text) {
  // With no bias, bounds or zoom and a limit of 1, the row is the geocoder's top match anywhere.
  GeocoderQuery query{text, 1, std::nullopt, std::nullopt, std::nullopt};
  auto rows = co_await geocoder_query(clients, pool, query);
  if (!rows || rows->empty()) co_return std::nullopt;
  co_return std::move(rows->front());
}

}  // namespace

std::string strip_near_me(std::string_view text) {
  std::string rest(base::text::trim(text));
  for (;;) {
    const auto phrase = std::ranges::find_if(near_me_phrases, [&](auto p) { return ends_with_phrase(rest, p); });
    if (phrase == near_me_phrases.end()) return rest;
    // Cuts the phrase's length off the end; ends_with_phrase already checked those bytes.
    rest.resize(rest.size() - phrase->size());
    while (!rest.empty() && (rest.back() == ' ' || rest.back() == ',')) rest.pop_back();
    rest = std::string(base::text::trim(rest));
    // Text made only of phrases, like "near me", becomes empty, and search_places then returns no
    // rows.
    if (rest.empty()) return rest;
  }
}

bool valid_bounds(const Bounds& b) {
  // Rejects NaN and infinities, and also any box whose west is not below its east, such as one
  // crossing the antimeridian.
  return std::isfinite(b.west) && std::isfinite(b.south) && std::isfinite(b.east) && std::isfinite(b.north) &&
         b.west < b.east && b.south < b.north && b.west >= -180 && b.east <= 180 && b.south >= -90 && b.north <= 90;
}

asio::awaitable<SearchResult> search_places(const PlacesClients& clients, asio::thread_pool& pool,
                                            const SearchRequest& request) {
  using namespace asio::experimental::awaitable_operators;

  // Typed coordinates skip every network request.
  if (const auto typed = parse_coordinates(request.query)) {
    co_return std::vector<PlaceResult>{coordinate_row(*typed, request.bias)};
  }
  const std::string text = strip_near_me(request.query);
  // Fewer than two characters after stripping gives no rows, without asking any service.
  if (base::text::count_characters(text) < 2) co_return std::vector<PlaceResult>{};
  const std::optional<Bounds> bounds =
      request.bounds && valid_bounds(*request.bounds) ? request.bounds : std::nullopt;

  // A category without usable bounds skips Overpass entirely.
  if (const PlaceCategory* category = match_category(text); category && bounds) {
    auto places = co_await clients.overpass.search(pool, *category, *bounds, request.bias);
    // An Overpass error is only logged, and control falls through to the geocoder, as it does for
    // an empty result.
    if (!places) {
      KLOG(warn, log_target, "category search fell back to the geocoder", {"kind", std::string(places.error().kind)});
    } else if (!places->empty()) {
      std::vector<PlaceResult> rows;
      rows.reserve(places->size());
      for (const auto& place : *places) rows.push_back(overpass_place_to_result(place));
      co_return rank_results(std::move(rows), text, request.bias, true);
    }
  }

  // The two geocoder searches run concurrently, and the && operator waits for both results.
  auto [found, candidate] = co_await (main_search(clients, pool, text, request, bounds) &&
                                      locality_candidate(clients, pool, text));
  // Only the main search's error fails the request. A failed candidate just leaves no locality row
  // to place.
  if (!found) co_return std::unexpected(found.error());
  auto ranked = rank_results(std::move(*found), text, request.bias, false);
  co_return place_locality(std::move(candidate), std::move(ranked), text, request.bias);
}

asio::awaitable<std::expected<std::optional<std::string>, AppError>> reverse_lookup(const PlacesClients& clients,
                                                                                    asio::thread_pool& pool,
                                                                                    CoordinateDto at) {
  const std::string url = reverse_url(clients.base_url, at);
  auto features = co_await fetch_features(clients.client, pool, url);
  // Unlike locality_of, a fetch failure here is returned as an error, while an empty answer gives
  // none.
  if (!features) co_return std::unexpected(geocoder_error(features.error()));
  const auto rows = features_to_places(*features);
  std::optional<std::string> line;
  if (!rows.empty()) {
    const auto& first = rows.front();
    // Joins the row as "label, detail", or just the label when detail is empty.
    line = first.detail.empty() ? first.label : first.label + ", " + first.detail;
  }
  co_return line;
}

}  // namespace korvane::app::places
