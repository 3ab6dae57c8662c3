#pragma once

#include <span>
#include <string>
#include <string_view>

#include "app/diagnostics/failures/failure.hpp"
#include "app/diagnostics/tracking/device_track.hpp"
#include "core/device/device_list.hpp"

// The per-phone tracks themselves; callers hold the report gate's lock around each call.
namespace korvane::app::diagnostics::tracking {

// Counts one connection attempt, creating the phone's track when it has none (not seen at the
// first listing). A user-started attempt (open, reconnect) after the first opens a new episode.
TrackSnapshot count_attempt(DeviceTracks& tracks, const std::string& udid, failures::FailureTrigger trigger,
                            base::WallTime now);
// The phone's timing facts without counting; all none for a phone without a track.
TrackSnapshot track_snapshot(const DeviceTracks& tracks, const std::string& udid, base::WallTime now);
// Keeps one track per phone listed over USB: drops the others, creates the missing ones (seen
// at the first poll when this is the run's first listing).
void sync_device_tracks(DeviceTracks& tracks, bool& listing_seen, std::span<const core::device::DeviceRow> rows,
                        base::WallTime now);

}  // namespace korvane::app::diagnostics::tracking
