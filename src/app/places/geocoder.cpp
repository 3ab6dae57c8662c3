/*
 * Forward address search against a geocoder. The request URL is built from the query and fetched
 * on the blocking pool. The GeoJSON answer is parsed strictly into Feature records, and each
 * usable feature becomes a display row with label, detail, kind and locality key, with repeats
 * dropped. Parsing refuses a whole answer, while conversion only drops single features.
 * geocoder_query ties the steps together, and any fetch or parse failure becomes the single
 * geocoder_unavailable error.
 */
#include "app/places/geocoder.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <set>
#include <tuple>
#include <utility>

#include "app/places/places_clients.hpp"
#include "base/async/blocking.hpp"
#include "base/http/form.hpp"
#include "base/json/strict.hpp"
#include "base/log/log.hpp"
#include "base/number_format.hpp"
#include "base/text/unicode.hpp"
#include "base/utf8.hpp"

namespace korvane::app::places {
namespace {

constexpr const char* log_target = "korvane_app::places";
constexpr std::string_view public_geocoder = "https://photon.komoot.io";

using Json = base::json::Json;
using Unreadable = std::unexpected<std::string>;

// Absent and JSON null both give none; any other non-string value fails the caller's whole
// feature.
std::expected<std::optional<std::string>, std::string> optional_text(const Json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || found->is_null()) return std::nullopt;
  if (!found->is_string()) return Unreadable(std::string("property `") + key + "` is not a string");
  return found->get<std::string>();
}

std::expected<Feature, std::string> read_feature(const Json& value) {
  if (!value.is_object()) return Unreadable("a feature is not an object");
  const auto geometry = value.find("geometry");
  if (geometry == value.end()) return Unreadable("missing field `geometry`");
  if (!geometry->is_object()) return Unreadable("`geometry` is not an object");
  const auto coordinates = geometry->find("coordinates");
  if (coordinates == geometry->end()) return Unreadable("missing field `coordinates`");
  // Exactly two numbers are required; GeoJSON order is longitude then latitude, hence [0] becomes
  // longitude.
  if (!coordinates->is_array() || coordinates->size() != 2 || !(*coordinates)[0].is_number() ||
      !(*coordinates)[1].is_number()) {
    return Unreadable("`coordinates` is not a pair of numbers");
  }
  Feature feature;
  feature.longitude = (*coordinates)[0].get<double>();
  feature.latitude = (*coordinates)[1].get<double>();

  const auto properties = value.find("properties");
  // A feature without properties is still valid, with every text field left none.
  if (properties == value.end()) return feature;
  if (!properties->is_object()) return Unreadable("`properties` is not an object");
  // Each key is paired with the member it fills, so one loop reads them all; the first wrong-typed
  // property fails the feature.
  const std::array<std::pair<const char*, std::optional<std::string>*>, 11> fields{{
      {"name", &feature.name},
      {"street", &feature.street},
      {"housenumber", &feature.housenumber},
      {"postcode", &feature.postcode},
      {"city", &feature.city},
      {"district", &feature.district},
      {"state", &feature.state},
      {"country", &feature.country},
      {"osm_key", &feature.osm_key},
      {"osm_value", &feature.osm_value},
      {"type", &feature.type},
  }};
  for (const auto& [key, target] : fields) {
    auto text = optional_text(*properties, key);
    if (!text) return Unreadable(text.error());
    *target = std::move(*text);
  }
  return feature;
}

// The property trimmed; empty when absent.
std::string_view trimmed(const std::optional<std::string>& property) {
  return property ? base::text::trim(*property) : std::string_view{};
}

// Features with these keys count as points of interest, labelled by their name ahead of any street
// line.
bool is_point_of_interest(std::string_view osm_key) {
  static constexpr std::array<std::string_view, 9> keys{"shop",    "craft",   "office",   "amenity", "tourism",
                                                        "leisure", "natural", "historic", "man_made"};
  return std::ranges::find(keys, osm_key) != keys.end();
}

// For example place/postcode is not notable while place/city is; tourism, leisure, amenity and
// boundary count only for the listed values.
bool is_notable(std::string_view osm_key, std::string_view osm_value) {
  const auto one_of = [&](std::initializer_list<std::string_view> values) {
    return std::ranges::find(values, osm_value) != values.end();
  };
  if (osm_key == "place") return osm_value != "postcode";
  if (osm_key == "boundary") return one_of({"administrative", "national_park", "protected_area"});
  if (osm_key == "historic" || osm_key == "man_made" || osm_key == "natural") return true;
  if (osm_key == "tourism") {
    return one_of({"attraction", "museum", "gallery", "artwork", "viewpoint", "zoo", "aquarium", "theme_park"});
  }
  if (osm_key == "leisure") return one_of({"park", "garden", "nature_reserve", "stadium"});
  if (osm_key == "amenity") return one_of({"university", "place_of_worship"});
  return false;
}

// Joins the non-empty trimmed city, district, state and country with spaces and lowercases the
// result, so city " Paris " with country "France" gives "paris france".
std::string locality_key_of(const Feature& feature) {
  std::string key;
  for (const auto* part : {&feature.city, &feature.district, &feature.state, &feature.country}) {
    const auto text = trimmed(*part);
    if (text.empty()) continue;
    if (!key.empty()) key += ' ';
    key += text;
  }
  return base::text::lower(key);
}

std::optional<PlaceResult> feature_to_place(const Feature& feature) {
  // Non-finite or out-of-range coordinates drop the feature, which features_to_places then skips.
  if (!std::isfinite(feature.longitude) || std::abs(feature.longitude) > 180 || !std::isfinite(feature.latitude) ||
      std::abs(feature.latitude) > 90) {
    return std::nullopt;
  }
  const auto name = trimmed(feature.name);
  const auto street = trimmed(feature.street);
  const auto housenumber = trimmed(feature.housenumber);
  const auto city = trimmed(feature.city);
  const auto district = trimmed(feature.district);
  const auto state = trimmed(feature.state);
  const auto postcode = trimmed(feature.postcode);
  const auto country = trimmed(feature.country);
  const auto osm_key = trimmed(feature.osm_key);

  std::optional<std::string> street_line;
  // A house number without a street makes no street line; with one it goes first, as in "12 Main
  // Street".
  if (!housenumber.empty() && !street.empty()) {
    street_line = std::string(housenumber) + " " + std::string(street);
  } else if (!street.empty()) {
    street_line = std::string(street);
  }
  const bool poi = is_point_of_interest(osm_key);

  std::string label;
  // This test checks that the housenumber property is present, not its trimmed text, so a blank
  // house number still puts the street line ahead of the name; a feature with no name, street,
  // city or country is dropped.
  if (poi && !name.empty()) {
    label = name;
  } else if (feature.housenumber && street_line) {
    label = *street_line;
  } else if (!name.empty()) {
    label = name;
  } else if (street_line) {
    label = *street_line;
  } else if (!city.empty()) {
    label = city;
  } else if (!country.empty()) {
    label = country;
  } else {
    return std::nullopt;
  }

  std::vector<std::string> parts;
  // Skips empty parts, the label itself and parts already added, so a district equal to its city
  // appears once.
  const auto add_distinct = [&](std::string_view part) {
    if (part.empty() || part == label || std::ranges::find(parts, part) != parts.end()) return;
    parts.emplace_back(part);
  };
  // A point of interest is labelled by its name, so its street line moves into the detail.
  if (poi && street_line && *street_line != label) parts.push_back(*street_line);
  add_distinct(city);
  add_distinct(district);
  add_distinct(state);
  // The postcode joins the last part rather than standing alone: city "Lyon", state "Rhone",
  // postcode "69001" give detail "Lyon, Rhone 69001"; with no parts it is the only part.
  if (!postcode.empty()) {
    if (parts.empty()) {
      parts.emplace_back(postcode);
    } else {
      parts.back() += ' ';
      parts.back() += postcode;
    }
  }
  // The country is added only when neither city nor state is present, and after the postcode.
  if (city.empty() && state.empty()) add_distinct(country);

  PlaceResult row;
  row.label = std::move(label);
  for (const auto& part : parts) {
    if (!row.detail.empty()) row.detail += ", ";
    row.detail += part;
  }
  const std::string_view type = feature.type ? std::string_view(*feature.type) : std::string_view{};
  // Order of kinds: point of interest, then address for any housenumber property or street type,
  // then locality for a settlement type or a label equal to the city, else place.
  if (poi) {
    row.kind = PlaceKind::place;
  } else if (feature.housenumber || type == "street") {
    row.kind = PlaceKind::address;
  } else if (type == "city" || type == "town" || type == "village" || type == "locality" ||
             (!city.empty() && city == row.label)) {
    row.kind = PlaceKind::locality;
  } else {
    row.kind = PlaceKind::place;
  }
  row.notable = is_notable(osm_key, trimmed(feature.osm_value));
  row.locality_key = locality_key_of(feature);
  if (!country.empty()) row.country = std::string(country);
  // CoordinateDto takes latitude first, the reverse of the GeoJSON pair.
  row.coordinate = CoordinateDto{feature.latitude, feature.longitude};
  return row;
}

std::string decimal(double value) { return base::format_plain_decimal(value); }

}  // namespace

