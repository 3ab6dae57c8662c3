#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/coordinate.hpp"
#include "core/roads/road_graph.hpp"
#include "core/roads/travel_mode.hpp"

namespace korvane::core::router {

// Why a leg of a plan runs straight.
enum class DirectReason {
  no_pack,         // no pack covering an end could be opened or fetched
  no_road_nearby,  // the last graph tried found no allowed road near an end
  no_path_found,   // the last graph tried found both ends on roads but no path between them
};

std::string_view direct_reason_text(DirectReason reason);

// One leg: the indices into the plan's points of its last point before and after it was added.
struct RouteLeg {
  std::uint64_t from = 0;
  std::uint64_t to = 0;
  double length_m = 0;
  std::optional<DirectReason> reason;  // none for a leg that follows roads
};

// A planned route: one polyline for all legs, no two consecutive points equal.
struct RoutePlan {
  std::vector<Coordinate> points;
  std::vector<RouteLeg> legs;
  double length_m = 0;
  std::optional<std::string> pack;  // the pack that routed the most legs
  std::optional<std::string> attribution;
};

// The graphs to try for one leg, in order; none when no pack covers the leg.
using LegGraphs = std::vector<std::shared_ptr<const roads::RoadGraph>>;

// Plans the route through `waypoints`, leg `i` running from waypoint `i` to `i + 1` on
// `graphs[i]` (none when missing): each leg follows the roads of the first graph that finds a path, else runs
// straight with the reason the last graph gave (no_pack without graphs). The plan names the pack
// that routed the most legs; equal counts go to the name that sorts first. Without legs the
// waypoints are the plan's points.
RoutePlan plan_legs(std::span<const Coordinate> waypoints, std::span<const LegGraphs> graphs, roads::TravelMode mode);

}  // namespace korvane::core::router
