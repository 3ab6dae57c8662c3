#pragma once

#include <cstdint>

namespace korvane::core::roads {

// How the user travels; indexes every per-mode table of the router and the follower.
enum class TravelMode : std::uint8_t { walking = 0, cycling = 1, driving = 2 };

inline constexpr int travel_mode_count = 3;

constexpr int mode_index(TravelMode mode) { return static_cast<int>(mode); }

}  // namespace korvane::core::roads
