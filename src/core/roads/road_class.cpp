/*
 * Translates class-table lines to the fixed road class ids and decides which travel modes may use
 * which ids. Lookup is a linear scan of the 22 named classes, whose position in the list is the
 * id.
 */
#include "core/roads/road_class.hpp"

#include <array>

namespace korvane::core::roads {
namespace {

constexpr std::array<std::string_view, other_road_class> class_names = {
    "motorway",     "motorway_link",  "trunk",     "trunk_link",    "primary",     "primary_link",
    "secondary",    "secondary_link", "tertiary",  "tertiary_link", "unclassified", "residential",
    "service",      "living_street",  "pedestrian", "footway",      "path",        "cycleway",
    "steps",        "track",          "bridleway", "corridor",
};

}  // namespace

std::uint8_t road_class_id(std::string_view text) {
  for (std::uint8_t id = 0; id < class_names.size(); ++id) {
    if (class_names[id] == text) {
      return id;
    }
  }
  return other_road_class;
}

std::string_view road_class_name(std::uint8_t id) {
  return id < class_names.size() ? class_names[id] : std::string_view{};
}

bool mode_allows_class(TravelMode mode, std::uint8_t road_class) {
  switch (mode) {
    // Walking and cycling skip ids 0 to 3 (motorway through trunk_link), and cycling also skips 18
    // (steps) and 21 (corridor). Driving keeps 0 to 13, motorway through living_street, and so not
    // other_road_class.
    case TravelMode::walking: return road_class > 3;
    case TravelMode::cycling: return road_class > 3 && road_class != 18 && road_class != 21;
    case TravelMode::driving: return road_class < 14;
  }
  return false;
}

}  // namespace korvane::core::roads
