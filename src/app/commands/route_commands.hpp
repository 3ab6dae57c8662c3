#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "app/application.hpp"
#include "app/coordinate.hpp"
#include "app/dispatch/argument_types.hpp"
#include "app/dispatch/command_result.hpp"
#include "app/graphs/graphs.hpp"
#include "core/router/route_plan.hpp"

namespace korvane::app {

// The most waypoints one route may have.
inline constexpr std::size_t max_route_waypoints = 1'000;

// The waypoints as core coordinates, or the "invalid_coordinate" record of the first refused one
// (or "route_too_many_points" for a list longer than `max_route_waypoints`).
std::expected<std::vector<core::Coordinate>, AppError> validate_waypoints(std::span<const CoordinateDto> waypoints);

// {"points","legs","length_m","pack","attribution"}, compact; legs {"from","to","length_m","kind"}
// and, for a direct leg, "reason".
std::string route_plan_to_json(const core::router::RoutePlan& plan);

namespace commands {

// The installed road packs, sorted by name, then path.
asio::awaitable<CommandResult> road_packs(AppHandle app);

// Where a waypoint lands on the roads the mode may use in an installed pack: null, or
// {"coordinate","offset_m"} when a road lies within `within` metres (25 by default, 1 to 500).
asio::awaitable<CommandResult> snap_waypoint(AppHandle app, std::shared_ptr<graphs::Graphs> graphs,
                                             CoordinateDto coordinate, TravelMode mode, std::optional<double> within);

// Plans a route through the waypoints, leg by leg: along roads of an installed (or fetched) pack
// where one covers the leg, straight with its reason where none can.
asio::awaitable<CommandResult> plan_route(AppHandle app, std::shared_ptr<graphs::Graphs> graphs,
                                          std::vector<CoordinateDto> waypoints, TravelMode mode);

}  // namespace commands
}  // namespace korvane::app
