#pragma once

#include <string_view>

namespace korvane::shell {

// What the bridge script (bridge/korvane-bridge.js) and the shells agree on beyond the
// application's own commands.

// The page's folder dialog: arguments {directory, multiple, recursive, title}; answers the
// chosen path, or null when the dialog was cancelled.
inline constexpr std::string_view open_dialog_command = "shell:open_dialog";

// The desktop window's script-message handler.
inline constexpr std::string_view message_handler_name = "korvane";

}  // namespace korvane::shell
