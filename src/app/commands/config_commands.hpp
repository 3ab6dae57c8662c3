#pragma once

#include <memory>

#include <asio/awaitable.hpp>

#include "app/dispatch/command_result.hpp"
#include "app/dispatch/json_reader.hpp"
#include "app/state/app_state.hpp"

namespace korvane::app {

// The `config` argument of `config_set`: all four keys required.
json_reader::Result read(const nlohmann::json& value, ConfigDto& out);

namespace commands {

// The stored session settings as the page sees them.
asio::awaitable<CommandResult> config_get(std::shared_ptr<AppState> state);

// Stores the page's settings (clamped) for sessions opened from now on, keeping the disk-image
// folders and source, and answers what was stored. Open sessions keep their settings; nothing
// is written to disk.
asio::awaitable<CommandResult> config_set(std::shared_ptr<AppState> state, ConfigDto config);

}  // namespace commands
}  // namespace korvane::app
