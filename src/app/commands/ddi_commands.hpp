#pragma once

#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "app/application.hpp"
#include "app/dispatch/command_result.hpp"
#include "app/state/app_state.hpp"

namespace korvane::app::commands {

// The disk-image folder the next connection would try first, {"path": text, "reason": null},
// or why there is none, {"path": null, "reason": error}. Never rejects.
asio::awaitable<CommandResult> ddi_path(std::shared_ptr<AppState> state);

// Copies the disk image of the chosen folder (an absolute path) into the cache on the blocking
// pool and makes the cache's builds the settings' folder list; sessions blocked for want of a
// disk image then connect again. Answers the cache folder.
asio::awaitable<CommandResult> ddi_import(AppHandle app, std::shared_ptr<AppState> state, std::string path);

}  // namespace korvane::app::commands
