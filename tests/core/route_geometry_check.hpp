#pragma once

// Checks that a route's points follow the roads of its graph: every step between consecutive
// points runs along one edge (both ends and the middle lie on it), and no step is longer than
// the graph's longest segment. A straight chord across the map fails both.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/roads/geo.hpp"
#include "core/roads/road_graph.hpp"
#include "core/router/snapping.hpp"

namespace korvane::core::router::test {

// The longest segment between consecutive points of any edge, in metres.
inline double longest_segment_m(const roads::RoadGraph& graph) {
  double longest = 0;
  for (const roads::RoadEdge& edge : graph.edges) {
    for (std::uint32_t i = 1; i < edge.point_count; ++i) {
      longest = std::max(longest, roads::haversine_m(graph.point_coordinate(edge.first_point + i - 1),
                                                     graph.point_coordinate(edge.first_point + i)));
    }
  }
  return longest;
}

// The edges whose grid cells lie around a point.
inline std::vector<std::uint32_t> edges_around(const roads::RoadGraph& graph, Coordinate point) {
  const roads::SnapGrid& grid = graph.grid;
  const std::int64_t row = grid.row_of(point.latitude);
  const std::int64_t column = grid.column_of(point.longitude);
  std::vector<std::uint32_t> edges;
  for (std::int64_t r = row - 1; r <= row + 1; ++r) {
    for (std::int64_t c = column - 1; c <= column + 1; ++c) {
      if (r < 0 || c < 0 || r >= grid.rows || c >= grid.columns) continue;
      const auto cell = static_cast<std::uint32_t>(c + std::int64_t{grid.columns} * r);
      for (std::uint32_t edge : grid.cell_edges(cell)) edges.push_back(edge);
    }
  }
  std::sort(edges.begin(), edges.end());
  edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
  return edges;
}

// Nothing when the route follows its roads, else what is wrong with it.
inline std::optional<std::string> off_road_step(const roads::RoadGraph& graph, const std::vector<Coordinate>& points,
                                                double longest_segment, double tolerance_m = 0.5) {
  const auto on_edge = [&](std::uint32_t edge, Coordinate point) {
    return nearest_point_on_edge(graph, edge, point.latitude, point.longitude).distance_m <= tolerance_m;
  };
  for (std::size_t i = 1; i < points.size(); ++i) {
    const Coordinate a = points[i - 1];
    const Coordinate b = points[i];
    const double gap = roads::haversine_m(a, b);
    const std::string where = "step " + std::to_string(i) + " of " + std::to_string(points.size() - 1);
    if (gap > longest_segment + 0.01) {
      return where + " is " + std::to_string(gap) + " m long, longer than any segment";
    }
    const Coordinate middle{(a.latitude + b.latitude) / 2, (a.longitude + b.longitude) / 2};
    const auto candidates = edges_around(graph, a);
    const bool along_one_edge = std::ranges::any_of(
        candidates, [&](std::uint32_t edge) { return on_edge(edge, a) && on_edge(edge, b) && on_edge(edge, middle); });
    if (!along_one_edge) {
      return where + " (" + std::to_string(gap) + " m) does not run along any edge";
    }
  }
  return std::nullopt;
}

}  // namespace korvane::core::router::test
