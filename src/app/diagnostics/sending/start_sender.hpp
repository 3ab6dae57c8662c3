#pragma once

#include <memory>

#include "app/diagnostics/state/diagnostics.hpp"

namespace korvane::app {
class Application;
}

namespace korvane::app::diagnostics::sending {

// Set-up: starts the diagnostics sender task for the rest of the run, over the account
// service, the crash folder and the device service's facts of this application.
void start_diagnostics_sender(Application& app, std::shared_ptr<state::Diagnostics> diagnostics);

}  // namespace korvane::app::diagnostics::sending
