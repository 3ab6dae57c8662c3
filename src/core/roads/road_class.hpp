#pragma once

#include <cstdint>
#include <string_view>

#include "core/roads/travel_mode.hpp"

namespace korvane::core::roads {

// Road class ids as edges carry them: 0 motorway ... 21 corridor, 22 anything else.
inline constexpr std::uint8_t road_class_count = 23;
inline constexpr std::uint8_t other_road_class = 22;

// The class id of a class-table line. The match is exact and case-sensitive; any other text,
// the empty line included, is `other_road_class`.
std::uint8_t road_class_id(std::string_view text);

// The class-table text of a class id (the empty text for `other_road_class` and beyond).
std::string_view road_class_name(std::uint8_t id);

// Whether a travel mode may snap to and route over roads of this class.
bool mode_allows_class(TravelMode mode, std::uint8_t road_class);

}  // namespace korvane::core::roads
