#pragma once

#include <asio/awaitable.hpp>

#include "app/application.hpp"
#include "app/dispatch/command_result.hpp"

namespace korvane::app::commands {

// What the map view draws and from where, as one map source description. Never fails.
asio::awaitable<CommandResult> map_source(AppHandle app);

// Roughly where the computer is, from the coarse-location service, or null. Never fails.
asio::awaitable<CommandResult> map_near(AppHandle app);

}  // namespace korvane::app::commands
