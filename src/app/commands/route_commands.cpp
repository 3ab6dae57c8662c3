/*
 * Serves the road-routing commands: listing the installed road packs, snapping a point to a road,
 * and planning a route through waypoints. Planning validates the waypoints, then gathers the
 * covering graphs for each consecutive pair, fetching a pack when none covers the pair. It then
 * routes every leg in one blocking-pool call. The JSON writers here turn pack headers, snapped
 * points and route plans into the page's answers.
 */
#include "app/commands/route_commands.hpp"

#include <algorithm>
#include <cmath>

#include "app/graphs/graph_loading.hpp"
#include "app/graphs/installed_packs.hpp"
#include "app/graphs/pack_download.hpp"
#include "app/services/neighbours.hpp"
#include "base/async/blocking.hpp"
#include "base/json/write.hpp"
#include "core/router/snapping.hpp"

namespace korvane::app {
namespace {

using core::router::RoutePlan;

// Snap radius in metres. It is 25 when the page gives none or a non-finite value, and it is always
// clamped to the range 1 to 500.
constexpr double default_snap_radius_m = 25;
constexpr double min_snap_radius_m = 1;
constexpr double max_snap_radius_m = 500;

// The cast keeps the numeric value, so the app and core travel-mode enums must give each mode the
// same value.
core::roads::TravelMode core_mode(TravelMode mode) { return static_cast<core::roads::TravelMode>(mode); }

void append_coordinate(std::string& out, core::Coordinate point) {
  coordinate_to_json(CoordinateDto{point.latitude, point.longitude}, out);
}

void append_optional_text(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    base::json::append_string(out, *text);
  } else {
    out += "null";
  }
}

// (Built by a plain function: g++ 12 cannot keep a braced list's array in a coroutine frame.)
std::vector<core::Coordinate> leg_ends(core::Coordinate a, core::Coordinate b) {
  std::vector<core::Coordinate> ends(2);
  ends[0] = a;
  ends[1] = b;
  return ends;
}

// Writes one object per pack. The comma check on out.size() works because out starts as the single
// character '['.
std::string road_packs_to_json(std::span<const graphs::InstalledPack> packs) {
  std::string out = "[";
  for (const auto& pack : packs) {
    const auto& h = pack.header;
    if (out.size() > 1) out += ',';
    out += "{\"name\":";
    base::json::append_string(out, h.name);
    out += ",\"source\":";
    base::json::append_string(out, h.source);
    out += ",\"attribution\":";
    base::json::append_string(out, h.attribution);
    out += ",\"bounds\":[";
    // Bounds go out as [min_lon, min_lat, max_lon, max_lat]. The '[' check keeps a comma off the
    // first number.
    for (const double bound : {h.min_lon, h.min_lat, h.max_lon, h.max_lat}) {
      if (out.back() != '[') out += ',';
      base::json::append_number(out, bound);
    }
    out += "],\"edge_count\":" + std::to_string(h.edge_count) + ",\"node_count\":" + std::to_string(h.node_count);
    // A zero osm_unix is written as null, and any other value as a number.
    out += ",\"osm_unix\":" + (h.osm_unix == 0 ? std::string("null") : std::to_string(h.osm_unix));
    out += ",\"built_unix\":" + std::to_string(h.built_unix) + '}';
  }
  return out + ']';
}

// offset_m is the snap distance, the same value snap_waypoint compared against its radius.
std::string snap_to_json(const core::router::SnappedPoint& snapped) {
  std::string out = "{\"coordinate\":";
  append_coordinate(out, snapped.coordinate);
  out += ",\"offset_m\":";
  base::json::append_number(out, snapped.distance_m);
  return out + '}';
}

}  // namespace

// Rejects a list longer than max_route_waypoints outright. It then checks each coordinate in order
// and returns the error of the first bad one. An empty list passes and gives no points.
std::expected<std::vector<core::Coordinate>, AppError> validate_waypoints(std::span<const CoordinateDto> waypoints) {
  if (waypoints.size() > max_route_waypoints) {
    return std::unexpected(AppError{"route_too_many_points",
                                    "a route can have at most " + std::to_string(max_route_waypoints) + " waypoints",
                                    "Remove some waypoints, then plan the route again.", false});
  }
  std::vector<core::Coordinate> points;
  points.reserve(waypoints.size());
  for (const CoordinateDto& waypoint : waypoints) {
    auto point = checked(waypoint);
    if (!point) return std::unexpected(std::move(point.error()));
    points.push_back(*point);
  }
  return points;
}

