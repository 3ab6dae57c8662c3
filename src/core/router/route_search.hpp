#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <vector>

#include "core/coordinate.hpp"
#include "core/roads/road_class.hpp"
#include "core/roads/road_graph.hpp"
#include "core/router/snapping.hpp"

namespace korvane::core::router {

// How much a mode prefers each road class: an edge costs its length divided by its factor.
struct CostModel {
  std::array<double, roads::road_class_count> factor{};
  double best_factor = 1;  // the largest factor; divides the heuristic's distance
};

// The preference factor of a class for a mode.
double class_factor(TravelMode mode, std::uint8_t road_class);

// The costs every route search of a mode uses.
const CostModel& mode_cost_model(TravelMode mode);

// Every class at factor 1: the shortest route by distance (for comparisons with other routers).
const CostModel& distance_cost_model();

// What the search divides a node's distance to the goal by to estimate its remaining cost: the
// largest factor among the classes the graph holds and the mode may use. No edge of the search
// is cheaper per metre, so the estimate stays a lower bound, and it is as tight as the graph
// allows: a town without motorways is not estimated at motorway prices. A graph that holds
// none of those classes keeps the model's `best_factor`.
double heuristic_divisor(const roads::RoadGraph& graph, TravelMode mode, const CostModel& costs);

enum class RouteFailure {
  no_road_nearby,  // a point found no road to snap to
  no_path_found,
};

struct FoundRoute {
  std::vector<Coordinate> points;  // from the start's snapped point to the end's
  double cost = 0;                 // in the cost model's units (metres over factor)
};

// A road route between two points for a mode: both ends are snapped, a shared edge is a
// shortcut, otherwise an A* search over the mode's adjacency, bounded by the mode's landmarks
// once the graph has them (see landmarks.hpp).
std::expected<FoundRoute, RouteFailure> find_route(const roads::RoadGraph& graph, Coordinate start, Coordinate end,
                                                   TravelMode mode);

// The same search under another cost model; which classes and directions the mode may use
// does not change.
std::expected<FoundRoute, RouteFailure> find_route(const roads::RoadGraph& graph, Coordinate start, Coordinate end,
                                                   TravelMode mode, const CostModel& costs);

}  // namespace korvane::core::router
