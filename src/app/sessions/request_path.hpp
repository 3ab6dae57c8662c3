#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "app/application.hpp"
#include "app/error.hpp"
#include "app/state/app_state.hpp"

namespace korvane::app {

// One request to one session, sent through the handle it is given. It owns copies of the
// command's data, so it can run on a task of its own for each session.
using PerSessionRequest =
    std::function<asio::awaitable<core::session::RequestResult>(core::session::SessionHandle handle)>;

// Sends the request to every open session at once. When some session's link is settled (ready,
// fault, blocked, closed) the command waits only for those, and the still-connecting ones get
// the request on detached tasks whose answers are dropped; otherwise it waits for all. The
// answer is the first failure in session-list order, whenever it arrived. No open session is
// "session_closed", reported with the phase "closed".
asio::awaitable<std::expected<void, AppError>> send_to_sessions(AppHandle app, const AppState& state,
                                                                PerSessionRequest request);

// The "session_closed" record for a missing session, or a request no task answered; files one
// report with the phase "closed" for the phone (or none).
AppError session_closed(Application& app, std::optional<std::string> udid);

}  // namespace korvane::app
