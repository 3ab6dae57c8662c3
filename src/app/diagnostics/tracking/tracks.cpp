/*
 * Keeps one timing record per USB-listed phone, keyed by UDID. sync_device_tracks adds and drops
 * records as listings arrive, count_attempt bumps a phone's attempt and episode counters, and
 * track_snapshot reads the same facts without changing anything. Every snapshot reports whole
 * seconds since the track was created.
 */
#include "app/diagnostics/tracking/tracks.hpp"

#include <algorithm>
#include <chrono>

namespace korvane::app::diagnostics::tracking {
namespace {

using failures::FailureTrigger;

std::uint64_t seconds_since(base::WallTime first_seen, base::WallTime now) {
  // A wall clock that moved backwards would give a negative span, so it is reported as 0 seconds
  // instead.
  if (now < first_seen) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - first_seen).count());
}

}  // namespace

TrackSnapshot count_attempt(DeviceTracks& tracks, const std::string& udid, FailureTrigger trigger, base::WallTime now) {
  auto [found, created] = tracks.try_emplace(udid);
  DeviceTrack& track = found->second;
  // first_seen is set only on creation, so later attempts measure from the first time the phone
  // was tracked.
  if (created) track.first_seen = now;
  ++track.attempts;
  const bool user_started = trigger == FailureTrigger::open || trigger == FailureTrigger::reconnect;
  // attempts has already been incremented here, so the first attempt never opens an episode. A
  // first open gives attempts 1; a later reconnect gives attempts 2 and one more episode.
  if (user_started && track.attempts > 1) ++track.episode;
  return TrackSnapshot{seconds_since(track.first_seen, now), track.attempts, track.seen_at_first_poll};
}

TrackSnapshot track_snapshot(const DeviceTracks& tracks, const std::string& udid, base::WallTime now) {
  const auto found = tracks.find(udid);
  if (found == tracks.end()) return {};
  const DeviceTrack& track = found->second;
  std::optional<std::uint32_t> attempt;
  // A track made by a listing but never attempted reports no attempt count rather than 0.
  if (track.attempts != 0) attempt = track.attempts;
  return TrackSnapshot{seconds_since(track.first_seen, now), attempt, track.seen_at_first_poll};
}

void sync_device_tracks(DeviceTracks& tracks, bool& listing_seen, std::span<const core::device::DeviceRow> rows,
                        base::WallTime now) {
  // This is read before listing_seen is set, so only the run's first call marks its new tracks as
  // seen at the first poll.
  const bool first_listing = !listing_seen;
  listing_seen = true;
  const auto present = [&](const std::string& udid) {
    return std::any_of(rows.begin(), rows.end(), [&](const core::device::DeviceRow& row) {
      return row.transport == core::device::Transport::usb && row.udid == udid;
    });
  };
  // Erasing before creating keeps the counters of tracks that are still listed. A phone now listed
  // only over another transport loses its track.
  std::erase_if(tracks, [&](const auto& entry) { return !present(entry.first); });
  for (const auto& row : rows) {
    if (row.transport != core::device::Transport::usb) continue;
    auto [found, created] = tracks.try_emplace(row.udid);
    if (created) {
      found->second.first_seen = now;
      found->second.seen_at_first_poll = first_listing;
    }
  }
}

}  // namespace korvane::app::diagnostics::tracking
