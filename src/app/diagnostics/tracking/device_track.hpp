#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

#include "app/services/device_reports.hpp"
#include "base/clock.hpp"

namespace korvane::app::diagnostics::tracking {

// What one run knows of a phone that is plugged in: kept in the report gate, under its lock,
// from the phone's first USB listing (or first counted attempt) until a listing no longer shows
// it over USB.
struct DeviceTrack {
  base::WallTime first_seen;  // the phone's plug-in time as far as this run knows
  std::uint32_t attempts = 0;  // connection attempts counted
  std::uint32_t episode = 1;   // user-started attempts; part of the gate's dedup key
  std::uint32_t reports = 0;   // reports the gate allowed for this phone
  std::set<std::pair<std::uint32_t, std::uint64_t>> reported;  // (episode, fingerprint) already reported
  bool seen_at_first_poll = false;  // the phone was in the run's first listing
};

// The tracks by UDID (byte-equal).
using DeviceTracks = std::unordered_map<std::string, DeviceTrack>;

// The timing facts a failure carries (declared with the reports that hand them over).
using app::TrackSnapshot;

}  // namespace korvane::app::diagnostics::tracking
