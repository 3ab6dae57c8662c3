/*
 * Turns the page's session commands into requests on the open phone sessions, and their outcomes
 * into JSON answers. Most commands wrap one SessionHandle call in a PerSessionRequest lambda, hand
 * it to send_to_sessions, and fold the outcome into null or an error record with null_or. Open,
 * close and snapshot answer session envelopes instead. route_from_plan checks every point and
 * builds the core route that start_route copies into each session's request. Analytics counts rise
 * only after a send succeeds.
 */
#include "app/commands/session_commands.hpp"

#include <algorithm>
#include <cmath>
#include <variant>

#include "app/device_errors.hpp"
#include "app/services/neighbours.hpp"
#include "app/sessions/phone_reset.hpp"
#include "app/sessions/request_path.hpp"
#include "app/sessions/session_lifecycle.hpp"

// Per-session requests are named values before they are handed over: g++ 12 destroys a
// temporary built inside a co_await expression twice.

namespace korvane::app {
namespace {

using core::session::RequestResult;
using core::session::SessionHandle;
namespace link = core::session::link;

// The cruising speeds a plan may ask for, metres per second.
constexpr double min_speed_mps = 0.3;
constexpr double max_speed_mps = 55.0;

// A send outcome becomes the command's answer: its error record as it stands, or JSON null on
// success.
CommandResult null_or(const std::expected<void, AppError>& outcome) {
  if (!outcome) return std::unexpected(outcome.error());
  return json_null();
}

// A single session's error is first translated into an app record by error_reason.
CommandResult null_or(const RequestResult& result) {
  if (!result) return std::unexpected(app::error_reason(result.error()));
  return json_null();
}

// The analytics counter for a route start in each mode; a value outside the three named modes
// yields an empty name.
std::string_view travel_metric(core::route::TravelMode mode) {
  switch (mode) {
    case core::route::TravelMode::walking: return "travel_walk_starts";
    case core::route::TravelMode::cycling: return "travel_bicycle_starts";
    case core::route::TravelMode::driving: return "travel_drive_starts";
  }
  return {};
}

// Only a link in the Fault or Blocked state counts as down, and only those sessions are
// reconnected when no udid is given.
bool down(const core::session::SessionState& state) {
  return std::holds_alternative<link::Fault>(state.link) || std::holds_alternative<link::Blocked>(state.link);
}

}  // namespace

// too_few_points has its own record; zero_length, and any value the switch does not name, falls
// through to the zero-length record.
AppError route_plan_error(core::route::RouteError error) {
  switch (error) {
    case core::route::RouteError::too_few_points:
      return AppError{"route_too_few_points", "a route needs at least two points",
                      "Add at least one more waypoint to the route.", false};
    case core::route::RouteError::zero_length:
      break;
  }
  return AppError{"route_zero_length", "route has zero length",
                  "Move the waypoints apart. They are all at the same place.", false};
}

// Points are checked in order, and the first refused one rejects the whole plan before
// build_route_input runs.
std::expected<core::route::RouteInput, AppError> route_from_plan(const RoutePlanDto& plan) {
  std::vector<core::Coordinate> points;
  points.reserve(plan.points.size());
  for (const auto& point : plan.points) {
    auto coordinate = checked(point);
    if (!coordinate) return std::unexpected(std::move(coordinate.error()));
    points.push_back(*coordinate);
  }
  // build_route_input supplies the mode's defaults and refuses fewer than two points or a
  // zero-length route; the mode is cast across by value, so the DTO and core enums must keep
  // matching values.
  auto input = core::route::build_route_input(std::move(points), static_cast<core::route::TravelMode>(plan.mode));
  if (!input) return std::unexpected(route_plan_error(input.error()));
  // A NaN or infinite speed is ignored and the mode's default stays; a finite one is clamped, so
  // 80 becomes 55 and 0.1 becomes 0.3.
  if (plan.speed_mps && std::isfinite(*plan.speed_mps)) {
    input->speed_mps = std::clamp(*plan.speed_mps, min_speed_mps, max_speed_mps);
  }
  // Without a seed the default from build_route_input is kept; realism and end behaviour always
  // come from the plan.
  if (plan.seed) input->seed = *plan.seed;
  input->realism = plan.realism;
  input->completion = static_cast<core::route::EndBehaviour>(plan.completion);
  return std::move(*input);
}

namespace commands {

asio::awaitable<CommandResult> session_open(AppHandle app, std::shared_ptr<AppState> state, std::string udid) {
  auto envelope = co_await open_session(std::move(app), std::move(state), std::move(udid));
  if (!envelope) co_return std::unexpected(std::move(envelope.error()));
  co_return core::session::session_envelope_to_json(*envelope);
}

asio::awaitable<CommandResult> session_close(AppHandle, std::shared_ptr<AppState> state,
                                             std::optional<std::string> udid) {
  co_return envelopes_to_json(co_await close_sessions(*state, std::move(udid)));
}

asio::awaitable<CommandResult> session_snapshot(std::shared_ptr<AppState> state) {
  co_return envelopes_to_json(snapshot_sessions(*state));
}

// The point is checked before anything is sent, so an invalid coordinate reaches no session.
asio::awaitable<CommandResult> set_location(AppHandle app, std::shared_ptr<AppState> state,
                                            std::shared_ptr<Analytics>, CoordinateDto at) {
  const auto coordinate = checked(at);
  if (!coordinate) co_return std::unexpected(coordinate.error());
  PerSessionRequest request = [coordinate = *coordinate](SessionHandle handle) -> asio::awaitable<RequestResult> {
    co_return co_await handle.set_location(coordinate);
  };
  const auto sent = co_await send_to_sessions(app, *state, std::move(request));
  if (sent) app->services().analytics_count(*app, "location_changes", 1);
  co_return null_or(sent);
}

asio::awaitable<CommandResult> start_route(AppHandle app, std::shared_ptr<AppState> state,
                                           std::shared_ptr<Analytics>, RoutePlanDto plan) {
  auto route = route_from_plan(plan);
  if (!route) co_return std::unexpected(std::move(route.error()));
  // The mode is read before the route is moved into the lambda, which owns the route from then on.
  const auto mode = route->mode;
  // Each session gets a copy of its own, points included.
  PerSessionRequest request = [route = std::move(*route)](SessionHandle handle) -> asio::awaitable<RequestResult> {
    co_return co_await handle.start_route(route);
  };
  const auto sent = co_await send_to_sessions(app, *state, std::move(request));
  if (sent) {
    app->services().analytics_count(*app, "route_starts", 1);
    app->services().analytics_count(*app, travel_metric(mode), 1);
  }
  co_return null_or(sent);
}

// Deactivate, suspend and resume each send one parameterless handle call to the sessions and
// answer null or the send's error.
asio::awaitable<CommandResult> deactivate(AppHandle app, std::shared_ptr<AppState> state) {
  PerSessionRequest request = [](SessionHandle handle) -> asio::awaitable<RequestResult> {
    co_return co_await handle.deactivate();
  };
  co_return null_or(co_await send_to_sessions(app, *state, std::move(request)));
}

asio::awaitable<CommandResult> suspend(AppHandle app, std::shared_ptr<AppState> state) {
  PerSessionRequest request = [](SessionHandle handle) -> asio::awaitable<RequestResult> {
    co_return co_await handle.suspend();
  };
  co_return null_or(co_await send_to_sessions(app, *state, std::move(request)));
}

asio::awaitable<CommandResult> resume(AppHandle app, std::shared_ptr<AppState> state) {
  PerSessionRequest request = [](SessionHandle handle) -> asio::awaitable<RequestResult> {
    co_return co_await handle.resume();
  };
  co_return null_or(co_await send_to_sessions(app, *state, std::move(request)));
}

// With a udid, only that session is reconnected, whatever its link state; an unknown udid rejects
// as session_closed for that udid.
asio::awaitable<CommandResult> reconnect(AppHandle app, std::shared_ptr<AppState> state,
                                         std::optional<std::string> udid) {
  if (udid) {
    auto session = state->session(*udid);
    if (!session) co_return std::unexpected(session_closed(*app, std::move(udid)));
    co_return null_or(co_await session->handle.reconnect());
  }
  // Every session that is down, each state read once before any request goes out.
  std::vector<SessionHandle> down_sessions;
  for (auto& session : state->sessions()) {
    if (down(session.handle.session_state())) down_sessions.push_back(std::move(session.handle));
  }
  // No session down is answered as session_closed without a udid.
  if (down_sessions.empty()) co_return std::unexpected(session_closed(*app, std::nullopt));
  // Reconnects run one after another, and the first failure rejects at once, leaving later down
  // sessions untried.
  for (auto& handle : down_sessions) {
    const auto result = co_await handle.reconnect();
    if (!result) co_return std::unexpected(app::error_reason(result.error()));
  }
  co_return json_null();
}

asio::awaitable<CommandResult> reset(AppHandle app, std::shared_ptr<AppState> state, std::optional<std::string> udid) {
  co_return null_or(co_await reset_phone(std::move(app), std::move(state), std::move(udid)));
}

}  // namespace commands
}  // namespace korvane::app
