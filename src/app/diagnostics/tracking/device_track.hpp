#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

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

// The timing facts a failure carries; all none when nothing is known.
struct TrackSnapshot {
  std::optional<std::uint64_t> seconds_since_plug_in;
  std::optional<std::uint32_t> attempt;
  std::optional<bool> seen_at_first_poll;

  bool operator==(const TrackSnapshot&) const = default;
};

}  // namespace korvane::app::diagnostics::tracking
