#pragma once

#include "app/diagnostics/tracking/device_track.hpp"
#include "app/services/device_reports.hpp"

namespace korvane::app {
class Application;
}

namespace korvane::app::diagnostics::failures {

// What device listings and trust requests tell diagnostics, handed on to the phone tracking,
// the day's attempt rows and the failure reporter.
class DiagnosticsDeviceReports final : public DeviceReports {
 public:
  explicit DiagnosticsDeviceReports(Application& app) : app_(app) {}

  void track_device_listing(const core::device::DeviceListing& listing) override;
  void track_listing_failure(const core::device::DeviceError& error, const std::optional<AppError>& replacement) override;
  tracking::TrackSnapshot track_trust_request(std::string_view udid, std::string_view trigger) override;
  void record_attempt(const app::AttemptRow& row) override;
  void report_trust_failure(const TrustFailure& failure) override;

 private:
  Application& app_;
};

}  // namespace korvane::app::diagnostics::failures
