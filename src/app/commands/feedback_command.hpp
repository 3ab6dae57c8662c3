#pragma once

#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "app/application.hpp"
#include "app/dispatch/argument_types.hpp"
#include "app/dispatch/command_result.hpp"

namespace korvane::app::commands {

// Sends the user's message to the account service for the signed-in account; when that cannot
// be done, copies it and opens a mail draft instead. Answers "sent", "refused", "limited" or
// "copied"; only a message too short or too long is rejected.
asio::awaitable<CommandResult> feedback_send(AppHandle app, std::string message, std::optional<DeviceDto> device,
                                             std::optional<std::string> fault);

}  // namespace korvane::app::commands
