#pragma once

#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "app/application.hpp"
#include "app/dispatch/argument_types.hpp"
#include "app/dispatch/command_result.hpp"
#include "app/setup/shared_objects.hpp"
#include "app/state/app_state.hpp"
#include "core/route/route_input.hpp"

// The commands that open, drive and close the phones' sessions. Only `session_open`,
// `session_close` and `session_snapshot` answer envelopes; the others answer null or reject.
namespace korvane::app::commands {

asio::awaitable<CommandResult> session_open(AppHandle app, std::shared_ptr<AppState> state, std::string udid);
asio::awaitable<CommandResult> session_close(AppHandle app, std::shared_ptr<AppState> state,
                                             std::optional<std::string> udid);
asio::awaitable<CommandResult> session_snapshot(std::shared_ptr<AppState> state);

asio::awaitable<CommandResult> set_location(AppHandle app, std::shared_ptr<AppState> state,
                                            std::shared_ptr<Analytics> analytics, CoordinateDto at);
asio::awaitable<CommandResult> start_route(AppHandle app, std::shared_ptr<AppState> state,
                                           std::shared_ptr<Analytics> analytics, RoutePlanDto plan);

asio::awaitable<CommandResult> deactivate(AppHandle app, std::shared_ptr<AppState> state);
asio::awaitable<CommandResult> suspend(AppHandle app, std::shared_ptr<AppState> state);
asio::awaitable<CommandResult> resume(AppHandle app, std::shared_ptr<AppState> state);
asio::awaitable<CommandResult> reconnect(AppHandle app, std::shared_ptr<AppState> state,
                                         std::optional<std::string> udid);
asio::awaitable<CommandResult> reset(AppHandle app, std::shared_ptr<AppState> state, std::optional<std::string> udid);

}  // namespace korvane::app::commands

namespace korvane::app {

// The route the sessions play from the page's plan: every point checked, the mode's defaults
// replaced by the plan's speed (held within 0.3..55 m/s), seed, realism and end behaviour.
std::expected<core::route::RouteInput, AppError> route_from_plan(const RoutePlanDto& plan);

// The records of a route that cannot be played.
AppError route_plan_error(core::route::RouteError error);

}  // namespace korvane::app
