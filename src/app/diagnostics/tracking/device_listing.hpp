#pragma once

#include <optional>
#include <string>

#include "app/diagnostics/failures/failure.hpp"
#include "app/error.hpp"
#include "core/device/device_list.hpp"

namespace korvane::app {
class Application;
}

// What every device listing and connection attempt tells diagnostics about the phones. Each
// call does nothing (and answers an all-none snapshot) while diagnostics are disabled or not
// set up.
namespace korvane::app::diagnostics::tracking {

// Counts one connection attempt of the phone and answers its timing facts.
TrackSnapshot track_device(Application& app, const std::string& udid, failures::FailureTrigger trigger);
// The phone's timing facts without counting.
TrackSnapshot device_track_snapshot(Application& app, const std::optional<std::string>& udid);

// After a successful listing: learns the phones' names, keeps the tracks in line with what is
// plugged in, forgets the last phone once it left, caches the rows and reports each phone it
// could not read once while the phone stays listed.
void track_device_listing(Application& app, const core::device::DeviceListing& listing);
// After a failed listing: reports the failure once until a listing succeeds. `replacement`
// describes it instead of the error (the device service is not installed).
void track_listing_failure(Application& app, const core::device::DeviceError& error,
                           const std::optional<AppError>& replacement);

}  // namespace korvane::app::diagnostics::tracking
