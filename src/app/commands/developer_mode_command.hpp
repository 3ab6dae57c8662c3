#pragma once

#include <string>

#include <asio/awaitable.hpp>

#include "app/application.hpp"
#include "app/dispatch/command_result.hpp"

namespace korvane::app::commands {

// Asks the phone to show the Developer Mode row in its Settings, on a connection of its own;
// needs no session and changes no shared state. Answers null; a failure is reported to
// diagnostics and rejects the call.
asio::awaitable<CommandResult> developer_mode_reveal(AppHandle app, std::string udid);

}  // namespace korvane::app::commands
