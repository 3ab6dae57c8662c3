#pragma once

#include "app/diagnostics/failures/failure.hpp"

namespace korvane::app {
class Application;
}

namespace korvane::app::diagnostics::failures {

// Every failure's one door: counts it for the day and, when the report gate allows, starts a
// redacted error report with the phone's facts. Never fails; returns once the report build is
// spawned. Does nothing while diagnostics are disabled or not set up.
void report_failure(Application& app, Failure failure);

}  // namespace korvane::app::diagnostics::failures
