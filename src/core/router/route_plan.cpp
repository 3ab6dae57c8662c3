/*
 * Joins the legs of a trip into one plan. Each leg is tried on its graphs in turn, and a leg that
 * none of them routes runs straight between its waypoints. `push_leg` appends every leg's points
 * so that consecutive legs share their joining point. `finish_route_plan` then sets the total
 * length and the pack credited with the most routed legs.
 */
#include "core/router/route_plan.hpp"

#include <map>

#include "core/route/route_input.hpp"
#include "core/router/route_search.hpp"

namespace korvane::core::router {

std::string_view direct_reason_text(DirectReason reason) {
  switch (reason) {
    case DirectReason::no_pack: return "no_pack";
    case DirectReason::no_road_nearby: return "no_road_nearby";
    case DirectReason::no_path_found: return "no_path_found";
  }
  // Reached only for a value outside the enumeration, which gives an empty text.
  return {};
}

void push_leg(RoutePlan& plan, std::span<const Coordinate> points, std::optional<DirectReason> reason) {
  if (points.empty()) return;
  if (plan.points.empty()) plan.points.push_back(points.front());
  // The leg starts at the plan's current last point, shared with the previous leg: with points [A,
  // B] and a leg [B, C, D], B is skipped, C and D are appended, and the leg spans indices 1 to 3.
  const std::size_t start = plan.points.size() - 1;
  for (const Coordinate& point : points) {
    if (!(point == plan.points.back())) plan.points.push_back(point);
  }
  const std::size_t end = plan.points.size() - 1;
  const auto leg_points = std::span(plan.points).subspan(start, end - start + 1);
  plan.legs.push_back(RouteLeg{start, end, route::polyline_length_m(leg_points), reason});
}

void finish_route_plan(RoutePlan& plan, std::span<const Coordinate> waypoints, const roads::PackHeader* chosen) {
  if (plan.points.empty()) plan.points.assign(waypoints.begin(), waypoints.end());
  plan.length_m = route::polyline_length_m(plan.points);
  if (chosen) {
    plan.pack = chosen->name;
    plan.attribution = chosen->attribution;
  } else {
    plan.pack.reset();
    plan.attribution.reset();
  }
}

RoutePlan plan_legs(std::span<const PlannedLeg> legs, std::span<const Coordinate> waypoints, roads::TravelMode mode) {
  RoutePlan plan;
  std::map<std::string, std::size_t> routed_legs;  // by pack name
  std::map<std::string, const roads::PackHeader*> headers;
  for (const PlannedLeg& leg : legs) {
    const Coordinate ends[] = {leg.from, leg.to};
    // Stays no_pack when the leg has no graphs; each failing graph overwrites it, so the last
    // graph tried is the one reported.
    DirectReason failure = DirectReason::no_pack;
    bool routed = false;
    for (const auto& graph : leg.graphs) {
      auto found = find_route(*graph, leg.from, leg.to, mode);
      if (!found) {
        failure = found.error() == RouteFailure::no_road_nearby ? DirectReason::no_road_nearby
                                                                : DirectReason::no_path_found;
        continue;
      }
      push_leg(plan, found->points, std::nullopt);
      ++routed_legs[graph->header.name];
      headers.try_emplace(graph->header.name, &graph->header);
      routed = true;
      break;
    }
    if (!routed) {
      push_leg(plan, ends, failure);
    }
  }
  const roads::PackHeader* chosen = nullptr;
  std::size_t most = 0;
  // The map visits names in sorted order, and only a strictly larger count replaces the choice, so
  // ties go to the name that sorts first.
  for (const auto& [name, count] : routed_legs) {
    if (count > most) {
      most = count;
      chosen = headers.at(name);
    }
  }
  finish_route_plan(plan, waypoints, chosen);
  return plan;
}

}  // namespace korvane::core::router
