#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/error.hpp"
#include "core/device/device_error.hpp"
#include "core/observe/observe.hpp"

namespace korvane::app {
class Application;
}

// How commands hand their failures to the failure reporter. None of these fails or makes its
// caller wait for a report.
namespace korvane::app::diagnostics::failures {

// A failure the command made itself ("no_device_selected", "connect_timeout", an install or
// import that failed): reported with the error record's kind and message, trigger "command".
void report_command_failure(Application& app, const std::optional<std::string>& udid, std::string_view phase,
                            std::optional<core::observe::ObserveStep> step, std::optional<std::string_view> command,
                            const AppError& error);
// A device error a command met, with what its attempt observed; trigger "command".
void report_device_error(Application& app, const std::optional<std::string>& udid, std::string_view phase,
                         std::optional<core::observe::ObserveStep> step, std::optional<std::string_view> command,
                         const core::device::DeviceError& error, core::observe::ObserveRecord observation);
// A phone that could not be opened for `command` ("session_open", "reset"): counts as an
// attempt, adds a failed attempt row at the provider step, and reports it with trigger "open".
void report_connect_failure(Application& app, const std::string& udid, std::string_view command,
                            const core::device::DeviceError& error);

}  // namespace korvane::app::diagnostics::failures
