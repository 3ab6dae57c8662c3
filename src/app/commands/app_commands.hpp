#pragma once

#include <asio/awaitable.hpp>

#include "app/application.hpp"
#include "app/dispatch/command_result.hpp"
#include "app/platform_code.hpp"

namespace korvane::app::commands {

CommandResult host_platform();
// The packs folder as text (characters that are not valid UTF-8 replaced by U+FFFD), or null
// when the local data folder is unknown. Never fails.
CommandResult packs_dir(AppHandle app);
asio::awaitable<CommandResult> app_version(AppHandle app);

}  // namespace korvane::app::commands
