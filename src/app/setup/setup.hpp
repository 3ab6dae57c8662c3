#pragma once

#include <chrono>

#include "app/application.hpp"

namespace korvane::app {

// Registers the shared objects that exist before the window, in order: AppState (built here),
// UpdateState and the updater, Archives, Readers, Graphs.
void register_shared_objects(Application& app);

// The set-up hook, run once when the event loop starts and before any command: loads the
// stored state, marks the run as started, completes the session settings with the disk-image
// cache and download source, creates the packs folder and starts the background tasks. It
// never fails; a packs folder that cannot be created is logged and passed over.
void setup(Application& app);

// The events of the shell's loop that the run-event handler is told about.
enum class RunEvent { ready, exit_requested, exit, window };

struct ExitOptions {
  // How long the exit waits for open sessions to shut down (and so clear the phones'
  // locations when the settings ask for it) before it goes on.
  std::chrono::milliseconds session_shutdown_wait{3000};
};

// The run-event handler: only the exit event does anything. It shuts the open sessions down
// (waiting at most `session_shutdown_wait`), ends the usage session, marks the exit as clean
// and installs a staged update, in that order; each step runs whatever the previous gave.
void on_run_event(Application& app, RunEvent event, const ExitOptions& options = {});

}  // namespace korvane::app
