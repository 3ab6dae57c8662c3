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
  return {};
}

namespace {

// Appends one leg: its points (the first only when the plan has none yet), skipping each that
// equals the plan's last point. Nothing happens for no points.
void push_leg(RoutePlan& plan, std::span<const Coordinate> points, std::optional<DirectReason> reason) {
  if (points.empty()) return;
  if (plan.points.empty()) plan.points.push_back(points.front());
  const std::size_t start = plan.points.size() - 1;
  for (const Coordinate& point : points) {
    if (!(point == plan.points.back())) plan.points.push_back(point);
  }
  const std::size_t end = plan.points.size() - 1;
  const auto leg_points = std::span(plan.points).subspan(start, end - start + 1);
  plan.legs.push_back(RouteLeg{start, end, route::polyline_length_m(leg_points), reason});
}

// Completes the plan: the waypoints as its points when it has none, the total length afresh,
// and the chosen pack's name and attribution (none without a chosen pack).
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

// How one leg went on the graphs tried for it.
struct LegOutcome {
  std::optional<FoundRoute> route;
  std::size_t graph = 0;  // the graph that routed it
  DirectReason failure = DirectReason::no_pack;
};

LegOutcome route_leg(const LegGraphs& tried, Coordinate a, Coordinate b, roads::TravelMode mode) {
  LegOutcome outcome;
  for (std::size_t i = 0; i < tried.size(); ++i) {
    auto found = find_route(*tried[i], a, b, mode);
    if (found) {
      outcome.route = std::move(*found);
      outcome.graph = i;
      return outcome;
    }
    outcome.failure =
        found.error() == RouteFailure::no_road_nearby ? DirectReason::no_road_nearby : DirectReason::no_path_found;
  }
  return outcome;
}

}  // namespace

RoutePlan plan_legs(std::span<const Coordinate> waypoints, std::span<const LegGraphs> graphs, roads::TravelMode mode) {
  RoutePlan plan;
  std::map<std::string, std::size_t> routed_legs;  // by pack name
  std::map<std::string, roads::PackHeader> headers;
  const LegGraphs none;
  for (std::size_t i = 1; i < waypoints.size(); ++i) {
    const LegGraphs& tried = i - 1 < graphs.size() ? graphs[i - 1] : none;
    const Coordinate ends[] = {waypoints[i - 1], waypoints[i]};
    const auto outcome = route_leg(tried, ends[0], ends[1], mode);
    if (!outcome.route) {
      push_leg(plan, ends, outcome.failure);
      continue;
    }
    push_leg(plan, outcome.route->points, std::nullopt);
    const auto& header = tried[outcome.graph]->header;
    ++routed_legs[header.name];
    headers.try_emplace(header.name, header);
  }
  // The pack that routed the most legs; equal counts go to the name that sorts first.
  const roads::PackHeader* chosen = nullptr;
  std::size_t most = 0;
  for (const auto& [name, count] : routed_legs) {
    if (count > most) {
      most = count;
      chosen = &headers.at(name);
    }
  }
  finish_route_plan(plan, waypoints, chosen);
  return plan;
}

}  // namespace korvane::core::router