// A leg with a reason is written as kind direct, with the reason's text. A leg without one is
// written as kind routed. The pack and attribution fields are null when the plan has none.
std::string route_plan_to_json(const RoutePlan& plan) {
  std::string out = "{\"points\":[";
  for (std::size_t i = 0; i < plan.points.size(); ++i) {
    if (i > 0) out += ',';
    append_coordinate(out, plan.points[i]);
  }
  out += "],\"legs\":[";
  for (std::size_t i = 0; i < plan.legs.size(); ++i) {
    const auto& leg = plan.legs[i];
    if (i > 0) out += ',';
    out += "{\"from\":" + std::to_string(leg.from) + ",\"to\":" + std::to_string(leg.to) + ",\"length_m\":";
    base::json::append_number(out, leg.length_m);
    if (leg.reason) {
      out += ",\"kind\":\"direct\",\"reason\":";
      base::json::append_string(out, core::router::direct_reason_text(*leg.reason));
      out += '}';
    } else {
      out += ",\"kind\":\"routed\"}";
    }
  }
  out += "],\"length_m\":";
  base::json::append_number(out, plan.length_m);
  out += ",\"pack\":";
  append_optional_text(out, plan.pack);
  out += ",\"attribution\":";
  append_optional_text(out, plan.attribution);
  out += '}';
  return out;
}

namespace commands {

asio::awaitable<CommandResult> road_packs(AppHandle app) {
  // Reading the pack headers touches the disk, so it runs on the blocking pool.
  const auto folder = app->services().packs_dir(*app);
  const auto packs =
      co_await base::run_blocking(app->runtime().blocking_pool(), [&] { return graphs::installed_road_packs(folder); });
  co_return road_packs_to_json(packs);
}

asio::awaitable<CommandResult> snap_waypoint(AppHandle app, std::shared_ptr<graphs::Graphs> graphs,
                                             CoordinateDto coordinate, TravelMode mode, std::optional<double> within) {
  const auto point = checked(coordinate);
  if (!point) co_return std::unexpected(point.error());
  // For example, within 1000 becomes 500, within 0.2 becomes 1, and within NaN or absent becomes
  // 25.
  double radius = within && std::isfinite(*within) ? *within : default_snap_radius_m;
  radius = std::clamp(radius, min_snap_radius_m, max_snap_radius_m);

  // Loads the graphs that cover this one point.
  const auto tried = co_await graphs::loaded_graphs(*graphs, *app, std::vector<core::Coordinate>(1, *point));
  // Graphs are tried in the order given, and the first one with a road inside the radius wins. A
  // point too far from every road answers null.
  const auto snapped = co_await base::run_blocking(app->runtime().blocking_pool(), [&] {
    for (const auto& graph : tried) {
      auto on_road = core::router::snap_to_road(*graph, point->latitude, point->longitude, core_mode(mode));
      if (on_road && on_road->distance_m <= radius) return on_road;
    }
    return std::optional<core::router::SnappedPoint>();
  });
  if (!snapped) co_return json_null();
  co_return snap_to_json(*snapped);
}

asio::awaitable<CommandResult> plan_route(AppHandle app, std::shared_ptr<graphs::Graphs> graphs,
                                          std::vector<CoordinateDto> waypoints, TravelMode mode) {
  const auto points = validate_waypoints(waypoints);
  if (!points) co_return std::unexpected(points.error());

  // Every leg asks for its graphs in order, so a pack fetched for one leg serves the later legs
  // it covers (the packs are listed again after a fetch); then all legs are routed in one go on
  // the blocking pool, never on the tasks that drive phones.
  std::vector<core::router::PlannedLeg> legs;
  auto packs = co_await graphs::listed_packs(*graphs, *app);
  // The loop starts at 1, so each leg joins waypoint i-1 to waypoint i. With fewer than two
  // waypoints, no legs are gathered.
  for (std::size_t i = 1; i < points->size(); ++i) {
    const core::Coordinate a = (*points)[i - 1];
    const core::Coordinate b = (*points)[i];
    auto tried = co_await graphs::covering_graphs(*graphs, *app, packs, leg_ends(a, b));
    // A pack is fetched only when no graph covers the leg. If the fetch fails, the leg goes to
    // plan_legs with no graphs.
    if (tried.empty()) {
      auto fetched = co_await graphs::ensure_road_pack(*graphs, *app, leg_ends(a, b));
      if (fetched) {
        tried.push_back(std::move(fetched));
        // The listing is refreshed after a fetch, so later legs can find the new pack through
        // covering_graphs.
        packs = co_await graphs::listed_packs(*graphs, *app);
      }
    }
    legs.push_back(core::router::PlannedLeg{a, b, std::move(tried)});
  }
  // The lambda borrows legs and points. The coroutine waits here until the lambda finishes, so
  // both outlive it.
  const auto plan = co_await base::run_blocking(app->runtime().blocking_pool(), [&legs, &points, mode] {
    return core::router::plan_legs(legs, *points, core_mode(mode));
  });
  co_return route_plan_to_json(plan);
}

}  // namespace commands
}  // namespace korvane::app
