#pragma once

#include <chrono>
#include <string_view>

#include <asio/awaitable.hpp>

#include "app/application.hpp"
#include "base/async/task.hpp"
#include "core/device/device_list.hpp"

namespace korvane::app {

inline constexpr std::string_view devices_changed_event = "devices://changed";
// The pause after each pass of the watcher.
inline constexpr std::chrono::seconds device_watch_pause{2};

// Lists the phones, pausing two seconds after each pass, until cancelled. Sends the list as
// "devices://changed" and stores its rows whenever its JSON text differs from the previous
// pass's (the first pass always does). After a listing that succeeded, ends the session of every
// phone no longer listed over the cable that was opened before the listing began, with one
// detached envelope for each, after the list.
asio::awaitable<void> watch_devices(AppHandle app);

// Starts a watcher and stores it, cancelling the one it replaces.
void start_device_watch(const AppHandle& app);

}  // namespace korvane::app
