/*
 * Serializes place results into the JSON array the interface reads. Only label, detail,
 * coordinate, kind and distance are written; locality_key, country and notable are left out.
 */
#include "app/places/place_result.hpp"

#include <cmath>
#include <string_view>

#include "base/json/write.hpp"

namespace korvane::app::places {
namespace {

// Maps each kind to its wire word. The return after the switch covers a value outside the four
// enumerators, which falls back to "place".
std::string_view kind_name(PlaceKind kind) {
  switch (kind) {
    case PlaceKind::address: return "address";
    case PlaceKind::place: return "place";
    case PlaceKind::locality: return "locality";
    case PlaceKind::coordinate: return "coordinate";
  }
  return "place";
}

}  // namespace

std::string places_to_json(const std::vector<PlaceResult>& places) {
  std::string out = "[";
  for (const auto& place : places) {
    // The comma goes before every object except the first, because out holds only "[" until one
    // object is written.
    if (out.size() > 1) out += ',';
    out += "{\"label\":";
    base::json::append_string(out, place.label);
    out += ",\"detail\":";
    base::json::append_string(out, place.detail);
    out += ",\"coordinate\":";
    coordinate_to_json(place.coordinate, out);
    out += ",\"kind\":";
    base::json::append_string(out, kind_name(place.kind));
    out += ",\"distance_metres\":";
    // A missing, infinite or NaN distance becomes null, since JSON has no literal for non-finite
    // numbers.
    if (place.distance_metres && std::isfinite(*place.distance_metres)) {
      base::json::append_number(out, *place.distance_metres);
    } else {
      out += "null";
    }
    out += '}';
  }
  out += ']';
  return out;
}

}  // namespace korvane::app::places
