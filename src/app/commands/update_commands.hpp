#pragma once

#include <memory>

#include <asio/awaitable.hpp>

#include "app/application.hpp"
#include "app/dispatch/command_result.hpp"
#include "app/updates/update_state.hpp"

namespace korvane::app::commands {

// The updates page: the current record, a check at once, and installing the staged update
// with a restart.
asio::awaitable<CommandResult> update_status(std::shared_ptr<updates::UpdateState> state);
asio::awaitable<CommandResult> update_check_now(AppHandle app);
// Answers only when there is nothing to install or the install failed; otherwise the process
// is replaced by the new version.
asio::awaitable<CommandResult> update_restart(AppHandle app);

}  // namespace korvane::app::commands
