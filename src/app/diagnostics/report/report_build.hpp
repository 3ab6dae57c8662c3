#pragma once

#include <optional>
#include <string_view>

#include "app/diagnostics/report/error_report.hpp"

namespace korvane::app {
class Application;
}

namespace korvane::app::diagnostics::report {

// Starts writing one error report into the report queue and returns at once: the surface is
// read now, the rest (the device service's facts, the JSON, the queue) happens in a task of
// its own. Needs the diagnostics state registered; without it nothing is built.
void spawn_report_build(Application& app, std::string_view source, std::optional<facts::Phone> phone,
                        std::optional<ReportedFailure> failure, std::optional<base::json::OrderedJson> crash);

}  // namespace korvane::app::diagnostics::report
