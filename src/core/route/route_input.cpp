/*
 * Builds a route from its points with a mode's defaults; the seed hashes the coordinates' bit
 * patterns, and fewer than two points or under 1 m of length are refused.
 */
#include "core/route/route_input.hpp"

#include <bit>

#include "core/roads/geo.hpp"

namespace korvane::core::route {
namespace {

constexpr double default_speeds[roads::travel_mode_count] = {1.4, 4.7, 13.4};
constexpr std::uint64_t fnv_offset = 14695981039346656037ull;
constexpr std::uint64_t fnv_prime = 1099511628211ull;

}  // namespace

double default_speed_mps(TravelMode mode) { return default_speeds[roads::mode_index(mode)]; }

std::uint64_t point_hash(const std::vector<Coordinate>& points) {
  std::uint64_t h = fnv_offset;
  for (const Coordinate& point : points) {
    // Whole 64-bit patterns are mixed in, so 0.0 and -0.0 hash differently.
    h = (h ^ std::bit_cast<std::uint64_t>(point.latitude)) * fnv_prime;
    h = (h ^ std::bit_cast<std::uint64_t>(point.longitude)) * fnv_prime;
  }
  return h;
}

double polyline_length_m(std::span<const Coordinate> points) {
  double total = 0;
  for (std::size_t i = 1; i < points.size(); ++i) {
    total += roads::haversine_m(points[i - 1], points[i]);
  }
  return total;
}

std::expected<RouteInput, RouteError> build_route_input(std::vector<Coordinate> points, TravelMode mode) {
  if (points.size() < 2) {
    return std::unexpected(RouteError::too_few_points);
  }
  // The negated comparison also refuses a NaN length.
  if (!(polyline_length_m(points) >= 1.0)) {
    return std::unexpected(RouteError::zero_length);
  }
  RouteInput input;
  // The seed is taken before the points are moved away.
  input.seed = point_hash(points);
  input.points = std::move(points);
  input.speed_mps = default_speed_mps(mode);
  input.realism = true;
  input.mode = mode;
  input.completion = EndBehaviour::stay_at_end;
  return input;
}

}  // namespace korvane::core::route
