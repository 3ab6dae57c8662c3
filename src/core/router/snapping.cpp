/*
 * Puts a query point onto the nearest road edge a travel mode may use. Distances are measured in a
 * flat frame of metres centred on the query point, with east scaled by the cosine of its latitude,
 * so each segment's nearest point is a clamped projection of the origin. snap_to_road walks the
 * snap grid in square rings around the query's cell and stops once no outer ring could hold a
 * closer edge or the rings pass the snap limit. complete then adds the snapped coordinate and
 * great-circle lengths along the edge.
 */
#include "core/router/snapping.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "core/roads/geo.hpp"
#include "core/roads/road_class.hpp"

namespace korvane::core::router {
namespace {

using roads::metres_per_degree;

// A segment whose squared flat length is at or below this is treated as a point: t stays 0 and
// nothing is divided by a near-zero length.
constexpr double degenerate_segment = 0x1p-52;

// The flat frame around a query point: metres north and east per degree.
struct FlatFrame {
  double latitude;
  double longitude;
  double east_per_degree;  // k

  double north(double lat) const { return (lat - latitude) * metres_per_degree; }
  double east(double lon) const { return (lon - longitude) * east_per_degree; }
};

struct EdgeNearest {
  double distance_m = INFINITY;
  std::uint32_t segment = 0;
  double fraction = 0;
};

// Only a strictly smaller distance replaces the best, so a tie keeps the earlier segment.
EdgeNearest nearest_on_edge(const roads::RoadGraph& graph, std::uint32_t edge, const FlatFrame& frame) {
  const roads::RoadEdge& road = graph.edges[edge];
  EdgeNearest best;
  Coordinate start = graph.point_coordinate(road.first_point);
  for (std::uint32_t i = 0; i + 1 < road.point_count; ++i) {
    const Coordinate end = graph.point_coordinate(road.first_point + i + 1);
    const double ns = frame.north(start.latitude);
    const double es = frame.east(start.longitude);
    const double dn = frame.north(end.latitude) - ns;
    const double de = frame.east(end.longitude) - es;
    const double squared = dn * dn + de * de;
    double t = 0;
    if (squared > degenerate_segment) {
      // The query is the origin, so this projects it onto the segment's line. Example: start 10 m
      // west, segment 20 m east: t = (10·20)/400 = 0.5, the segment's midpoint.
      t = std::clamp((-es * de - ns * dn) / squared, 0.0, 1.0);
    }
    const double n = ns + dn * t;
    const double e = es + de * t;
    const double distance = std::sqrt(n * n + e * e);
    if (distance < best.distance_m) {
      best = EdgeNearest{distance, i, t};
    }
    start = end;
  }
  return best;
}

SnappedPoint complete(const roads::RoadGraph& graph, std::uint32_t edge, const EdgeNearest& nearest) {
  const roads::RoadEdge& road = graph.edges[edge];
  SnappedPoint snapped;
  snapped.distance_m = nearest.distance_m;
  snapped.segment = nearest.segment;
  snapped.fraction = nearest.fraction;
  snapped.edge = edge;
  snapped.from = road.from;
  snapped.to = road.to;
  const Coordinate seg_start = graph.point_coordinate(road.first_point + nearest.segment);
  const Coordinate seg_end = graph.point_coordinate(road.first_point + nearest.segment + 1);
  snapped.coordinate = roads::intermediate_point(seg_start, seg_end, nearest.fraction);

  // along sums the whole segments before the snapped one, then adds the part of the snapped
  // segment up to the point.
  double along = 0;
  double total = 0;
  for (std::uint32_t i = 0; i + 1 < road.point_count; ++i) {
    const double length = roads::haversine_m(graph.point_coordinate(road.first_point + i),
                                             graph.point_coordinate(road.first_point + i + 1));
    if (i < nearest.segment) {
      along += length;
    }
    total += length;
  }
  along += roads::haversine_m(seg_start, snapped.coordinate);
  snapped.along_m = along;
  // Clamped so rounding between the two haversine sums never leaves a negative remainder.
  snapped.to_end_m = std::max(total - along, 0.0);
  return snapped;
}

FlatFrame frame_at(double latitude, double longitude) {
  return FlatFrame{latitude, longitude, std::cos(latitude * roads::radians_per_degree) * metres_per_degree};
}

}  // namespace

SnappedPoint nearest_point_on_edge(const roads::RoadGraph& graph, std::uint32_t edge, double latitude,
                                   double longitude) {
  return complete(graph, edge, nearest_on_edge(graph, edge, frame_at(latitude, longitude)));
}

std::optional<SnappedPoint> snap_to_road(const roads::RoadGraph& graph, double latitude, double longitude,
                                         TravelMode mode) {
  const roads::SnapGrid& grid = graph.grid;
  if (!grid.built()) {
    return std::nullopt;
  }
  // Signed, so ring bounds such as centre_row - r may go below zero and be rejected by visit.
  const auto centre_row = static_cast<std::int64_t>(grid.row_of(latitude));
  const auto centre_column = static_cast<std::int64_t>(grid.column_of(longitude));
  const FlatFrame frame = frame_at(latitude, longitude);
  const double cell_m = grid.cell_size_m;

  bool found = false;
  std::uint32_t best_edge = 0;
  EdgeNearest best;
  const auto visit = [&](std::int64_t row, std::int64_t column) {
    if (row < 0 || column < 0 || row >= grid.rows || column >= grid.columns) {
      return false;
    }
    const auto cell = static_cast<std::uint32_t>(column + std::int64_t{grid.columns} * row);
    for (std::uint32_t edge : grid.cell_edges(cell)) {
      if (!roads::mode_allows_class(mode, graph.edges[edge].road_class)) {
        continue;
      }
      const EdgeNearest nearest = nearest_on_edge(graph, edge, frame);
      if (!found || nearest.distance_m < best.distance_m) {
        found = true;
        best = nearest;
        best_edge = edge;
      }
    }
    return true;
  };

  for (std::int64_t r = 0;; ++r) {
    // Cells in ring r or beyond lie at least r-1 cell sizes from any point of the centre cell.
    // With 100 m cells, an edge found at 80 m ends the search before ring 2.
    if (found && best.distance_m <= static_cast<double>(std::max<std::int64_t>(r - 1, 0)) * cell_m) {
      break;
    }
    // With 100 m cells and the 500 m limit, rings 0 to 6 are searched and r = 7 stops.
    if (static_cast<double>(r) * cell_m > cell_m + max_snap_distance_m) {
      break;
    }
    bool any_inside = false;
    for (std::int64_t row = centre_row - r; row <= centre_row + r; ++row) {
      // The top and bottom rows of a ring take its full width and the rows between only its two
      // side cells, so each cell is visited once.
      if (row == centre_row - r || row == centre_row + r) {
        for (std::int64_t column = centre_column - r; column <= centre_column + r; ++column) {
          any_inside |= visit(row, column);
        }
      } else {
        any_inside |= visit(row, centre_column - r);
        any_inside |= visit(row, centre_column + r);
      }
    }
    // A ring with no cell inside the grid ends the search, except ring 0, so a query just outside
    // the grid still reaches it.
    if (r >= 1 && !any_inside) {
      break;
    }
  }
  // Rings stop by cell, not by distance, so the best edge found may still lie beyond the limit.
  if (!found || best.distance_m > max_snap_distance_m) {
    return std::nullopt;
  }
  return complete(graph, best_edge, best);
}

}  // namespace korvane::core::router
