#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "core/coordinate.hpp"
#include "core/roads/travel_mode.hpp"

namespace korvane::core::route {

using roads::TravelMode;

// What a route does when it reaches its end.
enum class EndBehaviour : std::uint8_t { stay_at_end = 0, reset_location = 1, ping_pong = 2, loop = 3 };

// One route to play, as a session receives it.
struct RouteInput {
  std::vector<Coordinate> points;  // at least two, at least 1 m long in total
  double speed_mps = 0;            // cruising speed
  std::uint64_t seed = 0;          // seed of the variation
  bool realism = true;             // seeded variation of positions and speeds
  TravelMode mode = TravelMode::walking;
  EndBehaviour completion = EndBehaviour::stay_at_end;
};

enum class RouteError { too_few_points, zero_length };

// Default cruising speed of a mode, metres per second.
double default_speed_mps(TravelMode mode);

// The default seed: FNV-1a over the 64-bit patterns of each point's latitude then longitude.
std::uint64_t point_hash(const std::vector<Coordinate>& points);

// Total great-circle length of a polyline in metres.
double polyline_length_m(std::span<const Coordinate> points);

// A route with the mode's defaults: its cruising speed, the point hash as seed, realism on,
// staying at the end.
std::expected<RouteInput, RouteError> build_route_input(std::vector<Coordinate> points, TravelMode mode);

}  // namespace korvane::core::route
