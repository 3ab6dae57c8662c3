/*
 * Implements DeviceReports by forwarding each call, with the application it holds, to the
 * diagnostics tracking, the attempt ledger or the failure reporter. Listings and listing failures
 * reach the phone tracking unchanged. A trust request is tracked under a trigger read from its
 * text. Attempt rows have their step narrowed to the ledger's byte, and trust failures become a
 * Failure of phase "trust".
 */
#include "app/diagnostics/failures/device_reports.hpp"

#include "app/diagnostics/failures/report_failure.hpp"
#include "app/diagnostics/ledger/attempts.hpp"
#include "app/diagnostics/tracking/device_listing.hpp"

namespace korvane::app::diagnostics::failures {
namespace {

// Only the exact text "reask" maps to reask; any other text, including an empty one, counts as a
// plug-in.
FailureTrigger trust_trigger(std::string_view trigger) {
  return trigger == "reask" ? FailureTrigger::reask : FailureTrigger::plug_in;
}

}  // namespace

void DiagnosticsDeviceReports::track_device_listing(const core::device::DeviceListing& listing) {
  tracking::track_device_listing(app_, listing);
}

void DiagnosticsDeviceReports::track_listing_failure(const core::device::DeviceError& error,
                                                     const std::optional<AppError>& replacement) {
  tracking::track_listing_failure(app_, error, replacement);
}

tracking::TrackSnapshot DiagnosticsDeviceReports::track_trust_request(std::string_view udid, std::string_view trigger) {
  // The snapshot is returned to the caller, so the request's timing can later travel with its
  // failure.
  return tracking::track_device(app_, std::string(udid), trust_trigger(trigger));
}

void DiagnosticsDeviceReports::record_attempt(const app::AttemptRow& row) {
  // The step is narrowed to the byte the ledger stores.
  ledger::record_attempt(app_, row.udid, row.attempt, row.outcome, static_cast<std::uint8_t>(row.step), row.kind);
}

void DiagnosticsDeviceReports::report_trust_failure(const TrustFailure& failure) {
  // The timing and locked waits come from the failure itself rather than from a fresh tracking
  // call, and a trust failure carries no command, tier or phone hint.
  report_failure(app_, Failure{.phase = "trust",
                               .step = failure.step,
                               .command = std::nullopt,
                               .kind = std::string(failure.error.code()),
                               .tier = std::nullopt,
                               .message = core::device::describe_device_error(failure.error),
                               .detail = core::device::device_error_chain(failure.error),
                               .observation = failure.record,
                               .udid = std::string(failure.udid),
                               .phone_hint = std::nullopt,
                               .timing = failure.timing,
                               .trigger = trust_trigger(failure.trigger),
                               .locked_waits = failure.locked_waits});
}

}  // namespace korvane::app::diagnostics::failures
