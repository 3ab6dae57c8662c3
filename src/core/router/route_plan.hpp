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

// Appends one leg: its points (the first only when the plan has none yet), skipping each that
// equals the plan's last point. Nothing happens for no points.
void push_leg(RoutePlan& plan, std::span<const Coordinate> points, std::optional<DirectReason> reason);

// Completes the plan: the waypoints as its points when it has none, the total length afresh,
// and the chosen pack's name and attribution (none without a chosen pack).
void finish_route_plan(RoutePlan& plan, std::span<const Coordinate> waypoints, const roads::PackHeader* chosen);

// One leg to plan: its two waypoints and the graphs to try, most preferred first; no graphs
// means no pack covers it.
struct PlannedLeg {
  Coordinate from;
  Coordinate to;
  std::vector<std::shared_ptr<const roads::RoadGraph>> graphs;
};

// The whole plan: each leg routed on the first of its graphs that finds a route (a straight leg
// with the last graph's failure when none does, or `no_pack` without graphs), then the plan
// completed with the pack that routed the most legs (equal counts: the name that sorts first).
// Route search is CPU work: callers run this off the tasks that drive phones.
RoutePlan plan_legs(std::span<const PlannedLeg> legs, std::span<const Coordinate> waypoints, roads::TravelMode mode);

}  // namespace korvane::core::router
