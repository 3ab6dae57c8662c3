#pragma once

#include <memory>

#include <asio/awaitable.hpp>

#include "app/dispatch/command_result.hpp"
#include "app/state/app_state.hpp"

namespace korvane::app::commands {

// Cancels the device watcher if one runs; answers null.
asio::awaitable<CommandResult> devices_watch_stop(std::shared_ptr<AppState> state);
// Whether a device watcher is stored.
asio::awaitable<CommandResult> devices_watching(std::shared_ptr<AppState> state);

}  // namespace korvane::app::commands
