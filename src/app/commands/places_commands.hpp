#pragma once

#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "app/application.hpp"
#include "app/coordinate.hpp"
#include "app/dispatch/argument_types.hpp"
#include "app/dispatch/command_result.hpp"
#include "app/state/app_state.hpp"

namespace korvane::app::commands {

// Up to six places for what the user typed, near `bias` and inside `bounds` when given.
asio::awaitable<CommandResult> places_search(AppHandle app, std::shared_ptr<AppState> state, std::string query,
                                             std::optional<CoordinateDto> bias, std::optional<BoundsDto> bounds,
                                             std::optional<double> zoom);

// The address line of a point, or null when the geocoder knows no place there.
asio::awaitable<CommandResult> places_reverse(AppHandle app, std::shared_ptr<AppState> state, CoordinateDto at);

// The computer's own position from the desktop's location service, waiting at most 15 s.
asio::awaitable<CommandResult> here_locate(AppHandle app);

}  // namespace korvane::app::commands
