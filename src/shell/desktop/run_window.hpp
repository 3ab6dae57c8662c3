#pragma once

#include "shell/command_line.hpp"
#include "shell/context.hpp"

namespace korvane::shell::desktop {

// Connects to the display (without GDK's own GL on a computer without a graphics processor);
// false when there is none to open a window on.
bool display_available();

// Runs the application in its desktop window until the window closes (or the process is
// interrupted), then runs the exit steps. With start.automation a local WebDriver may control it. Needs display_available() first. Returns the
// process exit code.
int run_window(const AppContext& context, const StartWindow& start);

}  // namespace korvane::shell::desktop
