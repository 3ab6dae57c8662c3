#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "app/application.hpp"
#include "app/error.hpp"
#include "app/state/app_state.hpp"
#include "core/session/state.hpp"

namespace korvane::app {

// Opens the phone and starts its session: shuts an earlier session of the phone down first,
// takes the next epoch, starts the session task and its state forwarder, hands on the single
// location another session shows, and stores the entry. Answers the envelope of the state read
// right after the start. A phone that cannot be opened takes no epoch and leaves no entry.
asio::awaitable<std::expected<core::session::SessionEnvelope, AppError>> open_session(AppHandle app,
                                                                                      std::shared_ptr<AppState> state,
                                                                                      std::string udid);

// Takes that phone's session (none: every session) out of the state and shuts them down side
// by side; answers their detached envelopes in list order once every one has confirmed.
asio::awaitable<std::vector<core::session::SessionEnvelope>> close_sessions(AppState& state,
                                                                           std::optional<std::string> udid);

// An attached envelope per open session, oldest first.
std::vector<core::session::SessionEnvelope> snapshot_sessions(const AppState& state);

// The coordinate of the first listed session whose live source is one fixed location.
std::optional<core::Coordinate> current_quick_location(const AppState& state);

// A JSON array of envelopes, in order.
std::string envelopes_to_json(const std::vector<core::session::SessionEnvelope>& envelopes);

}  // namespace korvane::app
