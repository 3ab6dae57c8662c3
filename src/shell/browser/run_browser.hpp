#pragma once

#include <cstdint>

#include "shell/command_line.hpp"
#include "shell/context.hpp"

namespace korvane::shell::browser {

// `korvane --browser`: runs the application behind the browser shell on the main thread's
// GLib loop until interrupted (SIGINT, SIGTERM), then runs the exit steps. The first line of
// standard output is the address to open. Returns the process exit code.
int run_browser_shell(const AppContext& context, const StartBrowser& start);

}  // namespace korvane::shell::browser
