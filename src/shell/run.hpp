#pragma once

namespace korvane::shell {

// The application's main routine: logging, the start message, the application context, the
// shared state, then the event loop until the window closes or the process is interrupted.
// Returns the process exit code.
int run(int argc, char** argv);

}  // namespace korvane::shell
