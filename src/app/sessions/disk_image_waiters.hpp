#pragma once

#include <cstddef>

#include "app/application.hpp"
#include "app/state/app_state.hpp"
#include "core/session/state.hpp"

// Sessions that wait for a developer disk image: blocked because none was found, none read, or
// none could be downloaded. Once an image is imported they connect again by themselves.
namespace korvane::app {

// Whether the session's link is blocked for want of a usable disk image.
bool blocked_on_disk_image(const core::session::SessionState& state);

// Sends a reconnect, as the user's Reconnect does, to every open session blocked for want of a
// disk image; each in a task of its own, so the caller never waits for a session. Returns how
// many were asked.
std::size_t reconnect_sessions_blocked_on_disk_image(Application& app, const AppState& state);

}  // namespace korvane::app