std::string geocoder_base_url() {
  const char* configured = std::getenv("KORVANE_GEOCODER_URL");
  std::string url = configured && base::is_valid_utf8(configured) ? configured : std::string(public_geocoder);
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

std::string geocoder_search_url(std::string_view base_url, const GeocoderQuery& query) {
  base::http::FormPairs pairs{{"q", query.text}, {"limit", std::to_string(query.limit)}, {"lang", "en"}};
  if (query.bias) {
    // The zoom defaults to 12, is clamped to 1..18 and rounded, so 20.4 becomes 18 and 7.5 becomes
    // 8.
    const double zoom = std::round(std::clamp(query.zoom.value_or(12.0), 1.0, 18.0));
    pairs.emplace_back("lat", decimal(query.bias->latitude));
    pairs.emplace_back("lon", decimal(query.bias->longitude));
    pairs.emplace_back("zoom", decimal(zoom));
    pairs.emplace_back("location_bias_scale", "0.05");
  }
  if (query.bounds) {
    const auto& b = *query.bounds;
    // The box is sent as west,south,east,north.
    pairs.emplace_back("bbox", decimal(b.west) + "," + decimal(b.south) + "," + decimal(b.east) + "," + decimal(b.north));
  }
  // Parameters are form-encoded in the order they were added.
  return std::string(base_url) + "/api?" + base::http::form_encode(pairs);
}

std::expected<std::vector<Feature>, std::string> read_feature_collection(std::string_view body) {
  // A body the strict parser refuses, duplicate keys included, makes the whole answer unreadable.
  auto document = base::json::parse_strict(body);
  if (!document) return Unreadable(document.error().message);
  if (!document->is_object()) return Unreadable("the answer is not an object");
  std::vector<Feature> features;
  const auto list = document->find("features");
  // An answer without `features` is an empty list, not an error.
  if (list == document->end()) return features;
  if (!list->is_array()) return Unreadable("`features` is not a list");
  features.reserve(list->size());
  for (const auto& value : *list) {
    auto feature = read_feature(value);
    // One bad feature fails the whole answer, not just that entry.
    if (!feature) return Unreadable(feature.error());
    features.push_back(std::move(*feature));
  }
  return features;
}

std::vector<PlaceResult> features_to_places(const std::vector<Feature>& features) {
  using Key = std::tuple<std::string, std::string, std::uint64_t, std::uint64_t>;
  std::set<Key> seen;
  std::vector<PlaceResult> rows;
  for (const auto& feature : features) {
    auto row = feature_to_place(feature);
    if (!row) continue;
    Key key{base::text::lower(row->label), base::text::lower(row->detail),
            std::bit_cast<std::uint64_t>(row->coordinate.latitude),
            std::bit_cast<std::uint64_t>(row->coordinate.longitude)};
    // The first occurrence wins, keeping answer order.
    if (!seen.insert(std::move(key)).second) continue;
    rows.push_back(std::move(*row));
  }
  return rows;
}

AppError geocoder_error(std::string_view failure) {
  // The failure text goes only to the log; the caller gets a fixed message whatever the cause.
  KLOG(warn, log_target, "geocoder request failed", {"error", std::string(failure)});
  return AppError{"geocoder_unavailable", "Address search is unavailable right now.",
                  "Check your internet connection and try again.", true};
}

asio::awaitable<std::expected<std::vector<Feature>, std::string>> fetch_features(const base::http::Client& client,
                                                                                   asio::thread_pool& pool,
                                                                                   const std::string& url) {
  // Captures references only: the work object is copied into the blocking task, and g++ 12
  // destroys a class temporary inside a co_await expression twice.
  auto fetch = [&client, &url]() -> std::expected<std::vector<Feature>, std::string> {
    // Transport errors, 4xx and 5xx statuses and unreadable bodies all come back as text; any
    // other status has its body read as an answer.
    auto response = client.get(url);
    if (!response) return Unreadable(response.error().message);
    if (response->status >= 400 && response->status <= 599) {
      return Unreadable("HTTP status " + std::to_string(response->status));
    }
    return read_feature_collection(response->body);
  };
  // The GET and the parse both run inside the lambda given to `pool`, off the coroutine's
  // executor.
  co_return co_await base::run_blocking(pool, std::move(fetch));
}

asio::awaitable<std::expected<std::vector<PlaceResult>, AppError>> geocoder_query(const PlacesClients& clients,
                                                                                  asio::thread_pool& pool,
                                                                                  const GeocoderQuery& query) {
  // `url` lives in this frame across the co_await, which fetch_features needs since it holds it by
  // reference.
  const std::string url = geocoder_search_url(clients.base_url, query);
  auto features = co_await fetch_features(clients.client, pool, url);
  if (!features) co_return std::unexpected(geocoder_error(features.error()));
  co_return features_to_places(*features);
}

}  // namespace korvane::app::places
