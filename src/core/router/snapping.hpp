#pragma once

#include <cstdint>
#include <optional>

#include "core/coordinate.hpp"
#include "core/roads/road_graph.hpp"
#include "core/roads/travel_mode.hpp"

namespace korvane::core::router {

using roads::TravelMode;

// How far from a road a point may be and still be put onto it.
inline constexpr double max_snap_distance_m = 500.0;

// A point put onto the nearest road a travel mode may use.
struct SnappedPoint {
  Coordinate coordinate;
  double distance_m = 0;  // from the query point, in the flat frame around the query point
  double along_m = 0;     // great-circle length along the edge from its first point
  double to_end_m = 0;    // great-circle length from here to the edge's last point
  std::uint32_t segment = 0;
  double fraction = 0;  // on the segment, 0 at its start and 1 at its end
  std::uint32_t edge = 0;
  std::uint32_t from = 0;
  std::uint32_t to = 0;
};

// The nearest road the mode may use within `max_snap_distance_m`, searching the graph's snap
// grid ring by ring outwards. Direction does not matter.
std::optional<SnappedPoint> snap_to_road(const roads::RoadGraph& graph, double latitude, double longitude,
                                         TravelMode mode);

// The nearest point of one edge to a query point (any class), as snapping measures it.
SnappedPoint nearest_point_on_edge(const roads::RoadGraph& graph, std::uint32_t edge, double latitude,
                                   double longitude);

}  // namespace korvane::core::router
