// Feeds arbitrary bytes to the readers of geocoder and OpenStreetMap query answers, and turns
// whatever they accept into rows and their JSON: every step must refuse damage cleanly.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/places/geocoder.hpp"
#include "app/places/overpass.hpp"
#include "app/places/place_order.hpp"

using namespace korvane::app::places;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  if (auto features = read_feature_collection(body)) {
    auto rows = features_to_places(*features);
    rows = rank_results(std::move(rows), body.substr(0, 16), CoordinateDto{48.85, 2.35}, false);
    (void)places_to_json(rows);
  }
  if (const PlaceCategory* category = match_category("atm")) {
    if (auto places = read_overpass_places(body, *category)) {
      for (const auto& place : *places) (void)overpass_place_to_result(place);
    }
  }
  (void)parse_coordinates(body);
  return 0;
}
