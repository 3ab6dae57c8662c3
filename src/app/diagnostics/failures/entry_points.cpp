/*
 * Builds Failure records for three entry points outside the session observer and hands each to
 * report_failure. Command failures carry an application error's kind and message with no detail or
 * observation. Device errors add the error's description, its chain and the caller's observation.
 * Both take the phone's current tracking snapshot without counting a new attempt. A connect
 * failure instead counts an open attempt, writes a failed connect row at the provider step, and
 * then reports.
 */
#include "app/diagnostics/failures/entry_points.hpp"

#include "app/diagnostics/failures/report_failure.hpp"
#include "app/diagnostics/ledger/attempts.hpp"
#include "app/diagnostics/tracking/device_listing.hpp"

namespace korvane::app::diagnostics::failures {
namespace {

// Copies the view into an owned string, so the Failure does not depend on the caller's buffer.
std::optional<std::string> owned(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  return std::string(*text);
}

}  // namespace

void report_command_failure(Application& app, const std::optional<std::string>& udid, std::string_view phase,
                            std::optional<core::observe::ObserveStep> step, std::optional<std::string_view> command,
                            const AppError& error) {
  // Both command and device failures are reported with trigger `command`, whatever their phase.
  report_failure(app, Failure{.phase = std::string(phase),
                              .step = step,
                              .command = owned(command),
                              .kind = std::string(error.kind),
                              .tier = std::nullopt,
                              .message = error.message,
                              .detail = std::nullopt,
                              .observation = {},
                              .udid = udid,
                              .phone_hint = std::nullopt,
                              .timing = tracking::device_track_snapshot(app, udid),
                              .trigger = FailureTrigger::command,
                              .locked_waits = 0});
}

void report_device_error(Application& app, const std::optional<std::string>& udid, std::string_view phase,
                         std::optional<core::observe::ObserveStep> step, std::optional<std::string_view> command,
                         const core::device::DeviceError& error, core::observe::ObserveRecord observation) {
  // Kind, message and detail all come from the device error. The observation is taken by value so
  // it can be moved into the record.
  report_failure(app, Failure{.phase = std::string(phase),
                              .step = step,
                              .command = owned(command),
                              .kind = std::string(error.code()),
                              .tier = std::nullopt,
                              .message = core::device::describe_device_error(error),
                              .detail = core::device::device_error_chain(error),
                              .observation = std::move(observation),
                              .udid = udid,
                              .phone_hint = std::nullopt,
                              .timing = tracking::device_track_snapshot(app, udid),
                              .trigger = FailureTrigger::command,
                              .locked_waits = 0});
}

void report_connect_failure(Application& app, const std::string& udid, std::string_view command,
                            const core::device::DeviceError& error) {
  // track_device counts this open attempt and returns the timing the report carries.
  const tracking::TrackSnapshot timing = tracking::track_device(app, udid, FailureTrigger::open);
  // A view of the error's code, used for both the ledger row and the report; the Failure keeps its
  // own copy.
  const std::string_view kind = error.code();
  // The row uses the provider step, matching the step the Failure reports, so the ledger and the
  // report agree.
  ledger::record_attempt(app, udid, "connect", "failed", static_cast<std::uint8_t>(core::observe::ObserveStep::provider),
                         kind);
  report_failure(app, Failure{.phase = "connect",
                              .step = core::observe::ObserveStep::provider,
                              .command = std::string(command),
                              .kind = std::string(kind),
                              .tier = std::nullopt,
                              .message = core::device::describe_device_error(error),
                              .detail = core::device::device_error_chain(error),
                              .observation = {},
                              .udid = udid,
                              .phone_hint = std::nullopt,
                              .timing = timing,
                              .trigger = FailureTrigger::open,
                              .locked_waits = 0});
}

}  // namespace korvane::app::diagnostics::failures
