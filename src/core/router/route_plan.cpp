#include "core/router/route_plan.hpp"

#include "core/route/route_input.hpp"

namespace korvane::core::router {

std::string_view direct_reason_text(DirectReason reason) {
  switch (reason) {
    case DirectReason::no_pack: return "no_pack";
    case DirectReason::no_road_nearby: return "no_road_nearby";
    case DirectReason::no_path_found: return "no_path_found";
  }
  return {};
}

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

}  // namespace korvane::core::router
