#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "app/application.hpp"
#include "app/error.hpp"
#include "app/state/app_state.hpp"

namespace korvane::app {

// How long a temporary session may take to connect before the reset gives up.
inline constexpr std::chrono::seconds temporary_session_deadline{120};

// Gives the phone its real location back. With no UDID: every open session, or, when none is
// open, the only attached phone. A phone without a session is reset through a temporary
// session that lives only for the command.
asio::awaitable<std::expected<void, AppError>> reset_phone(AppHandle app, std::shared_ptr<AppState> state,
                                                           std::optional<std::string> udid);

// The UDID of the one phone the listing shows (whatever its transport or availability):
// "no_device" for none, "no_device_selected" for several, or the listing's own error.
asio::awaitable<std::expected<std::string, AppError>> pick_only_phone(AppHandle app);

// Opens the phone, starts an unlisted session with both clearing settings on, waits (at most
// the deadline) for a settled link, resets the phone through it and shuts it down again. No
// envelope is published for it.
asio::awaitable<std::expected<void, AppError>> reset_with_temporary_session(AppHandle app, const AppState& state,
                                                                            std::string udid);

}  // namespace korvane::app
