#pragma once

#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "app/application.hpp"
#include "app/devices/known_devices.hpp"
#include "app/dispatch/command_result.hpp"
#include "app/state/app_state.hpp"

namespace korvane::app::commands {

// Lists the phones now, stores the rows and answers the list (a failed listing is its `error`).
asio::awaitable<CommandResult> devices_list(AppHandle app, std::shared_ptr<AppState> state);
// Starts a new device watcher, cancelling a running one; answers null.
asio::awaitable<CommandResult> devices_watch_start(AppHandle app, std::shared_ptr<AppState> state);
// Cancels the device watcher if one runs; answers null.
asio::awaitable<CommandResult> devices_watch_stop(std::shared_ptr<AppState> state);
// Whether a device watcher runs.
asio::awaitable<CommandResult> devices_watching(std::shared_ptr<AppState> state);
// Whether the phone has reached a ready session on this computer before.
asio::awaitable<CommandResult> device_known(std::shared_ptr<KnownDevices> known, std::string udid);

}  // namespace korvane::app::commands
